// The ordered union of several streams: each key that any stream yields comes
// out once, with the value of every stream that has it. Used to walk the
// dictionaries of several segments in step. Belongs to one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix_fst/raw/node.h"
#include "kestrix_fst/stream.h"

namespace kestrix_fst::raw {

// The value of one stream for the current key.
struct IndexedOutput {
  size_t index = 0;  // the stream's position in the list given to the union
  Output value = 0;
  bool operator==(const IndexedOutput&) const = default;
};

// A stream's current key and output.
struct Slot {
  size_t idx = 0;
  std::vector<uint8_t> input;
  Output output = 0;

  // Ordered by key bytewise, then by output.
  bool operator<(const Slot& other) const {
    const auto cmp = std::lexicographical_compare_three_way(input.begin(), input.end(),
                                                            other.input.begin(), other.input.end());
    return cmp != 0 ? cmp < 0 : output < other.output;
  }
};

// The streams and a heap of their slots, smallest (key, output) on top.
template <Streamer S>
class StreamHeap {
 public:
  // Every stream is advanced once, in stream order; those that yield nothing
  // take no part.
  explicit StreamHeap(std::vector<S> streams) : streams_(std::move(streams)) {
    heap_.reserve(streams_.size());
    for (size_t i = 0; i < streams_.size(); ++i) {
      Slot slot;
      slot.idx = i;
      slot.input.reserve(64);
      refill(std::move(slot));
    }
  }

  const Slot* peek() const { return heap_.empty() ? nullptr : &heap_.front(); }

  std::optional<Slot> pop() {
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), greater);
    Slot slot = std::move(heap_.back());
    heap_.pop_back();
    return slot;
  }

  // Advances the slot's stream: its next key goes back into the heap; an
  // exhausted stream's slot is dropped.
  void refill(Slot slot) {
    S& stream = streams_[slot.idx];
    if (!stream.advance()) return;
    const std::span<const uint8_t> key = stream.key();
    slot.input.assign(key.begin(), key.end());
    slot.output = stream.value();
    heap_.push_back(std::move(slot));
    std::push_heap(heap_.begin(), heap_.end(), greater);
  }

  std::vector<S>& streams() { return streams_; }

 private:
  static bool greater(const Slot& a, const Slot& b) { return b < a; }

  std::vector<S> streams_;
  std::vector<Slot> heap_;
};

template <Streamer S = StreamOutput>
class StreamUnion {
 public:
  // The key (valid until the next call) and the values of the streams that
  // have it: the first slot popped, then the others by increasing value.
  using Item = std::pair<std::span<const uint8_t>, std::span<const IndexedOutput>>;

  explicit StreamUnion(std::vector<S> streams) : heap_(std::move(streams)) {}

  std::optional<Item> next() {
    if (current_.has_value()) {
      heap_.refill(std::move(*current_));
      current_.reset();
    }
    current_ = heap_.pop();
    if (!current_.has_value()) return std::nullopt;
    outputs_.clear();
    outputs_.push_back({current_->idx, current_->output});
    while (const Slot* top = heap_.peek()) {
      if (top->input != current_->input) break;
      Slot same = *heap_.pop();
      outputs_.push_back({same.idx, same.output});
      heap_.refill(std::move(same));
    }
    return Item{current_->input, outputs_};
  }

  // The streams, in the order given.
  std::vector<S>& streams() { return heap_.streams(); }

 private:
  StreamHeap<S> heap_;
  std::optional<Slot> current_;
  std::vector<IndexedOutput> outputs_;
};

}  // namespace kestrix_fst::raw
