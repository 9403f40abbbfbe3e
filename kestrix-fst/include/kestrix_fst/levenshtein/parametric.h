// The part of a Levenshtein automaton that depends only on the maximum
// distance, the swap flag and the prefix flag: the parametric states (sets of
// positions relative to an offset in the text, with the errors spent) and
// their moves over the characteristic vector of the next 2d + 1 characters.
// Built once per builder, immutable afterwards; thread-safe to share.
// Size: at distance 2, 31 states (48 with swaps) of 63 moves each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrix_fst::levenshtein {

class ParametricDfa {
 public:
  // The empty set of positions: nothing can match any more.
  static constexpr uint32_t SINK = 0;

  struct Move {
    uint32_t state;
    uint32_t shift;  // how far the offset in the text moves
  };

  // max_distance at most MAX_DISTANCE (asserted).
  ParametricDfa(uint8_t max_distance, bool transposition_cost_one, bool prefix);

  uint8_t max_distance() const { return max_distance_; }
  // The characters a move looks at: 2d + 1.
  uint32_t window() const { return window_; }
  size_t num_states() const { return num_states_; }

  // In every call, `known` is the number of text characters left after the
  // offset, capped at window(): known < window() tells where the text ends.
  uint32_t initial_state(uint32_t known) const { return initial_[known]; }
  // The move on a character whose occurrences among the next `known` text
  // characters are the bits of `mask` (bit j: the character at offset + j).
  Move transition(uint32_t state, uint32_t known, uint32_t mask) const;
  // The distance of the text read so far (with the prefix flag: of its best
  // beginning), or max_distance() + 1 when it is beyond the maximum.
  uint8_t distance(uint32_t state, uint32_t known) const {
    return distances_[state * (window_ + 1) + known];
  }
  // With the prefix flag, the errors of a state that accepts every further
  // byte with that distance; -1 for any other state.
  int absorbing_errors(uint32_t state, uint32_t known) const {
    return known == 0 ? absorbing_[state] : -1;
  }

 private:
  static constexpr uint32_t UNSET = UINT32_MAX;
  uint32_t slots() const { return (uint32_t{2} << window_) - 1; }

  uint8_t max_distance_;
  uint32_t window_;
  size_t num_states_ = 0;
  std::vector<uint32_t> initial_;   // per known count
  std::vector<uint32_t> moves_;     // per state, known count, mask: state << 4 | shift
  std::vector<uint8_t> distances_;  // per state and known count
  std::vector<int8_t> absorbing_;   // per state, at known count 0
};

}  // namespace kestrix_fst::levenshtein
