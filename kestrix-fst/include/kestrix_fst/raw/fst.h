// Reading a transducer in place (docs/formats/fst.md): open over shared bytes
// without a copy, look keys up, stream keys in order between bounds through an
// automaton. An Fst is immutable and cheap to copy; any number of threads may
// read it. A stream belongs to one thread. Nodes are decoded at each visit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix_common/bounds.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_fst/error.h"
#include "kestrix_fst/raw/node.h"
#include "kestrix_fst/stream.h"
#include "kx/assert.h"
#include "kx/result.h"

namespace kestrix_fst::raw {

struct FstMeta {
  uint64_t version = VERSION;  // 1 or 2
  uint64_t root_addr = FINAL_EMPTY_ADDR;
  uint64_t ty = 0;  // type word, kept and never checked
  uint64_t key_count = 0;
};

template <Automaton A>
class StreamBuilder;
template <Automaton A>
class StreamWithState;

// The bytes are untrusted: every node offset is checked as it is decoded.
// Damage gives an error from open, Malformed from get_checked, or ends a
// stream with error() set; nothing reads outside the bytes, and a stream
// takes at most (key count x byte length) transitions in all.
class Fst {
 public:
  // Checks the length (at least 32 bytes), the version word (1 or 2) and that
  // the root address lies in the node area (0 only for the 32-byte
  // transducer of the empty key).
  static kx::Result<Fst, kestrix_fst::Error> open(kestrix_common::SharedBytes bytes);
  // The same over a slice's bytes (a view of the mapping, not a copy).
  static kx::Result<Fst, kestrix_fst::Error> open(const kestrix_common::FileSlice& slice);

  // The output of the key, or none when it is not a key (or the path to it
  // is damaged).
  std::optional<Output> get(std::span<const uint8_t> key) const;
  std::optional<Output> get(std::string_view key) const { return get(as_bytes(key)); }
  // The same, telling a damaged path (Malformed) from an absent key.
  kx::Result<std::optional<Output>, raw::Error> get_checked(std::span<const uint8_t> key) const;
  bool contains_key(std::span<const uint8_t> key) const { return get(key).has_value(); }

  const FstMeta& meta() const { return meta_; }
  uint64_t key_count() const { return meta_.key_count; }
  uint64_t size() const { return bytes_.len(); }
  const kestrix_common::SharedBytes& bytes() const { return bytes_; }

  // The empty key's output: 0 for a root at address 0, the final output of a
  // final root of the Many form, none otherwise.
  std::optional<Output> empty_final_output() const;

  // Decodes the node at addr; false when the bytes there are damaged.
  bool decode(uint64_t addr, Node& node) const {
    return decode_node(bytes_.data(), bytes_.len(), meta_.version, addr, node);
  }

  // Every key, in order.
  StreamBuilder<AlwaysMatch> range() const;
  // The keys the automaton accepts, in order.
  template <Automaton A>
  StreamBuilder<A> search(A automaton) const;
  StreamWithState<AlwaysMatch> stream() const;

  static std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

 private:
  enum class Lookup { Found, Absent, Damaged };
  Lookup lookup(std::span<const uint8_t> key, Output& out) const;

  Fst(kestrix_common::SharedBytes bytes, FstMeta meta) : bytes_(std::move(bytes)), meta_(meta) {}

  kestrix_common::SharedBytes bytes_;
  FstMeta meta_;
};

// A stream bound: included bytes, excluded bytes, or none.
using Bound = kestrix_common::Bound<std::vector<uint8_t>>;

// As a lower bound: whether the key lies below it (or on it, when excluded).
inline bool is_below(const Bound& lower, std::span<const uint8_t> key) {
  if (lower.is_unbounded()) return false;
  const std::vector<uint8_t>& bound = *lower.value();
  const auto cmp =
      std::lexicographical_compare_three_way(key.begin(), key.end(), bound.begin(), bound.end());
  return lower.kind() == kestrix_common::BoundKind::Included ? cmp < 0 : cmp <= 0;
}

// As an upper bound: whether the key lies beyond it (or on it, when excluded).
inline bool is_above(const Bound& upper, std::span<const uint8_t> key) {
  if (upper.is_unbounded()) return false;
  const std::vector<uint8_t>& bound = *upper.value();
  const auto cmp =
      std::lexicographical_compare_three_way(key.begin(), key.end(), bound.begin(), bound.end());
  return upper.kind() == kestrix_common::BoundKind::Included ? cmp > 0 : cmp >= 0;
}

// The key buffer of a stream: starts with room for 128 bytes and doubles
// when full; reused for every key.
class Buffer {
 public:
  Buffer() : data_(128, 0) {}
  void push(uint8_t b) {
    if (len_ == data_.size()) data_.resize(data_.size() * 2, 0);
    data_[len_++] = b;
  }
  void pop() {
    KX_ASSERT(len_ > 0);
    --len_;
  }
  void clear() { len_ = 0; }
  std::span<const uint8_t> view() const { return {data_.data(), len_}; }
  size_t len() const { return len_; }
  size_t capacity() const { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
  size_t len_ = 0;
};

// A stream before it is opened: bounds (none by default) and automaton.
// Each bound setter replaces the earlier bound on the same side.
template <Automaton A>
class StreamBuilder {
 public:
  StreamBuilder(Fst fst, A automaton) : fst_(std::move(fst)), automaton_(std::move(automaton)) {}

  StreamBuilder& ge(std::span<const uint8_t> key) {
    min_ = Bound::included({key.begin(), key.end()});
    return *this;
  }
  StreamBuilder& gt(std::span<const uint8_t> key) {
    min_ = Bound::excluded({key.begin(), key.end()});
    return *this;
  }
  StreamBuilder& le(std::span<const uint8_t> key) {
    max_ = Bound::included({key.begin(), key.end()});
    return *this;
  }
  StreamBuilder& lt(std::span<const uint8_t> key) {
    max_ = Bound::excluded({key.begin(), key.end()});
    return *this;
  }
  StreamBuilder& ge(std::string_view key) { return ge(Fst::as_bytes(key)); }
  StreamBuilder& gt(std::string_view key) { return gt(Fst::as_bytes(key)); }
  StreamBuilder& le(std::string_view key) { return le(Fst::as_bytes(key)); }
  StreamBuilder& lt(std::string_view key) { return lt(Fst::as_bytes(key)); }
  StreamBuilder& min(Bound b) {
    min_ = std::move(b);
    return *this;
  }
  StreamBuilder& max(Bound b) {
    max_ = std::move(b);
    return *this;
  }

  // Opens the stream positioned at the min bound.
  StreamWithState<A> into_stream() const {
    return StreamWithState<A>(fst_, automaton_, min_, max_);
  }

 private:
  Fst fst_;
  A automaton_;
  Bound min_ = Bound::unbounded();
  Bound max_ = Bound::unbounded();
};

// A depth-first walk of the transducer that yields, in increasing order, the
// keys between the bounds that the automaton accepts. The key handed out is
// a view into the stream's buffer, valid until the next call to next().
template <Automaton A>
class StreamWithState {
 public:
  using State = typename A::State;

  std::optional<StreamItem> next();

  // Set when the stream stopped early on damaged bytes (Malformed).
  const std::optional<raw::Error>& error() const { return error_; }

 private:
  friend class StreamBuilder<A>;

  struct Frame {
    Node node;
    uint32_t next;  // next transition to take; node.ntrans when done
    Output out;     // output accumulated on the path to the node
    State state;    // automaton state at the node
  };

  StreamWithState(Fst fst, A automaton, const Bound& min, Bound max);
  void seek_min(const Bound& min);
  void fail() {
    error_ = raw::Error::malformed();
    stack_.clear();
    empty_output_.reset();
  }

  Fst fst_;
  A automaton_;
  Buffer key_;
  std::optional<Output> empty_output_;
  std::vector<Frame> stack_;
  Bound end_at_;
  uint64_t budget_;  // transitions left before the walk is taken for damage
  std::optional<raw::Error> error_;
};

// ---- implementation ----

inline StreamBuilder<AlwaysMatch> Fst::range() const { return {*this, AlwaysMatch{}}; }

template <Automaton A>
StreamBuilder<A> Fst::search(A automaton) const {
  return {*this, std::move(automaton)};
}

inline StreamWithState<AlwaysMatch> Fst::stream() const { return range().into_stream(); }

template <Automaton A>
StreamWithState<A>::StreamWithState(Fst fst, A automaton, const Bound& min, Bound max)
    : fst_(std::move(fst)), automaton_(std::move(automaton)), end_at_(std::move(max)) {
  // A valid transducer of n keys has fewer than n x len distinct key
  // prefixes, so a walk that takes more transitions is on damaged bytes.
  const uint64_t keys = std::max<uint64_t>(fst_.key_count(), 1);
  budget_ = keys > UINT64_MAX / fst_.size() ? UINT64_MAX : keys * fst_.size();
  stack_.reserve(16);
  seek_min(min);
}

template <Automaton A>
void StreamWithState<A>::seek_min(const Bound& min) {
  Node node;
  if (!fst_.decode(fst_.meta().root_addr, node)) {
    fail();
    return;
  }
  State state = automaton_.start_state();
  if (min.is_unbounded() ||
      (min.kind() == kestrix_common::BoundKind::Included && min.value()->empty())) {
    const bool admits_empty = !is_above(end_at_, {});
    if (admits_empty && automaton_.is_match_state(state)) {
      empty_output_ = fst_.empty_final_output();
    }
    stack_.push_back(Frame{node, 0, 0, std::move(state)});
    return;
  }
  Output out = 0;
  for (const uint8_t b : *min.value()) {
    const uint32_t i = node.find_input(b);
    if (i >= node.ntrans) {
      // The bound leaves the transducer: start at the smallest key above it.
      stack_.push_back(Frame{node, node.first_input_above(b), out, state});
      return;
    }
    const Output next_out = out + node.output(i);
    const uint64_t target = node.target(i);
    State next_state = automaton_.step(state, b);
    stack_.push_back(Frame{node, i + 1, out, std::move(state)});
    key_.push(b);
    out = next_out;
    state = std::move(next_state);
    if (!fst_.decode(target, node)) {
      fail();
      return;
    }
  }
  if (min.kind() == kestrix_common::BoundKind::Included) {
    // Take the last transition again in next(), so the bound itself is
    // reported when it is a key.
    stack_.back().next -= 1;
    key_.pop();
  } else {
    // Skip the bound itself; its extensions follow.
    stack_.push_back(Frame{node, 0, out, std::move(state)});
  }
}

template <Automaton A>
std::optional<StreamItem> StreamWithState<A>::next() {
  if (empty_output_.has_value()) {
    const Output out = *empty_output_;
    empty_output_.reset();
    return StreamItem{std::span<const uint8_t>(), out};
  }
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.next >= frame.node.ntrans || !automaton_.can_still_match(frame.state)) {
      stack_.pop_back();
      if (!stack_.empty()) key_.pop();  // every frame above the root was reached by a byte
      continue;
    }
    if (budget_ == 0) {
      fail();
      return std::nullopt;
    }
    --budget_;
    const uint32_t i = frame.next++;
    const uint8_t input = frame.node.input(i);
    const Output out = frame.out + frame.node.output(i);
    const uint64_t target = frame.node.target(i);
    State state = automaton_.step(frame.state, input);
    stack_.push_back(Frame{Node{}, 0, out, std::move(state)});  // `frame` is stale from here
    Frame& child = stack_.back();
    if (!fst_.decode(target, child.node) || (child.node.ntrans == 0 && !child.node.is_final)) {
      // A non-final node without transitions ends no key: damaged bytes.
      fail();
      return std::nullopt;
    }
    key_.push(input);
    if (is_above(end_at_, key_.view())) {
      stack_.clear();
      return std::nullopt;
    }
    if (child.node.is_final && automaton_.is_match_state(child.state)) {
      return StreamItem{key_.view(), out + child.node.final_output};
    }
  }
  return std::nullopt;
}

}  // namespace kestrix_fst::raw
