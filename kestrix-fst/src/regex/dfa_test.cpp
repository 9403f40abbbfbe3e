#include "kestrix_fst/regex/dfa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrix_fst/regex/compile.h"
#include "kestrix_fst/regex/regex.h"
#include "kestrix_fst/regex/regex_testing.h"
#include "kestrix_fst/regex/syntax/parser.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_fst::regex {
namespace dfa_test {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

constexpr uint64_t TEN_MIB = 10485760;

// The automaton built the plain way: a recursive closure, every byte on its
// own, a std::map as the cache. None when it needs more than 1000 states.
std::optional<std::vector<DfaState>> reference_dfa(const std::vector<Instruction>& insts) {
  using Kind = Instruction::Kind;
  std::vector<DfaState> states;
  std::map<std::vector<uint32_t>, uint32_t> cache;
  auto add = [&](auto& self, SparseSet& set, uint32_t i) -> void {
    while (!set.contains(i)) {
      set.insert(i);
      const Instruction& inst = insts[i];
      if (inst.kind == Kind::Jump) {
        i = inst.a;
      } else if (inst.kind == Kind::Split) {
        self(self, set, inst.a);
        i = inst.b;
      } else {
        return;
      }
    }
  };
  auto state_of = [&](const SparseSet& set) -> std::optional<uint32_t> {
    std::vector<uint32_t> list;
    bool is_match = false;
    for (uint32_t p : set.members()) {
      if (insts[p].kind == Kind::Range || insts[p].kind == Kind::Match) list.push_back(p);
      if (insts[p].kind == Kind::Match) is_match = true;
    }
    if (list.empty()) return std::nullopt;
    if (auto it = cache.find(list); it != cache.end()) return it->second;
    DfaState state;
    state.next.fill(DfaState::NONE);
    state.insts = list;
    state.is_match = is_match;
    states.push_back(state);
    cache[list] = static_cast<uint32_t>(states.size() - 1);
    return states.size() - 1;
  };
  SparseSet cur(insts.size());
  SparseSet next(insts.size());
  add(add, cur, 0);
  state_of(cur);
  std::vector<uint32_t> stack{0};
  std::set<uint32_t> pushed;
  while (!stack.empty()) {
    const uint32_t s = stack.back();
    stack.pop_back();
    for (uint32_t b = 0; b < 256; ++b) {
      cur.clear();
      for (uint32_t p : states[s].insts) cur.insert(p);
      next.clear();
      for (uint32_t p : cur.members()) {
        if (insts[p].kind == Kind::Range && insts[p].lo <= b && b <= insts[p].hi) {
          add(add, next, p + 1);
        }
      }
      const std::optional<uint32_t> t = state_of(next);
      states[s].next[b] = t.value_or(DfaState::NONE);
      if (t.has_value() && pushed.insert(*t).second) stack.push_back(*t);
      if (states.size() > STATE_LIMIT) return std::nullopt;
    }
  }
  return states;
}

// The reference costs a closure per state and byte: it is run on programs of
// moderate size only.
constexpr size_t REFERENCE_MAX_INSTS = 1500;

void expect_same_as_reference(const std::string& pattern, size_t& compared) {
  SCOPED_TRACE(pattern);
  kx::Result<syntax::Hir, syntax::Error> hir = syntax::parse(pattern);
  ASSERT_TRUE(hir.is_ok()) << hir.error().to_string();
  kx::Result<std::vector<Instruction>, Error> insts = Compiler::compile(*hir, TEN_MIB);
  ASSERT_TRUE(insts.is_ok()) << insts.error().to_string();
  if (insts->size() > REFERENCE_MAX_INSTS) return;
  ++compared;
  const std::optional<std::vector<DfaState>> expected = reference_dfa(*insts);
  kx::Result<Dfa, Error> dfa = DfaBuilder(*insts).build();
  if (!expected.has_value()) {
    EXPECT_THAT(dfa, IsErrWithText("Compiled regex exceeds size limit of 1000 states"));
    return;
  }
  ASSERT_THAT(dfa, IsOk());
  EXPECT_EQ(dfa->insts(), *insts);
  ASSERT_EQ(dfa->states().size(), expected->size());
  for (size_t i = 0; i < expected->size(); ++i) {
    SCOPED_TRACE(i);
    const DfaState& got = dfa->states()[i];
    const DfaState& want = (*expected)[i];
    EXPECT_EQ(got.insts, want.insts);
    EXPECT_EQ(got.is_match, want.is_match);
    EXPECT_EQ(got.next, want.next);
  }
}

TEST(DfaBuilderTest, BuildsTheSameAutomatonAsThePlainAlgorithm) {
  const char* patterns[] = {"",
                            "a",
                            "abc",
                            "a|b",
                            "[ab]",
                            "a*",
                            "a+b+",
                            "a{2,3}",
                            "(a|b)*a(a|b){3}",
                            ".",
                            "(?s).*",
                            "[é]",
                            "\\p{Greek}{2}",
                            "(?i)straße",
                            "[^a-z]+",
                            "(a|ab)(c|bcd)",
                            "(?:x*y*)*z",
                            "\\d+\\.\\d*",
                            "(a|b)*a(a|b){9}",
                            "a{999}",
                            "a{1000}"};
  size_t compared = 0;
  for (const char* p : patterns) expect_same_as_reference(p, compared);
  EXPECT_EQ(compared, std::size(patterns));
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  compared = 0;
  for (int i = 0; i < 150; ++i)
    expect_same_as_reference(testutil::random_pattern(rng, 2, false), compared);
  EXPECT_GT(compared, 120u);
}

TEST(DfaBuilderTest, EnforcesTheStateLimit) {
  // a{999} needs a state after each of its 999 bytes and the start: exactly
  // 1000 states pass; a{1000} needs 1001.
  kx::Result<Regex, Error> r = Regex::create("a{999}", TEN_MIB);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->dfa().states().size(), 1000u);
  EXPECT_THAT(Regex::create("a{1000}", TEN_MIB),
              IsErrWithText("Compiled regex exceeds size limit of 1000 states"));
  // Remembering the last ten bytes takes 2^11 states.
  EXPECT_THAT(Regex::create("(a|b)*a(a|b){10}", TEN_MIB),
              IsErrWithText("Compiled regex exceeds size limit of 1000 states"));
  r = Regex::create("(a|b)*a(a|b){8}", TEN_MIB);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->dfa().states().size(), 512u);
}

TEST(DfaBuilderTest, BoundsTheWorkOfABuild) {
  // Each of the states of (?:x?){N} holds the closure of every copy still
  // ahead: without a bound on the work, 1000 of them over 400000
  // instructions. Refused like an automaton of too many states.
  EXPECT_THAT(Regex::create("(?:x?){200000}", TEN_MIB),
              IsErrWithText("Compiled regex exceeds size limit of 1000 states"));
  // The bound counts closure insertions and the Ranges sorted into byte
  // classes: (?:x?){3} takes 22, closures of 7, 5, 3 and 1 instructions and
  // 3 + 2 + 1 Ranges in the states that have them.
  kx::Result<syntax::Hir, syntax::Error> hir = syntax::parse("(?:x?){3}");
  ASSERT_THAT(hir, IsOk());
  kx::Result<std::vector<Instruction>, Error> insts = Compiler::compile(*hir, TEN_MIB);
  ASSERT_THAT(insts, IsOk());
  EXPECT_THAT(DfaBuilder(*insts, 22).build(), IsOk());
  EXPECT_THAT(DfaBuilder(*insts, 21).build(),
              IsErrWithText("Compiled regex exceeds size limit of 1000 states"));
  // Heavy automata of practical patterns stay well within the default.
  EXPECT_THAT(Regex::create("\\w+", TEN_MIB), IsOk());
}

TEST(DfaBuilderTest, StatesAreNumberedInOrderOfDiscovery) {
  // Depth first from state 0, bytes in increasing order: after 'a' comes the
  // state for "b" or "c", and 'x' is only reached from state 0 after it.
  kx::Result<Regex, Error> r = Regex::create("a(b|c)|x", TEN_MIB);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->dfa().debug(),
            "000 SPLIT 1, 7\n"
            "001 RANGE 61-61\n"
            "002 SPLIT 3, 5\n"
            "003 RANGE 62-62\n"
            "004 JUMP 6\n"
            "005 RANGE 63-63\n"
            "006 JUMP 8\n"
            "007 RANGE 78-78\n"
            "008 Match\n"
            "------------\n"
            "000  [1, 7]\n"
            "     61 => 1\n"
            "     78 => 2\n"
            "001  [3, 5]\n"
            "     62-63 => 2\n"
            "002* [8]\n");
}

}  // namespace
}  // namespace dfa_test
}  // namespace kestrix_fst::regex
