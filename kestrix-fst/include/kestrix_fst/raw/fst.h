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
#include "kestrix_common/byte_order.h"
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
// stream with Malformed in status(); nothing reads outside the bytes, and a
// stream's work stays within what a transducer of the same key count and
// byte length can need (see StreamWithState).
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
  std::optional<Output> get(std::string_view key) const {
    return get(kestrix_common::as_bytes(key));
  }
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
  [[gnu::always_inline]] bool decode(uint64_t addr, Node& node) const {
    return decode_node(bytes_.data(), bytes_.len(), meta_.version, addr, node);
  }

  // Every key, in order.
  StreamBuilder<AlwaysMatch> range() const;
  // The keys the automaton accepts, in order.
  template <Automaton A>
  StreamBuilder<A> search(A automaton) const;
  StreamWithState<AlwaysMatch> stream() const;

 private:
  enum class Lookup { Found, Absent, Damaged };
  Lookup lookup(std::span<const uint8_t> key, Output& out) const;

  Fst(kestrix_common::SharedBytes bytes, FstMeta meta) : bytes_(std::move(bytes)), meta_(meta) {}

  kestrix_common::SharedBytes bytes_;
  FstMeta meta_;
};

// A stream bound: included bytes, excluded bytes, or none.
using Bound = kestrix_common::Bound<std::vector<uint8_t>>;

// Keys against a bound: below a lower bound, above an upper one.
using kestrix_common::is_above;
using kestrix_common::is_below;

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
  StreamBuilder& ge(std::string_view key) { return ge(kestrix_common::as_bytes(key)); }
  StreamBuilder& gt(std::string_view key) { return gt(kestrix_common::as_bytes(key)); }
  StreamBuilder& le(std::string_view key) { return le(kestrix_common::as_bytes(key)); }
  StreamBuilder& lt(std::string_view key) { return lt(kestrix_common::as_bytes(key)); }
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
// keys between the bounds that the automaton accepts.
//
// Stands before its first key when opened, on a key after each advance()
// that answers true, and past the end after the first false. A false that
// came from damaged bytes leaves Malformed in status(), which a caller checks
// once the loop is over.
//
// The walk keeps one small frame per node it may come back to (where the
// node's transitions lie, the next one to take, the output and key length so
// far, the automaton's state) and reads each transition from the bytes when
// it takes it. A node with one transition needs no frame: the walk goes on
// through it at once, and a transition to the final node without transitions
// yields its key in place. Frames and key bytes are reused. Its work is
// bounded without any check at
// open: in a transducer that is not damaged every node lies on the path of a
// key, so the walk's leaves (levels left without going deeper) lead to
// disjoint sets of keys and cannot outnumber the key count, and the depth
// cannot exceed the byte length because every transition goes to a lower
// address. A walk with more leaves, or that yields more keys than the count,
// is on damaged bytes and stops with Malformed.
template <Automaton A>
class StreamWithState {
 public:
  using State = typename A::State;

  // Moves to the next key; false at the end, after the max bound, or on
  // damaged bytes (then status() holds Malformed).
  bool advance();
  // The current key, a view valid until the next advance().
  std::span<const uint8_t> key() const { return key_view(key_.data(), key_len_); }
  // The current key's output.
  Output value() const { return value_; }
  // Whether the stream stopped on damaged bytes.
  [[nodiscard]] kx::Result<void, raw::Error> status() const {
    if (error_.has_value()) return kx::Err(*error_);
    return {};
  }

 private:
  friend class StreamBuilder<A>;

  // One level of the walk. A node of the Many form keeps where its blocks
  // lie; a node with one transition keeps that transition.
  struct Frame {
    uint64_t at = 0;         // Many: the outputs block; one transition: its target
    uint64_t start = 0;      // Many: the node's first byte, which deltas count from
    uint64_t deltas_at = 0;  // Many: the deltas and inputs blocks
    uint64_t inputs_at = 0;
    Output output = 0;   // one transition: its output
    Output out = 0;      // output accumulated on the path to the node
    size_t key_len = 0;  // bytes of the key on the path to the node
    uint32_t next = 0;   // next transition to take; ntrans when done
    uint32_t ntrans = 0;
    uint8_t osize = 0;  // Many: bytes of one output and one delta
    uint8_t tsize = 0;
    uint8_t input = 0;  // one transition: its input byte
    bool many = false;
    State state;  // automaton state at the node
  };

  StreamWithState(Fst fst, A automaton, const Bound& min, Bound max);
  static std::span<const uint8_t> key_view(const uint8_t* key, size_t len) { return {key, len}; }
  void seek_min(const Bound& min);
  // Makes frame `depth` the node decoded there, reached with `out` and `state`.
  Frame& enter(size_t depth, const Node& node, Output out, State state, uint32_t next) {
    ensure_depth(depth);
    Frame& frame = frames_[depth];
    load(frame, node, out, depth, std::move(state), next);
    return frame;
  }
  static void load(Frame& frame, const Node& node, Output out, size_t key_len, State state,
                   uint32_t next);
  void ensure_depth(size_t depth) {
    if (depth >= frames_.size()) grow(depth);
  }
  void grow(size_t depth);
  bool fail() {
    error_ = raw::Error::malformed();
    depth_ = 0;
    empty_output_.reset();
    return false;
  }

  Fst fst_;
  const uint8_t* data_;
  A automaton_;
  // frames_[0] is the root; depth_ of them live. Nodes with one transition
  // that the walk passes through get no frame of their own.
  std::vector<Frame> frames_;
  std::vector<uint8_t> key_;  // the key on the path to the walk's position
  size_t depth_ = 0;
  size_t key_len_ = 0;
  Output value_ = 0;
  std::optional<Output> empty_output_;
  Bound end_at_;
  bool bounded_above_;
  bool fresh_ = false;    // the top frame was entered and has not gone deeper
  uint64_t leaves_left_;  // leaves the walk may still have
  uint64_t keys_left_;    // keys the stream may still yield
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
    : fst_(std::move(fst)),
      data_(fst_.bytes().data()),
      automaton_(std::move(automaton)),
      end_at_(std::move(max)),
      bounded_above_(!end_at_.is_unbounded()),
      // A transducer without keys still has its root as one leaf.
      leaves_left_(std::max<uint64_t>(fst_.key_count(), 1)),
      keys_left_(fst_.key_count()) {
  ensure_depth(16);
  seek_min(min);
}

template <Automaton A>
void StreamWithState<A>::grow(size_t depth) {
  // Every transition goes to a lower address, so the depth stays below the
  // byte length and this grows at most to it.
  const size_t size = std::max<size_t>(depth + 1, frames_.size() * 2);
  frames_.resize(size, Frame{.state = automaton_.start_state()});
  if (key_.size() < size) key_.resize(size);
}

template <Automaton A>
void StreamWithState<A>::load(Frame& frame, const Node& node, Output out, size_t key_len,
                              State state, uint32_t next) {
  frame.out = out;
  frame.key_len = key_len;
  frame.next = next;
  frame.ntrans = node.ntrans;
  frame.state = std::move(state);
  frame.many = node.kind == NodeKind::Many;
  if (frame.many) {
    frame.at = node.outputs_at;
    frame.deltas_at = node.deltas_at;
    frame.inputs_at = node.inputs_at;
    frame.start = node.start;
    frame.osize = node.osize;
    frame.tsize = node.tsize;
  } else {
    frame.at = node.target0;
    frame.output = node.output0;
    frame.input = node.input0;
  }
}

template <Automaton A>
void StreamWithState<A>::seek_min(const Bound& min) {
  Node node;
  if (!fst_.decode(fst_.meta().root_addr, node)) {
    fail();
    return;
  }
  State state = automaton_.start_state();
  fresh_ = true;
  if (min.is_unbounded() ||
      (min.kind() == kestrix_common::BoundKind::Included && min.value()->empty())) {
    const bool admits_empty = !is_above(end_at_, {});
    if (admits_empty && automaton_.is_match_state(state)) {
      empty_output_ = fst_.empty_final_output();
    }
    enter(0, node, 0, std::move(state), 0);
    depth_ = 1;
    return;
  }
  Output out = 0;
  for (const uint8_t b : *min.value()) {
    const uint32_t i = node.find_input(b);
    if (i >= node.ntrans) {
      // The bound leaves the transducer: start at the smallest key above it.
      enter(depth_, node, out, std::move(state), node.first_input_above(b));
      ++depth_;
      return;
    }
    const Output next_out = out + node.output(i);
    const uint64_t target = node.target(i);
    State next_state = automaton_.step(state, b);
    enter(depth_, node, out, std::move(state), i + 1);
    key_[depth_] = b;
    ++depth_;
    out = next_out;
    state = std::move(next_state);
    if (!fst_.decode(target, node)) {
      fail();
      return;
    }
  }
  if (min.kind() == kestrix_common::BoundKind::Included) {
    // Take the last transition again in advance(), so the bound itself is
    // reported when it is a key.
    frames_[depth_ - 1].next -= 1;
  } else {
    // Skip the bound itself; its extensions follow.
    enter(depth_, node, out, std::move(state), 0);
    ++depth_;
  }
}

template <Automaton A>
bool StreamWithState<A>::advance() {
  if (empty_output_.has_value()) {
    value_ = *empty_output_;
    key_len_ = 0;
    empty_output_.reset();
    if (keys_left_ == 0) return fail();
    --keys_left_;
    return true;
  }
  // The walk runs on local copies: stores of key bytes could alias any
  // member and would make the compiler reload them at every step.
  const uint8_t* const data = data_;
  const uint64_t len = fst_.size();
  const uint64_t version = fst_.meta().version;
  Frame* frames = frames_.data();
  uint8_t* key = key_.data();
  size_t capacity = frames_.size();
  size_t key_capacity = key_.size();
  size_t depth = depth_;
  bool fresh = fresh_;
  uint64_t leaves_left = leaves_left_;
  const auto save = [&] {
    depth_ = depth;
    fresh_ = fresh;
    leaves_left_ = leaves_left;
  };
  while (depth > 0) {
    Frame& frame = frames[depth - 1];
    if (frame.next >= frame.ntrans || !automaton_.can_still_match(frame.state)) {
      if (fresh) {
        if (leaves_left == 0) return fail();
        --leaves_left;
        fresh = false;
      }
      --depth;
      continue;
    }
    const uint32_t i = frame.next++;
    uint8_t input;
    Output out = frame.out;
    uint64_t target;
    if (frame.many) {
      // The blocks from the node's first byte: final output, outputs,
      // deltas, inputs, each in decreasing transition order.
      const uint64_t j = frame.ntrans - 1 - i;
      input = data[frame.inputs_at + j];
      out += read_packed_at(data, frame.at + j * frame.osize, frame.osize);
      const uint64_t delta = read_packed_at(data, frame.deltas_at + j * frame.tsize, frame.tsize);
      target = delta > frame.start - HEADER_LEN ? UNSET_ADDR : frame.start - delta;
      target = delta == 0 ? FINAL_EMPTY_ADDR : target;
    } else {
      input = frame.input;
      out += frame.output;
      target = frame.at;
    }
    State state = automaton_.step(frame.state, input);
    size_t key_len = frame.key_len;
    // Follows the transition, and on through nodes with one transition, up
    // to a node that ends a key or branches: only that one gets a frame.
    for (;;) {
      if (key_len >= key_capacity) [[unlikely]] {
        key_.resize(std::max(key_len + 1, key_capacity * 2));
        key = key_.data();
        key_capacity = key_.size();
      }
      key[key_len++] = input;
      if (bounded_above_ && is_above(end_at_, key_view(key, key_len))) {
        depth_ = 0;
        return false;
      }
      if (target == FINAL_EMPTY_ADDR) {
        // A key ends here and nothing follows: a leaf of the walk.
        if (leaves_left == 0) return fail();
        --leaves_left;
        fresh = false;
        if (!automaton_.is_match_state(state)) break;
        if (keys_left_ == 0) return fail();
        --keys_left_;
        value_ = out;
        key_len_ = key_len;
        save();
        return true;
      }
      if (target < HEADER_LEN || target >= len - TRAILER_LEN) return fail();
      const uint8_t node_state = data[target];
      if (is_one_transition(node_state)) {
        OneTransition t;
        if (!decode_one_transition(data, target, node_state, t)) return fail();
        if (!automaton_.can_still_match(state)) {
          // Pruned here: a leaf.
          if (leaves_left == 0) return fail();
          --leaves_left;
          fresh = false;
          break;
        }
        input = t.input;
        out += t.output;
        target = t.target;
        state = automaton_.step(state, input);
        continue;
      }
      Node node;
      if (!decode_node(data, len, version, target, node) || (node.ntrans == 0 && !node.is_final)) {
        // A non-final node without transitions ends no key: damaged bytes.
        return fail();
      }
      if (depth >= capacity) [[unlikely]] {
        grow(depth);
        frames = frames_.data();
        key = key_.data();
        capacity = frames_.size();
        key_capacity = key_.size();
      }
      Frame& child = frames[depth];
      load(child, node, out, key_len, std::move(state), 0);
      ++depth;
      fresh = true;
      if (node.is_final && automaton_.is_match_state(child.state)) {
        if (keys_left_ == 0) return fail();
        --keys_left_;
        value_ = out + node.final_output;
        key_len_ = key_len;
        save();
        return true;
      }
      break;
    }
  }
  save();
  return false;
}

}  // namespace kestrix_fst::raw
