// The template bodies of the transducer stream declared in fst.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "kestrix_common/bytes.h"
#include "kestrix_fst/raw/fst.h"

namespace kestrix_fst::raw {

template <Automaton A>
StreamWithState<A>::StreamWithState(Fst fst, A automaton, const Bound& min, Bound max)
    : fst_(std::move(fst)),
      data_(fst_.bytes().data()),
      automaton_(std::move(automaton)),
      has_max_(!max.is_unbounded()),
      end_excluded_(max.kind() == kestrix_common::BoundKind::Excluded),
      // A transducer without keys still has its root as one leaf.
      leaves_left_(std::max<uint64_t>(fst_.key_count(), 1)),
      keys_left_(fst_.key_count()),
      leaves_uncounted_(leaves_left_) {
  if (has_max_) end_at_ = *max.value();
  frames_.resize(16, Frame{.state = view().start_state()});
  key_.resize(64);
  seek_min(min);
}

template <Automaton A>
void StreamWithState<A>::seek_min(const Bound& min) {
  Node node;
  if (!fst_.decode(fst_.meta().root_addr, node)) {
    fail();
    return;
  }
  const View automaton = view();
  State state = automaton.start_state();
  if (min.is_unbounded() ||
      (min.kind() == kestrix_common::BoundKind::Included && min.value()->empty())) {
    // Every bound but an excluded empty one admits the empty key.
    const bool admits_empty = !has_max_ || !end_excluded_ || !end_at_.empty();
    if (admits_empty && automaton.is_match_state(state)) {
      empty_output_ = fst_.empty_final_output();
    }
    if (!has_max_) {
      if (const DecodedFst* decoded = fst_.decoded_when_repaid(); decoded != nullptr) {
        seek_decoded(*decoded, state);
        return;
      }
    }
    push_seek_frame(node, 0, 0, state, 0);
    start_bound(0);
    return;
  }
  const std::vector<uint8_t>& bytes = *min.value();
  Output out = 0;
  for (size_t k = 0; k < bytes.size(); ++k) {
    const uint8_t b = bytes[k];
    const uint32_t i = node.find_input(b);
    if (i >= node.ntrans) {
      // The bound leaves the transducer: start at the smallest key above it.
      push_seek_frame(node, out, k, state, node.first_input_above(b));
      start_bound(k);
      return;
    }
    push_seek_frame(node, out, k, state, i + 1);
    if (error_.has_value()) return;
    set_key_byte(k, b);
    out += node.output(i);
    const uint64_t target = node.target(i);
    state = automaton.step(state, b);
    if (!fst_.decode(target, node)) {
      fail();
      return;
    }
    if (k + 1 == bytes.size() && min.kind() == kestrix_common::BoundKind::Included) {
      // Follow the last transition again in advance(), so the bound itself
      // is reported when it is a key.
      pending_ = Edge{.input = b, .out = out, .target = target, .key_len = k, .state = state};
      start_bound(k);
      return;
    }
  }
  // Past an excluded bound: its extensions follow.
  push_seek_frame(node, out, bytes.size(), state, 0);
  start_bound(bytes.size());
}

template <Automaton A>
void StreamWithState<A>::push_seek_frame(const Node& node, Output out, size_t key_len,
                                         const State& state, uint32_t next) {
  if (next >= node.ntrans || error_.has_value()) return;
  const View automaton = view();
  if (!automaton.can_still_match(state)) {
    // Pruned: a leaf, whose keys are those of the transitions left.
    if (leaves_left_ == 0) {
      fail();
    } else {
      --leaves_left_;
    }
    return;
  }
  if (node.kind != NodeKind::Many) {
    // The one transition; the walk takes it before any frame.
    pending_ = Edge{.input = node.one.input,
                    .out = out + node.one.output,
                    .target = node.one.target,
                    .key_len = key_len,
                    .state = automaton.step(state, node.one.input)};
    return;
  }
  if (depth_ >= frames_.size()) frames_.resize(depth_ * 2, Frame{.state = state});
  frames_[depth_++] = Frame{.start = node.many.start,
                            .outputs_at = node.many.outputs_at,
                            .deltas_at = node.many.deltas_at,
                            .inputs_at = node.many.inputs_at,
                            .out = out,
                            .key_len = key_len,
                            .left = node.ntrans - next,
                            .osize = node.many.osize,
                            .tsize = node.many.tsize,
                            .state = state};
}

template <Automaton A>
void StreamWithState<A>::set_key_byte(size_t key_len, uint8_t b) {
  if (key_len >= key_.size()) key_.resize(std::max(key_len + 1, key_.size() * 2));
  key_[key_len] = b;
}

// Where the walk stands against the max bound once the first `key_len` bytes
// of the key buffer hold the path to the min bound.
template <Automaton A>
void StreamWithState<A>::start_bound(size_t key_len) {
  if (!has_max_ || error_.has_value()) return;
  const size_t n = std::min(key_len, end_at_.size());
  size_t eq = 0;
  while (eq < n && key_[eq] == end_at_[eq]) ++eq;
  if (eq < key_len && (eq == end_at_.size() || key_[eq] > end_at_[eq])) {
    // The path to the min bound is already past the max bound.
    depth_ = 0;
    pending_.reset();
    return;
  }
  bound_eq_ = static_cast<ptrdiff_t>(eq);
}

template <Automaton A>
void StreamWithState<A>::grow_frames(Walk& walk) {
  // Every transition goes to a lower address, so the depth stays below the
  // byte length and this grows at most to it.
  frames_.resize(frames_.size() * 2, Frame{.state = walk.automaton.start_state()});
  walk.frames = frames_.data();
  walk.capacity = frames_.size();
}

template <Automaton A>
void StreamWithState<A>::seek_decoded(const DecodedFst& decoded, const State& start) {
  is_decoded_ = true;
  records_ = decoded.records().data();
  if constexpr (offers_lazy_suffix<A>::value) {
    const std::span<const uint8_t> suffix = lazy_suffix(automaton_);
    if (!suffix.empty() && suffix.size() <= sizeof(uint64_t)) {
      lazy_suffix_len_ = suffix.size();
      for (size_t i = suffix.size(); i-- > 0;)
        lazy_suffix_word_ = lazy_suffix_word_ << 8 | suffix[i];
    }
  }
  decoded_frames_.resize(16, DecodedFrame{.state = start});
  // As push_seek_frame does for the root, without counting leaves.
  if (!view().can_still_match(start)) return;
  switch (decoded.root_kind()) {
    case DecodedFst::Root::Empty: return;
    case DecodedFst::Root::Chain: decoded_pending_ = decoded.root(); return;
    case DecodedFst::Root::Branch: {
      const uint32_t first = decoded.root();
      const uint32_t edges = decoded.branch(first).edges;
      if (edges == 0) return;
      decoded_frames_[0] =
          DecodedFrame{.next = first, .end = first + edges, .out = 0, .key_len = 0, .state = start};
      depth_ = 1;
      return;
    }
  }
}

template <Automaton A>
void StreamWithState<A>::grow_decoded_frames(DecodedWalk& walk) {
  // Bounded as the byte walk's frames are.
  decoded_frames_.resize(decoded_frames_.size() * 2,
                         DecodedFrame{.state = walk.automaton.start_state()});
  walk.frames = decoded_frames_.data();
  walk.capacity = decoded_frames_.size();
}

template <Automaton A>
template <class W>
void StreamWithState<A>::grow_key(W& walk, size_t key_len) {
  // Bounded as the depth is.
  key_.resize(std::max(key_len + 1, key_.size() * 2));
  walk.key = key_.data();
  walk.key_capacity = key_.size();
}

// The walk is depth first over the frames; each step of advance() below is
// inlined into it, and it into its caller, which saves a call a key.
template <Automaton A>
[[gnu::always_inline]] inline bool StreamWithState<A>::advance() {
  if (empty_output_.has_value()) [[unlikely]] {
    return yield_empty();
  }
  if (is_decoded_) {
    if constexpr (offers_lazy_suffix<A>::value) {
      if (lazy_suffix_len_ > 0) return advance_decoded<true>();
    }
    return advance_decoded<false>();
  }
  Walk walk = begin_walk();
  Step step = Step::Up;
  if (pending_.has_value()) [[unlikely]] {
    Edge edge = std::move(*pending_);
    pending_.reset();
    step = follow(walk, std::move(edge));
  }
  while (step == Step::Up) {
    if (walk.depth == 0) {
      step = Step::End;
      break;
    }
    step = follow(walk, take_transition(walk));
  }
  switch (step) {
    case Step::Key: end_walk(walk); return true;
    case Step::Damaged: return fail();
    case Step::Up:
    case Step::End: break;
  }
  end_walk(walk);
  depth_ = 0;
  // The work of the walk, towards the decoded form's build.
  fst_.count_walk(leaves_uncounted_ - leaves_left_);
  leaves_uncounted_ = leaves_left_;
  return false;
}

// The decoded walk: as the byte walk from the frames, one edge record at a
// time.
template <Automaton A>
template <bool Lazy>
[[gnu::always_inline]] inline bool StreamWithState<A>::advance_decoded() {
  DecodedWalk walk{.automaton = view(),
                   .records = records_,
                   .frames = decoded_frames_.data(),
                   .key = key_.data(),
                   .capacity = decoded_frames_.size(),
                   .key_capacity = key_.size(),
                   .depth = depth_};
  Step step = Step::Up;
  if (decoded_pending_.has_value()) [[unlikely]] {
    const uint32_t record = *decoded_pending_;
    decoded_pending_.reset();
    step = follow_decoded<Lazy>(walk, record, 0, 0, walk.automaton.start_state());
  }
  while (step == Step::Up && walk.depth > 0) {
    DecodedFrame& frame = walk.frames[walk.depth - 1];
    const uint32_t record = frame.next++;
    if (frame.next == frame.end) --walk.depth;
    step = follow_decoded<Lazy>(walk, record, frame.out, frame.key_len, frame.state);
  }
  depth_ = walk.depth;
  return step == Step::Key;
}

// Follows an edge record, and the records of the nodes of one transition it
// leads to, up to a key, a branching node (which gets a frame) or a place
// where the automaton prunes. The automaton is asked whether it can still
// match before each node the byte walk would enter, so both prune alike;
// when Lazy, it is neither stepped nor asked on the way, and a key ends
// that it accepts whole.
template <Automaton A>
template <bool Lazy>
[[gnu::always_inline]] inline typename StreamWithState<A>::Step StreamWithState<A>::follow_decoded(
    DecodedWalk& walk, uint32_t record, Output out, size_t key_len, State state) {
  const auto accepts = [&](const State& s, size_t len) {
    if constexpr (Lazy) {
      return accepts_lazily(walk, len);
    } else {
      return walk.automaton.is_match_state(s);
    }
  };
  for (;;) {
    const DecodedEdge& edge = walk.records[record];
    const uint8_t len = edge.len();
    if (key_len + sizeof(uint64_t) > walk.key_capacity) [[unlikely]] {
      grow_key(walk, key_len + sizeof(uint64_t) - 1);
    }
    const uint64_t word = edge.first_word();
    std::memcpy(walk.key + key_len, &word, sizeof word);  // bytes past len are overwritten later
    if constexpr (!Lazy) {
      state = walk.automaton.step(state, edge.bytes[0]);
      for (uint8_t j = 1; j < len; ++j) {
        if (!walk.automaton.can_still_match(state)) return Step::Up;
        state = walk.automaton.step(state, edge.bytes[j]);
      }
    }
    key_len += len;
    out += edge.output;
    const EdgeEnd end = edge.end();
    if (end == EdgeEnd::Key) {
      if (!accepts(state, key_len)) return Step::Up;
      value_ = out;
      key_len_ = key_len;
      return Step::Key;
    }
    if (!Lazy && !walk.automaton.can_still_match(state)) return Step::Up;
    if (end == EdgeEnd::Chain) {
      record = edge.target;
      continue;
    }
    const DecodedBranch node = DecodedFst::branch(walk.records, edge.target);
    bool pushed = false;
    if constexpr (!Lazy && OffersLiveBytes<View>) {
      pushed =
          node.edges > 0 && push_live_edges(walk, edge.target, node.edges, out, key_len, state);
    }
    if (node.edges > 0 && !pushed) {
      if (walk.depth >= walk.capacity) [[unlikely]] {
        grow_decoded_frames(walk);
      }
      walk.frames[walk.depth++] = DecodedFrame{.next = edge.target,
                                               .end = edge.target + node.edges,
                                               .out = out,
                                               .key_len = key_len,
                                               .state = state};
    }
    if (node.is_final && accepts(state, key_len)) {
      value_ = out + node.final_output;
      key_len_ = key_len;
      return Step::Key;
    }
    return Step::Up;
  }
}

// When the state has few live bytes, a frame of one edge for each of them
// the node has, the smallest on top; the walk then takes them in order, as
// it would among the node's edges. The other edges lead to states that
// neither match nor can, where follow_decoded would go up at once.
template <Automaton A>
[[gnu::always_inline]] inline bool StreamWithState<A>::push_live_edges(DecodedWalk& walk,
                                                                       uint32_t first,
                                                                       uint32_t edges, Output out,
                                                                       size_t key_len,
                                                                       const State& state) {
  const LiveBytes live = walk.automaton.live_bytes(state);
  if (live.count > LiveBytes::MAX) return false;
  const DecodedEdge* const begin = walk.records + first;
  const DecodedEdge* end = begin + edges;
  for (uint8_t i = live.count; i-- > 0;) {
    const uint8_t b = live.bytes[i];
    const DecodedEdge* const at = std::lower_bound(
        begin, end, b, [](const DecodedEdge& e, uint8_t byte) { return e.bytes[0] < byte; });
    const bool found = at != end && at->bytes[0] == b;
    end = at;  // the smaller live bytes lie below
    if (!found) continue;
    if (walk.depth >= walk.capacity) [[unlikely]] {
      grow_decoded_frames(walk);
    }
    const auto record = static_cast<uint32_t>(at - walk.records);
    walk.frames[walk.depth++] = DecodedFrame{
        .next = record, .end = record + 1, .out = out, .key_len = key_len, .state = state};
  }
  return true;
}

// Whether the automaton accepts the key of `key_len` bytes: when it ends
// with the lazy suffix, from the start state over every byte.
template <Automaton A>
[[gnu::always_inline]] inline bool StreamWithState<A>::accepts_lazily(const DecodedWalk& walk,
                                                                      size_t key_len) const {
  const size_t n = lazy_suffix_len_;
  if (key_len < n) return false;
  // The 8 bytes of the key buffer that end at the key's end, or its first 8
  // (the buffer holds at least 8): a key's length is no guide to a branch.
  const size_t from = key_len >= sizeof(uint64_t) ? key_len - sizeof(uint64_t) : 0;
  const uint64_t window = kestrix_common::load_le<uint64_t>(walk.key + from);
  const uint64_t mask = n == sizeof(uint64_t) ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
  if ((window >> (8 * (key_len - n - from)) & mask) != lazy_suffix_word_) return false;
  State state = walk.automaton.start_state();
  for (size_t i = 0; i < key_len; ++i) state = walk.automaton.step(state, walk.key[i]);
  return walk.automaton.is_match_state(state);
}

// The empty key, held since the stream was opened.
template <Automaton A>
bool StreamWithState<A>::yield_empty() {
  value_ = *empty_output_;
  key_len_ = 0;
  empty_output_.reset();
  if (keys_left_ == 0) return fail();
  --keys_left_;
  return true;
}

template <Automaton A>
[[gnu::always_inline]] inline typename StreamWithState<A>::Walk StreamWithState<A>::begin_walk() {
  return Walk{.automaton = view(),
              .data = data_,
              .frames = frames_.data(),
              .key = key_.data(),
              .capacity = frames_.size(),
              .key_capacity = key_.size(),
              .depth = depth_,
              .leaves_left = leaves_left_,
              .keys_left = keys_left_,
              .bound_eq = bound_eq_};
}

template <Automaton A>
[[gnu::always_inline]] inline void StreamWithState<A>::end_walk(const Walk& walk) {
  depth_ = walk.depth;
  leaves_left_ = walk.leaves_left;
  keys_left_ = walk.keys_left;
  bound_eq_ = walk.bound_eq;
}

// Counts one leaf of the walk; false when there are more than the key count
// allows (damaged bytes).
template <Automaton A>
[[gnu::always_inline]] inline bool StreamWithState<A>::count_leaf(Walk& walk) {
  if (walk.leaves_left == 0) return false;
  --walk.leaves_left;
  return true;
}

// Takes the next transition of the top frame, and drops the frame when it
// was its last.
template <Automaton A>
[[gnu::always_inline]] inline typename StreamWithState<A>::Edge StreamWithState<A>::take_transition(
    Walk& walk) {
  const uint8_t* const data = walk.data;
  Frame& frame = walk.frames[walk.depth - 1];
  const uint32_t j = --frame.left;
  // The blocks from the node's first byte: final output, outputs, deltas,
  // inputs, each in decreasing input order.
  const uint8_t input = data[frame.inputs_at + j];
  const Output out =
      frame.out + read_packed_at(data, frame.outputs_at + j * frame.osize, frame.osize);
  const uint64_t target = target_of_delta(
      frame.start, read_packed_at(data, frame.deltas_at + j * frame.tsize, frame.tsize));
  if (j > 0) {
    // The next sibling's node is read once this subtree is done: start its
    // load now. A damaged delta prefetches the start of the bytes instead.
    const uint64_t next =
        read_packed_at(data, frame.deltas_at + (j - 1) * frame.tsize, frame.tsize);
    __builtin_prefetch(data + (next <= frame.start ? frame.start - next : 0));
  } else {
    --walk.depth;
  }
  return Edge{.input = input,
              .out = out,
              .target = target,
              .key_len = frame.key_len,
              .state = walk.automaton.step(frame.state, input)};
}

// Follows the transition, and on through nodes with one transition, up to a
// leaf or a branching node: only that one gets a frame. Every target lies
// below the node it leaves (a delta of 0 is the final node without
// transitions, a damaged one UNSET_ADDR), so only the lower end of the node
// area is checked.
template <Automaton A>
[[gnu::always_inline]] inline typename StreamWithState<A>::Step StreamWithState<A>::follow(
    Walk& walk, Edge edge) {
  const uint8_t* const data = walk.data;
  for (;;) {
    if (const Step s = append_key_byte(walk, edge.key_len, edge.input); s != Step::Up) return s;
    const size_t key_len = edge.key_len + 1;
    if (edge.target < HEADER_LEN) {
      // A key ends here and nothing follows: a leaf of the walk.
      if (edge.target != FINAL_EMPTY_ADDR || !count_leaf(walk)) return Step::Damaged;
      if (!walk.automaton.is_match_state(edge.state)) return Step::Up;
      return yield(walk, edge.out, key_len);
    }
    if (!walk.automaton.can_still_match(edge.state)) {
      // Pruned here: a leaf.
      return count_leaf(walk) ? Step::Up : Step::Damaged;
    }
    const uint8_t node_state = data[edge.target];
    if (!is_one_transition(node_state)) {
      return enter_branch(walk, edge.target, node_state, edge.out, key_len, edge.state);
    }
    OneTransition t;
    if (!decode_one_transition(data, edge.target, node_state, t)) return Step::Damaged;
    edge.state = walk.automaton.step(edge.state, t.input);
    edge.input = t.input;
    edge.out += t.output;
    edge.target = t.target;
    edge.key_len = key_len;
  }
}

// Writes the input at `key_len`; End when the key is then past the max bound.
template <Automaton A>
[[gnu::always_inline]] inline typename StreamWithState<A>::Step StreamWithState<A>::append_key_byte(
    Walk& walk, size_t key_len, uint8_t input) {
  if (key_len >= walk.key_capacity) [[unlikely]] {
    grow_key(walk, key_len);
  }
  if (walk.bound_eq >= static_cast<ptrdiff_t>(key_len)) [[unlikely]] {
    // The key so far is the bound's first key_len bytes.
    if (key_len == end_at_.size()) return Step::End;
    const uint8_t limit = end_at_[key_len];
    if (input > limit) return Step::End;
    if (input == limit && key_len + 1 == end_at_.size() && end_excluded_) return Step::End;
    walk.bound_eq = static_cast<ptrdiff_t>(input == limit ? key_len + 1 : key_len);
  }
  walk.key[key_len] = input;
  return Step::Up;
}

// Pushes a frame for the node of the Many form at `target` (state byte
// `node_state`), and yields its key when the node is final and the automaton
// accepts it.
template <Automaton A>
[[gnu::always_inline]] inline typename StreamWithState<A>::Step StreamWithState<A>::enter_branch(
    Walk& walk, uint64_t target, uint8_t node_state, Output out, size_t key_len,
    const State& state) {
  const uint8_t* const data = walk.data;
  ManyNode node;
  if (!decode_many(data, fst_.meta().version, target, node_state, node)) return Step::Damaged;
  if (node.ntrans == 0) {
    // A non-final node without transitions ends no key: damaged bytes.
    if (!node.is_final || !count_leaf(walk)) return Step::Damaged;
  } else {
    if (walk.depth >= walk.capacity) [[unlikely]] {
      grow_frames(walk);
    }
    Frame& frame = walk.frames[walk.depth++];
    frame.start = node.start;
    frame.outputs_at = node.outputs_at;
    frame.deltas_at = node.deltas_at;
    frame.inputs_at = node.inputs_at;
    frame.out = out;
    frame.key_len = key_len;
    frame.left = node.ntrans;
    frame.osize = node.osize;
    frame.tsize = node.tsize;
    frame.state = state;
  }
  if (node.is_final && walk.automaton.is_match_state(state)) {
    return yield(walk, out + node.final_output, key_len);
  }
  return Step::Up;
}

// Stands on the key of `key_len` bytes with the value; Damaged when the
// stream has already yielded as many keys as the transducer holds.
template <Automaton A>
[[gnu::always_inline]] inline typename StreamWithState<A>::Step StreamWithState<A>::yield(
    Walk& walk, Output value, size_t key_len) {
  if (walk.keys_left == 0) return Step::Damaged;
  --walk.keys_left;
  value_ = value;
  key_len_ = key_len;
  return Step::Key;
}

}  // namespace kestrix_fst::raw
