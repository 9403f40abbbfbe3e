/*
 * Checks the compiler's output as text, and its refusals both directly and through Regex::create.
 * The helper program() parses and compiles a pattern and returns either the listing or the error's
 * text, so one string comparison serves for both. The tables cover each tree shape, the refused
 * operators, the byte limit at its exact edge, and huge or deeply nested patterns that must end
 * quickly.
 */
#include "kestrix_fst/regex/compile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix_fst/regex/regex.h"
#include "kestrix_fst/regex/syntax/parser.h"
#include "kx/testkit/matchers.h"

namespace kestrix_fst::regex {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

constexpr uint64_t TEN_MIB = 10485760;

// The program of a pattern in debug forms, one instruction a line.
std::string program(std::string_view pattern, uint64_t size_limit = TEN_MIB) {
  // A parse error also comes back as text, so a pattern the parser refuses shows its reason in the
  // failed comparison.
  kx::Result<syntax::Hir, syntax::Error> hir = syntax::parse(pattern);
  if (hir.is_err()) return hir.error().to_string();
  kx::Result<std::vector<Instruction>, Error> insts = Compiler::compile(*hir, size_limit);
  if (insts.is_err()) return insts.error().to_string();
  std::string out;
  for (const Instruction& inst : *insts) out += inst.debug() + "\n";
  return out;
}

TEST(CompilerTest, EmitsThePrograms) {
  struct Case {
    const char* pattern;
    const char* program;
  };
  const Case cases[] = {
      {"", "Match\n"},
      {"a", "RANGE 61-61\nMatch\n"},
      {"(a)", "RANGE 61-61\nMatch\n"},
      {"é", "RANGE C3-C3\nRANGE A9-A9\nMatch\n"},
      {"[a-z]", "RANGE 61-7A\nMatch\n"},
      {"a|b", "SPLIT 1, 3\nRANGE 61-61\nJUMP 4\nRANGE 62-62\nMatch\n"},
      {"a|b|c",
       "SPLIT 1, 3\nRANGE 61-61\nJUMP 7\nSPLIT 4, 6\nRANGE 62-62\nJUMP 7\nRANGE 63-63\nMatch\n"},
      {"[ac]", "SPLIT 1, 3\nRANGE 61-61\nJUMP 4\nRANGE 63-63\nMatch\n"},
      // One scalar range, two UTF-8 sequences.
      {"[α-ω]", "SPLIT 1, 4\nRANGE CE-CE\nRANGE B1-BF\nJUMP 6\nRANGE CF-CF\nRANGE 80-89\nMatch\n"},
      {"a*", "SPLIT 1, 3\nRANGE 61-61\nJUMP 0\nMatch\n"},
      {"a+", "RANGE 61-61\nSPLIT 2, 4\nRANGE 61-61\nJUMP 1\nMatch\n"},
      {"a?", "SPLIT 1, 2\nRANGE 61-61\nMatch\n"},
      {"a{2,3}", "RANGE 61-61\nRANGE 61-61\nSPLIT 3, 4\nRANGE 61-61\nMatch\n"},
      {"a{0,2}", "SPLIT 1, 4\nRANGE 61-61\nSPLIT 3, 4\nRANGE 61-61\nMatch\n"},
      {"a{2}", "RANGE 61-61\nRANGE 61-61\nMatch\n"},
      {"a{0}", "Match\n"},
      {"(?:ab)*", "SPLIT 1, 4\nRANGE 61-61\nRANGE 62-62\nJUMP 0\nMatch\n"},
      // Copies of a sub-tree without instructions add nothing.
      {"(?:){5}", "Match\n"},
      {"(?:){0,2}", "SPLIT 1, 2\nSPLIT 2, 2\nMatch\n"},
      {"(?:){2,}", "SPLIT 1, 2\nJUMP 0\nMatch\n"},
  };
  for (const Case& c : cases) {
    // Names the pattern in a failure, as all rows share the same expectation lines.
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(program(c.pattern), c.program);
  }
}

// Range bounds print in upper-case hex without padding, so 0x0 to 0xF is 0-F.
TEST(CompilerTest, InstructionDebugForms) {
  EXPECT_EQ(Instruction::match().debug(), "Match");
  EXPECT_EQ(Instruction::jump(12).debug(), "JUMP 12");
  EXPECT_EQ(Instruction::split(1, 3).debug(), "SPLIT 1, 3");
  EXPECT_EQ(Instruction::range(0x61, 0x7A).debug(), "RANGE 61-7A");
  EXPECT_EQ(Instruction::range(0x0, 0xF).debug(), "RANGE 0-F");
}

// Where a pattern holds two refused operators, the outer node is entered first and siblings go
// from left to right, which decides the expected text.
TEST(CompilerTest, RefusesWhatTheAutomatonCannotDo) {
  const char* lazy = "Lazy reptition operators such as '+?' are not allowed.";
  const char* empty = "Empty match operators are not allowed (hopefully temporary).";
  const char* bytes = "Byte literals are not allowed.";
  struct Case {
    const char* pattern;
    const char* text;
  };
  const Case cases[] = {
      {"a+?", lazy},
      {"a*?", lazy},
      {"a??", lazy},
      {"a{2}?", lazy},
      {"a{2,5}?", lazy},
      {"(?U)a*", lazy},
      {"^a", empty},
      {"a$", empty},
      {"(?m)^a$", empty},
      {"\\Aa\\z", empty},
      {"\\ba", empty},
      {"a\\B", empty},
      {"(?-u:\\b)", empty},
      {"(?:a|^)", empty},
      {"(?-u:[a-z])", bytes},
      {"(?i-u:a)", bytes},
      {"(?-u:\\d)", bytes},
      // The first offending node in compilation order decides.
      {"a+?^", lazy},
      {"^a+?", empty},
      {"(?-u:[a])^", bytes},
      {"(?:^)+?", lazy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(program(c.pattern), c.text);
    EXPECT_THAT(Regex::create(c.pattern, TEN_MIB), IsErrWithText(c.text));
  }
  // A repetition of zero copies compiles nothing, so nothing inside it is
  // refused.
  EXPECT_EQ(program("(?:a+?|^|(?-u:[a])){0}b"), "RANGE 62-62\nMatch\n");
}

TEST(CompilerTest, EnforcesTheSizeLimit) {
  // Ten instructions take 240 bytes: within a limit of 240; the final Match
  // is not counted.
  EXPECT_THAT(Regex::create("abcdefghij", 240), IsOk());
  // Eleven instructions need 11 * 24 = 264 bytes.
  EXPECT_THAT(Regex::create("abcdefghijk", 240),
              IsErrWithText("Compiled regex exceeds size limit of 240 bytes"));
  // Nothing is emitted before the Match, and 0 bytes do not exceed a limit of 0.
  EXPECT_THAT(Regex::create("", 0), IsOk());
  EXPECT_THAT(Regex::create("a", 0), IsErrWithText("Compiled regex exceeds size limit of 0 bytes"));
  // Checked after every node: "a|b" needs 4 instructions.
  EXPECT_THAT(Regex::create("a|b", 96), IsOk());
  // Split, range, Jump and range take 4 * 24 = 96 bytes, one more than allowed.
  EXPECT_THAT(Regex::create("a|b", 95),
              IsErrWithText("Compiled regex exceeds size limit of 95 bytes"));
  // 10 MiB hold 436906 instructions: one more is too many.
  EXPECT_THAT(Regex::create("a{436906}", TEN_MIB),
              IsErrWithText("Compiled regex exceeds size limit of 1000 states"));
  // 436907 * 24 is 10485768, 8 bytes over. The count one lower takes 10485744 bytes and passes
  // this check, so its refusal above speaks of states instead.
  EXPECT_THAT(Regex::create("a{436907}", TEN_MIB),
              IsErrWithText("Compiled regex exceeds size limit of 10485760 bytes"));
}

TEST(CompilerTest, HugeCountsStayBounded) {
  // Copies that emit nothing are not repeated; every other copy grows the
  // program until the size limit stops it.
  EXPECT_EQ(program("(?:){4294967295}"), "Match\n");
  // The inner repetition stops after one empty copy, and the outer one then sees an unchanged
  // length and stops too.
  EXPECT_EQ(program("(?:(?:){4294967295}){4294967295}"), "Match\n");
  EXPECT_EQ(program("(?:(?:a{0}){1000}){1000}b"), "RANGE 62-62\nMatch\n");
  const char* too_large = "Compiled regex exceeds size limit of 10485760 bytes";
  EXPECT_EQ(program("a{4294967295}"), too_large);
  // Each optional copy adds a Split and a range, and the size is checked after each copy, so the
  // limit ends this long before the count does.
  EXPECT_EQ(program("a{0,4294967295}"), too_large);
  EXPECT_EQ(program("(?:){0,4294967295}"), too_large);
  // Each outer copy adds 65535 Splits even though the innermost group is empty. Six copies make
  // 393210 instructions, and the limit of 436906 is passed within the seventh.
  EXPECT_EQ(program("(?:(?:){0,65535}){65535}"), too_large);
  EXPECT_EQ(program("(?:a{1000}){1000}"), too_large);
}

// The groups emit nothing, so the program is that of a bare a, while the compiler's task stack
// grows to 251 entries: 250 captures and the literal.
TEST(CompilerTest, CompilesTheDeepestTreeTheParserAllows) {
  std::string pattern;
  for (int i = 0; i < 250; ++i) pattern += "(";
  pattern += "a";
  for (int i = 0; i < 250; ++i) pattern += ")";
  EXPECT_EQ(program(pattern), "RANGE 61-61\nMatch\n");
}

}  // namespace
}  // namespace kestrix_fst::regex
