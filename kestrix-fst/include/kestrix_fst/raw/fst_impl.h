// The template bodies of the transducer stream declared in fst.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "kestrix_fst/raw/fst.h"

namespace kestrix_fst::raw {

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

// The walk is depth first over the frames; each step of advance() below is
// inlined into it.
template <Automaton A>
bool StreamWithState<A>::advance() {
  if (empty_output_.has_value()) return yield_empty();
  Walk walk = begin_walk();
  while (walk.depth > 0) {
    Frame& frame = walk.frames[walk.depth - 1];
    if (frame.next >= frame.ntrans || !automaton_.can_still_match(frame.state)) {
      // The level is done: a leaf when it never went deeper.
      if (walk.fresh && !count_leaf(walk)) return fail();
      --walk.depth;
      continue;
    }
    const Edge edge = take_transition(data_, frame);
    switch (descend(walk, edge, frame.key_len, automaton_.step(frame.state, edge.input))) {
      case Descent::Key: end_walk(walk); return true;
      case Descent::Up: continue;
      case Descent::End: depth_ = 0; return false;
      case Descent::Damaged: return fail();
    }
  }
  end_walk(walk);
  return false;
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
  return Walk{.frames = frames_.data(),
              .key = key_.data(),
              .capacity = frames_.size(),
              .key_capacity = key_.size(),
              .depth = depth_,
              .leaves_left = leaves_left_,
              .fresh = fresh_};
}

template <Automaton A>
[[gnu::always_inline]] inline void StreamWithState<A>::end_walk(const Walk& walk) {
  depth_ = walk.depth;
  fresh_ = walk.fresh;
  leaves_left_ = walk.leaves_left;
}

// Counts one leaf of the walk; false when there are more than the key count
// allows (damaged bytes).
template <Automaton A>
[[gnu::always_inline]] inline bool StreamWithState<A>::count_leaf(Walk& walk) {
  if (walk.leaves_left == 0) return false;
  --walk.leaves_left;
  walk.fresh = false;
  return true;
}

// Takes the frame's next transition.
template <Automaton A>
[[gnu::always_inline]] inline typename StreamWithState<A>::Edge StreamWithState<A>::take_transition(
    const uint8_t* data, Frame& frame) {
  const uint32_t i = frame.next++;
  if (!frame.many) return Edge{frame.input, frame.out + frame.output, frame.at};
  // The blocks from the node's first byte: final output, outputs, deltas,
  // inputs, each in decreasing transition order.
  const uint64_t j = frame.ntrans - 1 - i;
  const uint8_t input = data[frame.inputs_at + j];
  const Output out = frame.out + read_packed_at(data, frame.at + j * frame.osize, frame.osize);
  const uint64_t delta = read_packed_at(data, frame.deltas_at + j * frame.tsize, frame.tsize);
  uint64_t target = delta > frame.start - HEADER_LEN ? UNSET_ADDR : frame.start - delta;
  target = delta == 0 ? FINAL_EMPTY_ADDR : target;
  if (j > 0) {
    // The next sibling's node is read once this subtree is done: start its
    // load now. A damaged delta prefetches the start of the bytes instead.
    const uint64_t next =
        read_packed_at(data, frame.deltas_at + (j - 1) * frame.tsize, frame.tsize);
    __builtin_prefetch(data + (next <= frame.start ? frame.start - next : 0));
  }
  return Edge{input, out, target};
}

// Follows the transition, and on through nodes with one transition, up to a
// node that ends a key or branches: only that one gets a frame. `key_len` and
// `state` are those of the node the transition leaves.
template <Automaton A>
[[gnu::always_inline]] inline typename StreamWithState<A>::Descent StreamWithState<A>::descend(
    Walk& walk, Edge edge, size_t key_len, State state) {
  const uint8_t* const data = data_;
  const uint64_t len = fst_.size();
  for (;;) {
    if (!append_key_byte(walk, key_len, edge.input)) return Descent::End;
    if (edge.target == FINAL_EMPTY_ADDR) {
      // A key ends here and nothing follows: a leaf of the walk.
      if (!count_leaf(walk)) return Descent::Damaged;
      if (!automaton_.is_match_state(state)) return Descent::Up;
      return yield(edge.out, key_len);
    }
    if (edge.target < HEADER_LEN || edge.target >= len - TRAILER_LEN) return Descent::Damaged;
    const uint8_t node_state = data[edge.target];
    if (!is_one_transition(node_state)) {
      return enter_branch(walk, edge.target, edge.out, key_len, std::move(state));
    }
    OneTransition t;
    if (!decode_one_transition(data, edge.target, node_state, t)) return Descent::Damaged;
    if (!automaton_.can_still_match(state)) {
      // Pruned here: a leaf.
      return count_leaf(walk) ? Descent::Up : Descent::Damaged;
    }
    edge = Edge{t.input, edge.out + t.output, t.target};
    state = automaton_.step(state, edge.input);
  }
}

// Appends the input to the key; false when the key is then past the max bound.
template <Automaton A>
[[gnu::always_inline]] inline bool StreamWithState<A>::append_key_byte(Walk& walk, size_t& key_len,
                                                                       uint8_t input) {
  if (key_len >= walk.key_capacity) [[unlikely]] {
    key_.resize(std::max(key_len + 1, walk.key_capacity * 2));
    walk.key = key_.data();
    walk.key_capacity = key_.size();
  }
  walk.key[key_len++] = input;
  return !bounded_above_ || !is_above(end_at_, key_view(walk.key, key_len));
}

// Pushes a frame for the node of the Many form at `target`, and yields its
// key when the node is final and the automaton accepts it.
template <Automaton A>
[[gnu::always_inline]] inline typename StreamWithState<A>::Descent StreamWithState<A>::enter_branch(
    Walk& walk, uint64_t target, Output out, size_t key_len, State state) {
  Node node;
  if (!decode_node(data_, fst_.size(), fst_.meta().version, target, node) ||
      (node.ntrans == 0 && !node.is_final)) {
    // A non-final node without transitions ends no key: damaged bytes.
    return Descent::Damaged;
  }
  if (walk.depth >= walk.capacity) [[unlikely]] {
    grow(walk.depth);
    walk.frames = frames_.data();
    walk.key = key_.data();
    walk.capacity = frames_.size();
    walk.key_capacity = key_.size();
  }
  Frame& child = walk.frames[walk.depth];
  load(child, node, out, key_len, std::move(state), 0);
  ++walk.depth;
  walk.fresh = true;
  if (node.is_final && automaton_.is_match_state(child.state)) {
    return yield(out + node.final_output, key_len);
  }
  return Descent::Up;
}

// Stands on the key of `key_len` bytes with the value; Damaged when the
// stream has already yielded as many keys as the transducer holds.
template <Automaton A>
[[gnu::always_inline]] inline typename StreamWithState<A>::Descent StreamWithState<A>::yield(
    Output value, size_t key_len) {
  if (keys_left_ == 0) return Descent::Damaged;
  --keys_left_;
  value_ = value;
  key_len_ = key_len;
  return Descent::Key;
}

}  // namespace kestrix_fst::raw
