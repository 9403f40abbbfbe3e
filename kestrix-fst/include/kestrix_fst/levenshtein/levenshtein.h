// Levenshtein automata: for a text and a maximum distance of 0 to 2, a DFA
// over the UTF-8 bytes of a key that ends in a state of exact distance when
// the key (with the prefix flag: some beginning of the key) is within the
// distance of the text. Distances count Unicode characters; with the swap
// flag an exchange of two adjacent characters is one edit, otherwise two.
// A builder precomputes what depends on the distance and the flag only, so
// one DFA costs one walk over the text. Builders and DFAs are immutable and
// safe to share between threads; a DFA plugs into the transducer's search
// like the regular-expression automaton. Cost: one table lookup per byte.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix_fst/automaton.h"
#include "kestrix_fst/levenshtein/error.h"
#include "kestrix_fst/levenshtein/parametric.h"
#include "kx/result.h"

namespace kestrix_fst::levenshtein {

constexpr uint8_t MAX_DISTANCE = 2;

// A DFA holds at most this many transition cells (states times byte classes,
// 4 bytes each: 16 MiB). A DFA has at most about 90 states per text
// character at distance 2 (40 for ASCII text, 1 at distance 0) and at most
// 256 byte classes, so every text of up to MAX_TEXT_CHARS characters fits at
// every distance and setting; longer texts of many distinct multi-byte
// characters may be refused, lower-case ASCII text from about 2,000
// characters at distance 2. The walk stops as soon as the limit is passed.
constexpr uint64_t MAX_TRANSITION_CELLS = uint64_t{1} << 22;
constexpr size_t MAX_TEXT_CHARS = 150;

// The distance of a state: exact, or at least a value (beyond the maximum).
class Distance {
 public:
  static constexpr Distance exact(uint8_t value) { return Distance(value, true); }
  static constexpr Distance at_least(uint8_t value) { return Distance(value, false); }

  bool is_exact() const { return is_exact_; }
  uint8_t value() const { return value_; }
  bool operator==(const Distance&) const = default;
  // "Exact(1)" or "AtLeast(3)".
  std::string debug() const;

 private:
  constexpr Distance(uint8_t value, bool is_exact) : value_(value), is_exact_(is_exact) {}
  uint8_t value_;
  bool is_exact_;
};

// States are numbered from 0, the sink that no byte leaves; every state has a
// transition for each of the 256 bytes. Bytes that are not UTF-8 lead to the
// sink, except after an accepted beginning in prefix mode, where the key
// stays accepted with the distance of that beginning.
class Dfa final : public DynAutomaton {
 public:
  using State = DynAutomaton::State;
  static constexpr uint32_t SINK = 0;

  uint32_t initial_state() const { return initial_; }
  size_t num_states() const { return distances_.size(); }
  // Bytes that every state treats alike share a class; a state stores one
  // cell per class.
  size_t num_byte_classes() const { return num_classes_; }
  uint32_t transition(uint32_t state, uint8_t byte) const {
    return table_[state * num_classes_ + classes_[byte]];
  }
  Distance distance(uint32_t state) const { return distances_[state]; }
  // The distance of the state the key leads to.
  Distance eval(std::span<const uint8_t> key) const;
  Distance eval(std::string_view key) const;
  // Bytes held by the tables.
  size_t memory_usage() const;

  State start_state() const override { return initial_; }
  bool is_match_state(State s) const override {
    return distances_[static_cast<uint32_t>(s)].is_exact();
  }
  bool can_still_match(State s) const override { return s != SINK; }
  State step(State s, uint8_t byte) const override {
    return transition(static_cast<uint32_t>(s), byte);
  }
  // The bytes that lead from the state anywhere but to the sink, when they
  // are at most LiveBytes::MAX (a state that allows no more edits, say).
  LiveBytes live_bytes(State s) const { return live_[static_cast<uint32_t>(s)]; }

 private:
  friend class DfaConstruction;
  Dfa() = default;

  uint32_t initial_ = SINK;
  uint32_t num_classes_ = 1;
  std::array<uint8_t, 256> classes_{};
  std::vector<uint32_t> table_;  // num_classes_ cells per state
  std::vector<Distance> distances_;
  std::vector<LiveBytes> live_;  // per state
};

static_assert(Automaton<Dfa>);

class LevenshteinAutomatonBuilder {
 public:
  // max_distance at most MAX_DISTANCE (asserted). Costs a few milliseconds at
  // distance 2.
  LevenshteinAutomatonBuilder(uint8_t max_distance, bool transposition_cost_one);

  uint8_t max_distance() const { return max_distance_; }
  bool transposition_cost_one() const { return transposition_cost_one_; }

  // The DFA of the text (UTF-8), whole keys or, with `prefix`, beginnings.
  // Fails on text that is not UTF-8 and on a DFA over MAX_TRANSITION_CELLS.
  [[nodiscard]] kx::Result<Dfa, Error> build_dfa(std::string_view text, bool prefix) const;

 private:
  uint8_t max_distance_;
  bool transposition_cost_one_;
  ParametricDfa whole_;
  ParametricDfa prefix_;
};

}  // namespace kestrix_fst::levenshtein
