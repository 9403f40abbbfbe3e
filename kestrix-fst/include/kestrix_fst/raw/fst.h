// Reading a transducer in place (docs/formats/fst.md): open over shared bytes
// without a copy, look keys up, stream keys in order between bounds through an
// automaton. An Fst is immutable and cheap to copy; any number of threads may
// read it. A stream belongs to one thread. Nodes are decoded at each visit,
// or read from the decoded form (decoded.h) once streams have walked enough
// of the transducer to repay it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrix_common/bounds.h"
#include "kestrix_common/byte_order.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_fst/error.h"
#include "kestrix_fst/raw/decoded.h"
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

// What the lookup of a key found: its output, no such key, or damaged bytes
// on its path.
struct Lookup {
  enum class Kind : uint8_t { Found, Absent, Damaged };
  Kind kind = Kind::Absent;
  Output output = 0;  // when Found
};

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
  // The walk of get and get_checked: from the root, the transition of each
  // byte, then the final output of the node reached.
  Lookup lookup(std::span<const uint8_t> key) const;

  // One key to look up in one transducer; the key's bytes must outlive the
  // lookup.
  struct KeyLookup {
    const Fst* fst;
    std::span<const uint8_t> key;
  };
  // What lookup gives each, in order, with the walks run side by side: they
  // advance together a byte at a time, each fetching its next node ahead
  // before the others take their step, so that the memory reads of several
  // transducers (or keys) overlap instead of following one another.
  static std::vector<Lookup> lookup_each(std::span<const KeyLookup> lookups);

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

  // The decoded form (decoded.h), built on the first call and shared by
  // every copy of this Fst; none when the bytes do not decode whole.
  const DecodedFst* decoded() const;
  // The decoded form once it is built, or once the byte walks of streams
  // over this transducer have met as many leaves as about three walks of
  // every key (what its build costs), so that a transducer streamed once, as
  // a merge does, is never decoded; none before.
  const DecodedFst* decoded_when_repaid() const;
  // Adds the leaves a byte walk met to the work that decides the build.
  void count_walk(uint64_t leaves) const {
    shared_->walked.fetch_add(leaves, std::memory_order_relaxed);
  }

  // Every key, in order.
  StreamBuilder<AlwaysMatch> range() const;
  // The keys the automaton accepts, in order.
  template <Automaton A>
  StreamBuilder<A> search(A automaton) const;
  StreamWithState<AlwaysMatch> stream() const;

 private:
  // What the copies of one Fst share: the walk work and the decoded form.
  struct Shared {
    std::atomic<uint64_t> walked{0};  // leaves met by byte walks
    std::once_flag once;              // the build of `decoded`
    std::unique_ptr<const DecodedFst> decoded;
    std::atomic<bool> is_built{false};  // set once `decoded` is
  };

  Fst(kestrix_common::SharedBytes bytes, FstMeta meta)
      : bytes_(std::move(bytes)), meta_(meta), shared_(std::make_shared<Shared>()) {}

  kestrix_common::SharedBytes bytes_;
  FstMeta meta_;
  std::shared_ptr<Shared> shared_;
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
// The walk keeps one small frame per branching node (of the Many form) it
// will come back to: where the node's blocks lie, how many of its
// transitions are left, the output and key length so far and the automaton's
// state. A frame is dropped as its last transition is taken. Nodes with one
// transition get no frame: the walk goes on through them at once, decoding
// their few bytes in place, and a transition to the final node without
// transitions yields its key without entering it. The max bound is followed
// byte by byte through the length of the key's prefix equal to the bound's,
// so that only keys on the bound's own path compare a byte. Frames and key
// bytes are reused.
//
// A stream without bounds over a transducer with a decoded form (see
// Fst::decoded_when_repaid) walks that instead, the same way: a frame per
// branching node, an edge record for each transition taken and the nodes of
// one transition below it, the automaton stepped and asked where the byte
// walk would step and ask it; the keys, values and order are those of the
// byte walk. Its bytes were checked whole when they were decoded, so it
// meets no damage and counts nothing. An automaton with a lazy suffix (see
// automaton.h) is not stepped on the way: only a key that ends with the
// suffix is read through it, whole.
//
// Its work is bounded without any check at open: in a transducer that is not
// damaged every node lies on the path of a key, so the walk's leaves
// (transitions to the final node without transitions, branching nodes
// without transitions, and nodes where the automaton prunes) lead to
// disjoint sets of keys and cannot outnumber the key count, and the depth
// cannot exceed the byte length because every transition goes to a lower
// address. A walk with more leaves, or that yields more keys than the count,
// is on damaged bytes and stops with Malformed.
template <Automaton A>
class StreamWithState {
 public:
  // The walk reads the automaton through its view, in the view's states.
  using View = decltype(automaton_view(std::declval<const A&>()));
  using State = typename View::State;

  // Moves to the next key; false at the end, after the max bound, or on
  // damaged bytes (then status() holds Malformed).
  [[gnu::always_inline]] bool advance();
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

  // A branching node the walk will come back to, with transitions left.
  struct Frame {
    uint64_t start = 0;  // the node's first byte, which deltas count from
    uint64_t outputs_at = 0;
    uint64_t deltas_at = 0;
    uint64_t inputs_at = 0;
    Output out = 0;      // output accumulated on the path to the node
    size_t key_len = 0;  // bytes of the key on the path to the node
    // Transitions not taken yet; the next one (the lowest input left) lies at
    // position left - 1 of the blocks, which list inputs in decreasing order.
    uint32_t left = 0;
    uint8_t osize = 0;  // bytes of one output and one delta
    uint8_t tsize = 0;
    State state;  // automaton state at the node
  };

  // A transition taken and not yet followed: its input byte, the output on
  // the path with it, its target, the key length before the input and the
  // automaton state after it.
  struct Edge {
    uint8_t input = 0;
    Output out = 0;
    uint64_t target = FINAL_EMPTY_ADDR;
    size_t key_len = 0;
    State state;
  };

  // The walk's position during advance(), in locals: a store of a key byte
  // may alias any member and would make the compiler reload them at every
  // step, so advance() copies them here and writes them back once.
  struct Walk {
    View automaton;
    const uint8_t* data;
    Frame* frames;
    uint8_t* key;
    size_t capacity;  // of frames
    size_t key_capacity;
    size_t depth;
    uint64_t leaves_left;
    uint64_t keys_left;
    ptrdiff_t bound_eq;
  };

  // A branching node the decoded walk will come back to: its edges left,
  // records [next, end), with the output, key length and automaton state at
  // the node.
  struct DecodedFrame {
    uint32_t next = 0;
    uint32_t end = 0;
    Output out = 0;
    size_t key_len = 0;
    State state;
  };

  // The decoded walk's position during advance(), in locals as Walk is.
  struct DecodedWalk {
    View automaton;
    const DecodedEdge* records;
    DecodedFrame* frames;
    uint8_t* key;
    size_t capacity;  // of frames
    size_t key_capacity;
    size_t depth;
  };

  // How following a transition ended.
  enum class Step {
    Key,      // on a key, value_ and key_len_ set
    Up,       // at a leaf or a branching node: go on from the top frame
    End,      // past the max bound
    Damaged,  // on damaged bytes
  };

  StreamWithState(Fst fst, A automaton, const Bound& min, Bound max);
  static std::span<const uint8_t> key_view(const uint8_t* key, size_t len) { return {key, len}; }
  View view() const { return automaton_view(automaton_); }
  void seek_min(const Bound& min);
  void start_bound(size_t key_len);
  // Seek steps: what is left of a node from its transition `next` on (a
  // frame, the pending edge of a node with one transition, or nothing), and
  // the key byte at `key_len`.
  void push_seek_frame(const Node& node, Output out, size_t key_len, const State& state,
                       uint32_t next);
  void set_key_byte(size_t key_len, uint8_t b);
  void grow_frames(Walk& walk);
  template <class W>
  void grow_key(W& walk, size_t key_len);
  // Positions the decoded walk at the root.
  void seek_decoded(const DecodedFst& decoded, const State& start);
  bool fail() {
    error_ = raw::Error::malformed();
    depth_ = 0;
    pending_.reset();
    empty_output_.reset();
    return false;
  }

  // The steps of advance(), in fst_impl.h; all but the first are inlined
  // into it.
  bool yield_empty();
  [[gnu::always_inline]] Walk begin_walk();
  [[gnu::always_inline]] void end_walk(const Walk& walk);
  [[gnu::always_inline]] static bool count_leaf(Walk& walk);
  [[gnu::always_inline]] Edge take_transition(Walk& walk);
  [[gnu::always_inline]] Step follow(Walk& walk, Edge edge);
  [[gnu::always_inline]] Step append_key_byte(Walk& walk, size_t key_len, uint8_t input);
  [[gnu::always_inline]] Step enter_branch(Walk& walk, uint64_t target, uint8_t node_state,
                                           Output out, size_t key_len, const State& state);
  [[gnu::always_inline]] Step yield(Walk& walk, Output value, size_t key_len);
  // The decoded walk's advance() and its steps; Lazy: with the lazy suffix.
  template <bool Lazy>
  [[gnu::always_inline]] bool advance_decoded();
  template <bool Lazy>
  [[gnu::always_inline]] Step follow_decoded(DecodedWalk& walk, uint32_t record, Output out,
                                             size_t key_len, State state);
  [[gnu::always_inline]] bool accepts_lazily(const DecodedWalk& walk, size_t key_len) const;
  void grow_decoded_frames(DecodedWalk& walk);
  // Frames for the edges of the live bytes only, when the state has few.
  [[gnu::always_inline]] bool push_live_edges(DecodedWalk& walk, uint32_t first, uint32_t edges,
                                              Output out, size_t key_len, const State& state);

  Fst fst_;
  const uint8_t* data_;
  A automaton_;
  // The frames of the branching nodes left to finish, the root's first;
  // depth_ of them live.
  std::vector<Frame> frames_;
  std::vector<uint8_t> key_;  // the key on the path to the walk's position
  size_t depth_ = 0;
  size_t key_len_ = 0;
  Output value_ = 0;
  std::optional<Output> empty_output_;
  // A transition the walk follows before it goes back to the frames: the
  // one that leads to the min bound or past it.
  std::optional<Edge> pending_;
  // The max bound. With one, the key buffer's first min(bound_eq_, length)
  // bytes are the bound's first bytes, and when bound_eq_ is below the
  // key's length the key's byte there is below the bound's; -1 without.
  bool has_max_;
  bool end_excluded_;
  std::vector<uint8_t> end_at_;
  ptrdiff_t bound_eq_ = -1;
  uint64_t leaves_left_;       // leaves the walk may still have
  uint64_t keys_left_;         // keys the stream may still yield
  uint64_t leaves_uncounted_;  // leaves_left_ when last told to fst_.count_walk
  std::optional<raw::Error> error_;
  // The decoded walk, when the stream reads the decoded form: its records,
  // its frames, and the root's edge to follow first when the root has one
  // transition.
  bool is_decoded_ = false;
  const DecodedEdge* records_ = nullptr;
  std::vector<DecodedFrame> decoded_frames_;
  std::optional<uint32_t> decoded_pending_;
  // The automaton's lazy suffix when the decoded walk uses it: its length
  // (0 without), and its bytes as a little-endian word.
  size_t lazy_suffix_len_ = 0;
  uint64_t lazy_suffix_word_ = 0;
};

// ---- implementation ----

inline StreamBuilder<AlwaysMatch> Fst::range() const { return {*this, AlwaysMatch{}}; }

template <Automaton A>
StreamBuilder<A> Fst::search(A automaton) const {
  return {*this, std::move(automaton)};
}

inline StreamWithState<AlwaysMatch> Fst::stream() const { return range().into_stream(); }

}  // namespace kestrix_fst::raw

#include "kestrix_fst/raw/fst_impl.h"
