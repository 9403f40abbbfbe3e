// The deterministic automaton of a compiled program: each state stands for the
// ordered list of Range and Match instructions that a set of program threads
// rests on, and has a transition (or none) for each of the 256 bytes. The
// builder explores states depth first from state 0 and fails past
// STATE_LIMIT states. A Dfa is immutable once built and safe to share.
// Cost: at most STATE_LIMIT states of 256 transitions; building a state costs
// at most one closure over the program per byte class of the program (bytes
// that no Range tells apart), fewer where transitions share their seeds. The
// work of a build is bounded as well (WORK_LIMIT), since a short pattern can
// give states whose closures span most of a large program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrix_fst/regex/compile.h"
#include "kestrix_fst/regex/error.h"
#include "kestrix_fst/regex/sparse.h"
#include "kx/result.h"

namespace kestrix_fst::regex {

constexpr uint64_t STATE_LIMIT = 1000;
// The instruction indices a build may handle (closure insertions, and the
// Ranges of each state sorted into byte classes) before the automaton is
// refused as too large, with the error of too many states. Without it
// STATE_LIMIT states over a program at a 10 MiB size limit could cost seconds
// and gigabytes: (?:x?){200000} needs 200001 states, each holding the rest of
// the program. The heaviest automata of practical patterns (\w+, \pL+) stay
// below a sixth of it.
constexpr uint64_t WORK_LIMIT = uint64_t{1} << 25;

struct DfaState {
  static constexpr uint32_t NONE = UINT32_MAX;  // no transition

  std::array<uint32_t, 256> next;  // the next state per byte, or NONE
  std::vector<uint32_t> insts;     // Range and Match instruction indices, in closure order
  bool is_match;                   // insts holds a Match
};

class Dfa {
 public:
  const std::vector<Instruction>& insts() const { return insts_; }
  const std::vector<DfaState>& states() const { return states_; }

  // The numbered instructions, a line of twelve dashes, then each state: its
  // number, '*' when it matches, its instruction list, and its transitions
  // as byte runs ("61-7A => 1").
  std::string debug() const;

 private:
  friend class DfaBuilder;
  std::vector<Instruction> insts_;
  std::vector<DfaState> states_;
};

// The bytes that every key the DFA accepts ends with, at most max_len of
// them (none when it accepts the empty key): the last byte is the one on
// which every transition into a matching state goes, the one before it the
// one on which every transition into a state that this byte takes to a
// match goes, and so on.
std::vector<uint8_t> common_suffix(const Dfa& dfa, size_t max_len);

// Whether a state that printable ASCII (0x20 to 0x7E) leads to from the
// start state has no transition for one of those bytes: a walk through the
// DFA prunes on ordinary text.
bool prunes_on_text(const Dfa& dfa);

class DfaBuilder {
 public:
  // The program ends with its final Match.
  explicit DfaBuilder(std::vector<Instruction> insts, uint64_t work_limit = WORK_LIMIT);

  [[nodiscard]] kx::Result<Dfa, Error> build() &&;

  // The DFA that build() gives for the program of the literal's bytes (one
  // Range each) followed by the program of `tail`, itself built by build():
  // one state per byte, each with its one transition, then tail's states
  // with every instruction index and state number moved up by the length.
  // Build's own exploration yields exactly this, since each literal state
  // leads only to the next one. The caller keeps the states within
  // STATE_LIMIT and the program within its size limit.
  static Dfa prepend_literal(std::string_view literal, const Dfa& tail);

 private:
  struct ListHash {
    size_t operator()(std::span<const uint32_t> list) const;
  };
  struct ListEq {
    bool operator()(std::span<const uint32_t> a, std::span<const uint32_t> b) const;
  };
  struct SeedHash {
    size_t operator()(const std::vector<uint32_t>& seeds) const { return ListHash()(seeds); }
  };
  // At most this many seed indices are kept in the seed cache; past it the
  // closures are simply computed again.
  static constexpr size_t SEED_CACHE_BUDGET = size_t{1} << 22;

  // Adds the index and everything reachable from it without consuming input,
  // first targets first (an explicit stack in place of recursion).
  void add(SparseSet& set, uint32_t index);
  // The state of a set (created when new), or none for a set without Range
  // and Match instructions.
  std::optional<uint32_t> cached_state(const SparseSet& set);

  Dfa dfa_;
  uint64_t work_limit_;
  uint64_t work_ = 0;  // instruction indices handled so far
  // Keys view the instruction lists of dfa_.states_; a list's buffer stays in
  // place when the state vector grows, since moving a vector keeps its buffer.
  std::unordered_map<std::span<const uint32_t>, uint32_t, ListHash, ListEq> cache_;
  // From the seeds of a transition (the targets p + 1 of the Ranges taken, in
  // order) to the state their closure gives.
  std::unordered_map<std::vector<uint32_t>, uint32_t, SeedHash> seed_cache_;
  size_t seed_cache_entries_ = 0;
  std::vector<uint32_t> stack_;    // closure work list
  std::vector<uint32_t> scratch_;  // the list of the set being looked up
};

}  // namespace kestrix_fst::regex
