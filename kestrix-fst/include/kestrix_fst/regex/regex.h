// A regular expression compiled into a complete byte-level DFA, as an
// automaton that accepts a key only when the whole key matches. Built once
// (parse, compile under a size limit, build at most STATE_LIMIT states), then
// immutable: share it between threads and streams through a shared_ptr.
// Matching costs one table lookup per byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix_fst/automaton.h"
#include "kestrix_fst/regex/dfa.h"
#include "kestrix_fst/regex/error.h"
#include "kx/result.h"

namespace kestrix_fst::regex {

class Regex final : public DynAutomaton {
 public:
  // A state number, or DEAD once no key with this prefix can match.
  using State = DynAutomaton::State;
  static constexpr State DEAD = ~uint64_t{0};

  // Parses the pattern with the default settings (Unicode, case-sensitive,
  // '.' not matching \n, nesting limit 250), compiles it under the size limit
  // in bytes and builds the DFA.
  [[nodiscard]] static kx::Result<Regex, Error> create(std::string_view pattern,
                                                       uint64_t size_limit);

  const std::string& pattern() const { return pattern_; }
  const Dfa& dfa() const { return dfa_; }

  State start_state() const override { return 0; }
  bool is_match_state(State s) const override { return s != DEAD && dfa_.states()[s].is_match; }
  bool can_still_match(State s) const override { return s != DEAD; }
  State step(State s, uint8_t byte) const override {
    if (s == DEAD) return DEAD;
    const uint32_t next = dfa_.states()[s].next[byte];
    return next == DfaState::NONE ? DEAD : next;
  }

  // The DFA as a stream's walk reads it: one load a byte and no branch. A
  // state is the offset of its row in a flat table of 256 transitions a
  // state, with a row of its own for the dead state, whose transitions all
  // stay there; every other state number s is row s.
  class View {
   public:
    using State = uint32_t;

    State start_state() const { return 0; }
    bool is_match_state(State s) const { return is_match_[s / 256] != 0; }
    bool can_still_match(State s) const { return s != dead_; }
    State step(State s, uint8_t byte) const { return next_[s + byte]; }

   private:
    friend class Regex;
    View(const uint32_t* next, const uint8_t* is_match, uint32_t dead)
        : next_(next), is_match_(is_match), dead_(dead) {}

    const uint32_t* next_;
    const uint8_t* is_match_;
    uint32_t dead_;
  };
  View view() const {
    return View(next_.data(), is_match_.data(), static_cast<uint32_t>(is_match_.size() - 1) * 256);
  }

  // The bytes every matching key ends with (at most LAZY_SUFFIX_MAX), when
  // printable ASCII never leads the DFA to its dead state (see
  // prunes_on_text), so that a walk gains by stepping the DFA only over the
  // keys that end with them; empty otherwise. The dead state stays dead and
  // never matches.
  static constexpr size_t LAZY_SUFFIX_MAX = 8;
  std::span<const uint8_t> lazy_suffix() const { return lazy_suffix_; }

  // Whether the whole key matches.
  bool matches(std::string_view key) const;

  // "Regex(\"pattern\")", then the DFA's debug form.
  std::string debug() const;

 private:
  Regex(std::string pattern, Dfa dfa);

  std::string pattern_;
  Dfa dfa_;
  // The view's table: row offsets by row offset plus byte, and whether each
  // row's state matches (the dead row last).
  std::vector<uint32_t> next_;
  std::vector<uint8_t> is_match_;
  std::vector<uint8_t> lazy_suffix_;
};

static_assert(Automaton<Regex>);

}  // namespace kestrix_fst::regex
