/*
 * Checks the regex parser from the outside: pattern text goes in, and the tests compare the
 * resulting tree, the error message or the members of a character class with fixed expectations.
 * Trees are compared through their debug strings, so the tables depend on that notation as much as
 * on the parser. Failures are matched on message text together with its character position, which
 * makes the wording and the position part of the checked behaviour. The later tests cover limits
 * on nesting, recursion and class size, then the round trip through escaping, and finally Unicode
 * classes probed by sample code points. Tests share no state; each builds its own options and
 * results.
 */
#include "kestrix_fst/regex/syntax/parser.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kx/testkit/matchers.h"

namespace kestrix_fst::regex::syntax {
namespace {

using kx::testkit::IsErrWithText;

// The tree's debug form, or the error's text.
std::string parsed(std::string_view pattern, const ParserOptions& options = {}) {
  kx::Result<Hir, Error> r = parse(pattern, options);
  // A pattern that fails to parse yields the error text in place of a tree, so a failed comparison
  // shows the reason instead of stopping the run.
  return r.is_ok() ? r->debug() : r.error().to_string();
}

// Builds the deep and long patterns of the limit tests; a count of 0 gives the empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParserTest, BuildsTheSyntaxTree) {
  struct Case {
    const char* pattern;
    // In this notation rep{2,} has no upper bound, a ? after the braces marks a lazy repetition,
    // and capN carries the capture number, given in order of opening parentheses. uclass lists
    // code points and bclass lists bytes, as sorted inclusive ranges in hexadecimal. For example,
    // the dot gives 0-9 B-D7FF E000-10FFFF: everything except A, the line feed, and the surrogates
    // D800 to DFFF.
    const char* tree;
  };
  // The cases pin down choices that are easy to break. A ] directly after [ or [^ is a plain
  // member, and so is a - at either edge. [[:a]] is a nested class of : and a, because no :]
  // closes the name. In [a-c~~b-d] the operator keeps what is in exactly one side: b and c are in
  // both, which leaves 61 and 64. Under (?i) a letter turns into a class, while 1 has no case
  // variants and stays a literal.
  const Case cases[] = {
      {"", "empty"},
      {"abc", "lit(\"abc\")"},
      {"a|b", "alt(lit(\"a\"), lit(\"b\"))"},
      {"a|", "alt(lit(\"a\"), empty)"},
      {"ab*", "cat(lit(\"a\"), rep{0,}(lit(\"b\")))"},
      {"(ab)+", "rep{1,}(cap1(lit(\"ab\")))"},
      {"(?:ab)?c", "cat(rep{0,1}(lit(\"ab\")), lit(\"c\"))"},
      {"a{3}", "rep{3,3}(lit(\"a\"))"},
      {"a{2,}", "rep{2,}(lit(\"a\"))"},
      {"a{2,5}?", "rep{2,5}?(lit(\"a\"))"},
      {"a*?b+?c??", "cat(rep{0,}?(lit(\"a\")), rep{1,}?(lit(\"b\")), rep{0,1}?(lit(\"c\")))"},
      {"(?U)a*", "rep{0,}?(lit(\"a\"))"},
      {"(?U)a*?", "rep{0,}(lit(\"a\"))"},
      {"a**", "rep{0,}(rep{0,}(lit(\"a\")))"},
      {"(?P<x>a)(?<y>b)(c)", "cat(cap1<x>(lit(\"a\")), cap2<y>(lit(\"b\")), cap3(lit(\"c\")))"},
      {"((a)|b)", "cap1(alt(cap2(lit(\"a\")), lit(\"b\")))"},
      {"(?:)", "empty"},
      {"()", "cap1(empty)"},
      // Escapes.
      {"\\x41\\x{263A}\\u00e9\\u{E9}\\U0001F600\\U{1F600}", "lit(\"A☺éé😀😀\")"},
      {"\\n\\t\\a\\f\\r\\v", "lit(\"\\n\\t\\u{7}\\u{c}\\r\\u{b}\")"},
      {"\\.\\*\\\\\\-\\#\\ \\<", "lit(\".*\\\\-# <\")"},
      {"é日😀", "lit(\"é日😀\")"},
      // The dot and classes; surrogates never belong to a class.
      {".", "uclass(0-9 B-D7FF E000-10FFFF)"},
      {"(?s).", "uclass(0-D7FF E000-10FFFF)"},
      {"[a-c]", "uclass(61-63)"},
      {"[^a]", "uclass(0-60 62-D7FF E000-10FFFF)"},
      {"[]a]", "uclass(5D 61)"},
      {"[^]a]", "uclass(0-5C 5E-60 62-D7FF E000-10FFFF)"},
      {"[a-]", "uclass(2D 61)"},
      {"[-a]", "uclass(2D 61)"},
      {"[a[0-9]x]", "uclass(30-39 61 78)"},
      {"[a-z&&[^aeiou]]", "uclass(62-64 66-68 6A-6E 70-74 76-7A)"},
      {"[a-c--b]", "uclass(61 63)"},
      {"[a-c~~b-d]", "uclass(61 64)"},
      {"[a&b]", "uclass(26 61-62)"},
      {"[[:alpha:]_]", "uclass(41-5A 5F 61-7A)"},
      {"[[:^xdigit:]&&[:word:]]", "uclass(47-5A 5F 67-7A)"},
      {"[[:a]]", "uclass(3A 61)"},
      {"[\\x{D7FF}-\\x{E000}]", "uclass(D7FF E000)"},
      {"[\\[\\]\\-]", "uclass(2D 5B 5D)"},
      // Anchors and word boundaries.
      {"^a$", "cat(look(Start), lit(\"a\"), look(End))"},
      {"(?m)^$", "cat(look(StartLine), look(EndLine))"},
      {"\\A\\z\\b\\B", "cat(look(Start), look(End), look(WordUnicode), look(WordUnicodeNegate))"},
      {"(?-u:\\b\\B)", "cat(look(WordAscii), look(WordAsciiNegate))"},
      {"^*", "rep{0,}(look(Start))"},
      // Flags: case folding by simple case folding, scoped to the group.
      {"(?i)a", "uclass(41 61)"},
      {"(?i)k", "uclass(4B 6B 212A)"},
      {"(?i)ß", "uclass(DF 1E9E)"},
      {"(?i)σ", "uclass(3A3 3C2-3C3)"},
      {"(?i)1", "lit(\"1\")"},
      {"(?i)[a-c]", "uclass(41-43 61-63)"},
      {"(?i)[^k]", "uclass(0-4A 4C-6A 6C-2129 212B-D7FF E000-10FFFF)"},
      {"(?i:a)b", "cat(uclass(41 61), lit(\"b\"))"},
      {"a(?i)b", "cat(lit(\"a\"), uclass(42 62))"},
      {"(a(?i)b)c", "cat(cap1(cat(lit(\"a\"), uclass(42 62))), lit(\"c\"))"},
      {"(?i)a(?-i)a", "cat(uclass(41 61), lit(\"a\"))"},
      {"(?-u:a)", "lit(\"a\")"},
      {"(?-u:é)", "lit(\"é\")"},
      {"(?-u:[a-z])", "bclass(61-7A)"},
      {"(?-u:\\w)", "bclass(30-39 41-5A 5F 61-7A)"},
      {"(?i-u:a)", "bclass(41 61)"},
      {"(?i-u:k)", "bclass(4B 6B)"},
      {"(?x) a b # comment\n c", "lit(\"abc\")"},
      {"(?x)a\\ b\\#", "lit(\"a b#\")"},
      {"(?x)[a b] c {2, 3}", "cat(uclass(61-62), rep{2,3}(lit(\"c\")))"},
      {"(?x)[a - c]", "uclass(61-63)"},
      {"(?sm-i:.)", "uclass(0-D7FF E000-10FFFF)"},
  };
  for (const Case& c : cases) {
    // Adds the pattern to the failure message; without it a mismatch in the loop would point at
    // the same line for each entry.
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(parsed(c.pattern), c.tree);
  }
}

// Each option must act like the matching inline flag set before the first character, and inline
// flags can still change it later in the pattern.
TEST(ParserTest, OptionsSetTheStartingFlags) {
  ParserOptions options;
  options.case_insensitive = true;
  // The option folds the first a to 41 and 61, then (?-i) turns folding off, so the second a stays
  // a literal.
  EXPECT_EQ(parsed("a(?-i)a", options), "cat(uclass(41 61), lit(\"a\"))");
  // Options are reset before the next group, so that a flag from an earlier check cannot affect
  // the result of a later one.
  options = {};
  options.unicode = false;
  // With Unicode off the same brackets produce a byte class, bclass, instead of a code point
  // class.
  EXPECT_EQ(parsed("[a]", options), "bclass(61)");
  options = {};
  options.dot_matches_new_line = true;
  options.multi_line = true;
  EXPECT_EQ(parsed(".$", options), "cat(uclass(0-D7FF E000-10FFFF), look(EndLine))");
  options = {};
  options.swap_greed = true;
  options.ignore_whitespace = true;
  // Two options meet here: skipping the blank lets the star apply to a, and swapped greed makes
  // the plain star lazy, hence the ? after {0,}.
  EXPECT_EQ(parsed("a *", options), "rep{0,}?(lit(\"a\"))");
}

// Positions count characters from 1, not bytes: in "é(" the group is at character 2 although é
// takes two bytes in UTF-8. Unclosed constructs are reported where they open, so "a(b" gives 2,
// while a wrong character inside a construct is reported at itself, so "\x{1g}" gives 5 for the g.
TEST(ParserTest, ReportsErrorsWithTheirPosition) {
  struct Case {
    // An owning string, since some entries are concatenated at run time, such as the class name of
    // 100 x characters whose message keeps the first 40 and adds three dots.
    std::string pattern;
    std::string text;
  };
  // Neighbouring entries mark the edges of a rule. 4294967296 is one above the largest 32-bit
  // count and is refused. In "(?P<a>x)(?P<a>y)" the first group takes 8 characters and the second
  // name starts 4 after its parenthesis, so the duplicate is reported at 13. A class left without
  // members, such as [a&&b], is an error rather than an expression that never matches.
  const Case cases[] = {
      {"(", "regex parse error at character 1: unclosed group"},
      {"a(b", "regex parse error at character 2: unclosed group"},
      {"(?", "regex parse error at character 1: unclosed group"},
      {"é(", "regex parse error at character 2: unclosed group"},
      {"a)", "regex parse error at character 2: unopened group: ')' without '('"},
      {"*",
       "regex parse error at character 1: repetition operator without an expression to repeat"},
      {"a|*",
       "regex parse error at character 3: repetition operator without an expression to repeat"},
      {"(?i)*",
       "regex parse error at character 5: repetition operator without an expression to repeat"},
      {"{2}",
       "regex parse error at character 1: repetition operator without an expression to repeat"},
      {"a{2,1}",
       "regex parse error at character 2: invalid counted repetition {2,1}: the minimum exceeds "
       "the maximum"},
      {"a{", "regex parse error at character 2: unclosed counted repetition"},
      {"a{1,", "regex parse error at character 2: unclosed counted repetition"},
      {"a{x}",
       "regex parse error at character 3: a counted repetition expects a decimal number here"},
      {"a{,2}",
       "regex parse error at character 3: a counted repetition expects a decimal number here"},
      {"a{1x}", "regex parse error at character 4: a counted repetition expects '}' here"},
      {"a{4294967296}",
       "regex parse error at character 3: repetition count too large (the limit is 4294967295)"},
      {"[a", "regex parse error at character 1: unclosed character class"},
      {"[]", "regex parse error at character 1: unclosed character class"},
      {"x[a[b]", "regex parse error at character 2: unclosed character class"},
      {"[z-a]",
       "regex parse error at character 2: invalid class range z-a: the start is above the end"},
      {"[a-\\d]",
       "regex parse error at character 2: invalid class range: a class cannot end a range"},
      {"[a-[b]]",
       "regex parse error at character 2: invalid class range: a class cannot end a range"},
      {"[[:foo:]]", "regex parse error at character 2: unknown ASCII class [:foo:]"},
      {"[\\b]",
       "regex parse error at character 2: the assertion \\b is not allowed in a character class"},
      {"[^\\x00-\\x{10FFFF}]",
       "regex parse error at character 1: the character class matches no character"},
      {"[a&&b]", "regex parse error at character 1: the character class matches no character"},
      {"\\P{Any}", "regex parse error at character 1: the character class matches no character"},
      {"\\", "regex parse error at character 1: incomplete escape sequence"},
      {"a\\q", "regex parse error at character 2: unrecognized escape sequence \\q"},
      {"\\é", "regex parse error at character 1: unrecognized escape sequence \\é"},
      {"(a)\\1", "regex parse error at character 4: backreferences are not supported"},
      {"\\x{110000}", "regex parse error at character 1: 110000 is not a Unicode scalar value"},
      {"\\u{D800}", "regex parse error at character 1: D800 is not a Unicode scalar value"},
      {"\\xZ1",
       "regex parse error at character 1: \\x expects 2 hexadecimal digits or a braced value"},
      {"\\u12",
       "regex parse error at character 1: \\u expects 4 hexadecimal digits or a braced value"},
      {"\\x{}", "regex parse error at character 1: empty hexadecimal escape"},
      {"\\x{12", "regex parse error at character 1: unclosed hexadecimal escape: '}' is missing"},
      {"\\x{1g}", "regex parse error at character 5: invalid hexadecimal digit g"},
      {"\\x{123456789}",
       "regex parse error at character 1: a hexadecimal escape has at most 8 digits"},
      {"\\p{Foo}", "regex parse error at character 1: unknown Unicode class Foo"},
      {"\\p{sc=Foo}", "regex parse error at character 1: unknown Unicode class sc=Foo"},
      {"\\p{xx=Greek}", "regex parse error at character 1: unknown Unicode class xx=Greek"},
      {"\\p{Grëek}", "regex parse error at character 1: unknown Unicode class Grëek"},
      {"\\p{Greek", "regex parse error at character 1: unclosed Unicode class: '}' is missing"},
      {"\\p{" + std::string(100, 'x') + "}",
       "regex parse error at character 1: unknown Unicode class " + std::string(40, 'x') + "..."},
      {"\\p", "regex parse error at character 1: incomplete Unicode class"},
      {"(?-u:\\pL)",
       "regex parse error at character 6: Unicode classes \\p and \\P are not allowed with Unicode "
       "mode off"},
      {"(?-u:\\xFF)",
       "regex parse error at character 6: with Unicode mode off the escape of FF stands for a byte "
       "above \\x7F, which would match invalid UTF-8"},
      {"(?-u:.)",
       "regex parse error at character 6: with Unicode mode off this class matches bytes above "
       "\\x7F, which would match invalid UTF-8"},
      {"(?-u:[^a])",
       "regex parse error at character 6: with Unicode mode off this class matches bytes above "
       "\\x7F, which would match invalid UTF-8"},
      {"(?-u:\\W)",
       "regex parse error at character 6: with Unicode mode off this class matches bytes above "
       "\\x7F, which would match invalid UTF-8"},
      {"(?-u:[é])",
       "regex parse error at character 7: a non-ASCII character in a class with Unicode mode off"},
      {"(?z)", "regex parse error at character 3: unrecognized flag z"},
      {"(?ii)", "regex parse error at character 4: duplicate flag i"},
      {"(?i--s)", "regex parse error at character 5: repeated flag negation '-'"},
      {"(?i-)", "regex parse error at character 4: a flag negation '-' without a flag after it"},
      {"(?)", "regex parse error at character 1: empty flag group (?)"},
      {"(?=a)", "regex parse error at character 1: look-around assertions are not supported"},
      {"x(?<!a)", "regex parse error at character 2: look-around assertions are not supported"},
      {"(?P=x)", "regex parse error at character 1: backreferences are not supported"},
      {"(?P<>a)", "regex parse error at character 5: empty capture group name"},
      {"(?P<1a>a)",
       "regex parse error at character 5: invalid character in a capture group name: 1"},
      {"(?P<a>x)(?P<a>y)", "regex parse error at character 13: duplicate capture group name a"},
      {"(?P<a", "regex parse error at character 1: unclosed capture group name"},
      {"a\xFF", "regex parse error at character 2: the pattern is not valid UTF-8"},
      {std::string("\xC3", 1), "regex parse error at character 1: the pattern is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Calls the parser directly with default options, so each flag that matters to a case has to
    // be written in its pattern.
    EXPECT_THAT(parse(c.pattern), IsErrWithText(c.text));
  }
}

TEST(ParserTest, ErrorAtTheEndOfThePatternSaysSo) {
  // Errors name the offending character; only a position past the last one
  // is reported as the end.
  Error e{"unclosed group", 3, true};
  // The at_end flag decides the wording: position 3 is set but does not appear in the text.
  EXPECT_EQ(e.to_string(), "regex parse error at the end of the pattern: unclosed group");
  // The debug form keeps both the position and the flag, so no information is lost there.
  EXPECT_EQ(e.debug(), "Error { message: \"unclosed group\", position: 3, at_end: true }");
}

// Two limits share the number 250: how many groups are open at once, counted while reading, and
// how deep the finished tree is, where a literal leaf adds no level. A pattern can pass the first
// and fail the second.
TEST(ParserTest, EnforcesTheNestingLimit) {
  // 250 nested groups make a tree 250 levels deep: accepted; one more is not.
  EXPECT_THAT(parse(repeat("(", 250) + "a" + repeat(")", 250)), kx::testkit::IsOk());
  // The 251st parenthesis is itself character 251, so the refusal comes at that group, before its
  // contents are read.
  EXPECT_THAT(parse(repeat("(", 251) + "a" + repeat(")", 251)),
              IsErrWithText("regex parse error at character 251: more than 250 groups are "
                            "open at once"));
  // Groups that add no node still count while open.
  EXPECT_THAT(parse(repeat("(?:", 251)),
              IsErrWithText("regex parse error at character 751: more than 250 groups are "
                            "open at once"));
  // Repetitions nest too.
  EXPECT_THAT(parse("a" + repeat("*", 250)), kx::testkit::IsOk());
  // The a is character 1, so the 251st star is character 252, the first operator to push the tree
  // past the limit.
  EXPECT_THAT(parse("a" + repeat("*", 251)),
              IsErrWithText("regex parse error at character 252: the expression nests deeper "
                            "than the limit of 250"));
  // Each level of "(a|" adds a capture and an alternation.
  EXPECT_THAT(parse(repeat("(a|", 125) + repeat(")", 125)), kx::testkit::IsOk());
  // Only 126 groups are open, well under 250, but each adds two levels, which makes 252. The inner
  // 125 pairs use up exactly 250 levels, so the outermost group is the one that goes over, and the
  // error names character 1.
  EXPECT_THAT(parse(repeat("(a|", 126) + repeat(")", 126)),
              IsErrWithText("regex parse error at character 1: the expression nests deeper "
                            "than the limit of 250"));
  // Bracketed classes have their own nesting count with the same limit; here 250 of them are
  // accepted.
  EXPECT_THAT(parse(repeat("[", 250) + "a" + repeat("]", 250)), kx::testkit::IsOk());
  EXPECT_THAT(parse(repeat("[", 251) + "a" + repeat("]", 251)),
              IsErrWithText("regex parse error at character 251: character classes nest deeper "
                            "than the limit of 250"));
  ParserOptions options;
  options.nest_limit = 2;
  // Two captures make two levels and the literal inside adds none, so this just fits a limit of 2.
  EXPECT_THAT(parse("((a))", options), kx::testkit::IsOk());
  // Capture, repetition and capture make three levels. The inner two fit, and the outer group at
  // character 1 adds the third.
  EXPECT_THAT(parse("((a)*)", options),
              IsErrWithText("regex parse error at character 1: the expression nests deeper than "
                            "the limit of 2"));
  // The two stars alone use both levels. The concatenation with b adds a third, but it is complete
  // only once the pattern ends, so the error is reported at the end instead of at a character.
  EXPECT_THAT(parse("a**b", options),
              IsErrWithText("regex parse error at the end of the pattern: the expression nests "
                            "deeper than the limit of 2"));
}

TEST(ParserTest, DeepInputIsRefusedWithoutDeepRecursion) {
  // Far past the limit: refused at the first group over it, and nothing
  // recurses per character on the way.
  EXPECT_THAT(parse(repeat("(", 50000)),
              IsErrWithText("regex parse error at character 251: more than 250 groups are "
                            "open at once"));
  // The same bound must hold for nested brackets, which would otherwise recurse once for each of
  // the 50000.
  EXPECT_THAT(parse(repeat("[", 50000)),
              IsErrWithText("regex parse error at character 251: character classes nest deeper "
                            "than the limit of 250"));
  // Only failure is required here; the exact message for stacked repetitions is checked in the
  // nesting test.
  EXPECT_THAT(parse("a" + repeat("+", 50000)), kx::testkit::IsErr());
  // Long flat patterns are fine.
  EXPECT_THAT(parse(repeat("a|", 20000) + "a"), kx::testkit::IsOk());
  // Each group closes before the next one opens, so at most one is open at a time, and 20000
  // siblings do not count as nesting.
  EXPECT_THAT(parse(repeat("(a)", 20000)), kx::testkit::IsOk());
}

TEST(ParserTest, BoundsTheRangesHeldInClasses) {
  // \pL holds hundreds of ranges in three characters: the classes of one
  // pattern may hold 2^20 ranges in all, then the pattern is refused.
  kx::Result<Hir, Error> letter = parse("\\pL");
  // The lines below read the value, so the test has to stop here if parsing failed.
  ASSERT_TRUE(letter.is_ok());
  // The count is taken from the parser itself, so the test does not depend on the size of \pL in a
  // given Unicode version.
  const size_t ranges =
      std::get<ClassUnicode>(std::get<HirClass>(letter->kind()).cls).ranges().size();
  // Integer division gives the largest number of copies that stays within the bound. With 600
  // ranges, for example, 1048576 / 600 is 1747 copies holding 1048200 ranges, and one more would
  // make 1048800.
  const size_t fits = (size_t{1} << 20) / ranges;
  EXPECT_THAT(parse(repeat("\\pL", fits)), kx::testkit::IsOk());
  const std::string text = "the classes of the pattern hold more than 1048576 ranges in all";
  // Each \pL is three characters, so the first copy over the bound starts after 3 * fits
  // characters, at position 3 * fits + 1.
  EXPECT_THAT(
      parse(repeat("\\pL", fits + 1)),
      IsErrWithText(fmt::format("regex parse error at character {}: {}", 3 * fits + 1, text)));
  // Inside one bracket the copies would merge to the ranges of a single \pL, yet the pattern is
  // still refused: ranges are counted as they are added, not after merging. The opening bracket
  // moves the position on by one.
  EXPECT_THAT(
      parse("[" + repeat("\\pL", fits + 1) + "]"),
      IsErrWithText(fmt::format("regex parse error at character {}: {}", 3 * fits + 2, text)));
}

// Escaping a text and parsing the result must give back that text as one literal, whatever syntax
// characters it contains.
TEST(ParserTest, EscapedTextParsesAsItsLiteral) {
  EXPECT_EQ(escape("a.b*c"), "a\\.b\\*c");
  std::string every_ascii;
  // The counter is an int because a signed char could never reach 0x80 and the loop would not end.
  // It starts at 1, so the NUL character is not part of this check.
  for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  // The last text contains backslashes followed by letters, which must come back as plain
  // characters and not be read as escapes.
  for (const std::string& text : {every_ascii, std::string("é日😀 # x"), std::string("\\Q\\E")}) {
    SCOPED_TRACE(text);
    kx::Result<Hir, Error> r = parse(escape(text));
    ASSERT_TRUE(r.is_ok()) << r.error().to_string();
    // Comparing with a literal built directly from the text also catches a result split into
    // several nodes.
    EXPECT_EQ(r->debug(), Hir::literal(text).debug());
  }
}

// Needs a successful result whose root is a Unicode class; for another kind of node, or a byte
// class, std::get throws. The returned reference points into the tree held by r, so r has to
// outlive it.
const ClassUnicode& class_of(const kx::Result<Hir, Error>& r) {
  const auto& cls = std::get<HirClass>(r->kind());
  return std::get<ClassUnicode>(cls.cls);
}

TEST(ParserTest, UnicodeClassesComeFromTheCharacterDatabase) {
  struct Case {
    const char* pattern;
    std::vector<uint32_t> in;
    // Code points that must not match. The list may be empty, as for \p{Any}, which has no scalar
    // value outside it.
    std::vector<uint32_t> out;
  };
  // Samples sit near the borders of a class. B2, superscript two, is not a decimal digit and so
  // falls outside \d. 30FC separates the two script properties: it is missing from \p{Hira} but
  // present in \p{scx=Hira}. With (?i)\W the Kelvin sign 212A stays out, because it folds to k, a
  // word character.
  const Case cases[] = {
      {"\\d", {'0', '9', 0x663, 0xFF10}, {'a', 0xB2}},
      {"\\D", {'a', 0xB2}, {'0', 0x663}},
      {"\\s", {' ', '\t', '\n', 0x0B, 0x85, 0xA0, 0x2003, 0x3000}, {'a', 0x200B}},
      {"\\S", {'a'}, {' ', 0xA0}},
      {"\\w", {'a', 'Z', '_', '5', 0xE9, 0x663, 0x301, 0x200D, 0x4E2D}, {'-', ' ', 0x2028}},
      {"\\W", {'-', ' '}, {'a', 0x301}},
      {"\\pL", {'a', 0x3B1, 0x4E2D}, {'1', '_'}},
      {"\\p{L}", {'a'}, {'1'}},
      {"\\p{Letter}", {'a'}, {'1'}},
      {"\\PL", {'1'}, {'a'}},
      {"\\p{Lu}", {'A', 0x391}, {'a'}},
      {"\\p{gc=Lu}", {'A'}, {'a'}},
      {"\\p{General_Category:Uppercase_Letter}", {'A'}, {'a'}},
      {"\\p{^Lu}", {'a'}, {'A'}},
      {"\\P{^Lu}", {'A'}, {'a'}},
      {"\\p{gc!=Lu}", {'a'}, {'A'}},
      {"\\p{Greek}", {0x3B1, 0x391}, {'a', 0x30FC}},
      {"\\p{sc=Greek}", {0x3B1}, {'a'}},
      {"\\p{Script=Latin}", {'a', 0xE9}, {0x3B1}},
      {"\\p{Hira}", {0x3042}, {0x30FC}},
      {"\\p{scx=Hira}", {0x3042, 0x30FC}, {'a'}},
      {"\\p{Alphabetic}", {'a', 0x4E2D}, {'1'}},
      {"\\p{White_Space}", {' ', 0x85}, {'a'}},
      {"\\p{Any}", {0, 0x10FFFF}, {}},
      {"\\p{ASCII}", {0, 0x7F}, {0x80}},
      {"\\p{Assigned}", {'a'}, {0x378}},
      {"\\p{greek}", {0x3B1}, {'a'}},
      {"(?i)\\p{Lu}", {'A', 'a'}, {'1'}},
      {"(?i)[k]", {'k', 'K', 0x212A}, {'j'}},
      {"(?i)s", {'s', 'S', 0x17F}, {'t'}},
      {"(?i)\\W", {'-'}, {'k', 0x212A}},
      {"[\\d\\s]", {'0', ' '}, {'a'}},
      {"[^\\d]", {'a'}, {'0'}},
      {"[\\p{Greek}&&\\p{Lu}]", {0x391}, {0x3B1, 'A'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    kx::Result<Hir, Error> r = parse(c.pattern);
    // Stops the whole test at the first pattern that does not parse, since class_of cannot work on
    // an error; later entries are then not run.
    ASSERT_TRUE(r.is_ok()) << r.error().to_string();
    const ClassUnicode& cls = class_of(r);
    // Failures print the code point in hexadecimal, the way the table writes most of them.
    for (uint32_t ch : c.in) EXPECT_TRUE(cls.set().contains(ch)) << std::hex << ch;
    for (uint32_t ch : c.out) EXPECT_FALSE(cls.set().contains(ch)) << std::hex << ch;
    // Checked for each pattern, including negated ones such as \D and the full \p{Any}: taking a
    // complement must not bring surrogates into a class.
    EXPECT_FALSE(cls.set().contains(0xD800));
  }
}

}  // namespace
}  // namespace kestrix_fst::regex::syntax
