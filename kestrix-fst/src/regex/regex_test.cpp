/*
 * Checks compiled regexes from several sides: fixed keys and error texts, a second engine, a
 * rebuild by the general path, and use as a filter over a transducer stream. Tests build a Regex
 * with Regex::create, walk keys through it and compare the verdict with one obtained another way.
 * The PCRE2 comparisons share expect_like_pcre2, which draws keys, puts valid UTF-8 to both
 * engines and expects our side to refuse the rest. Random patterns and keys come from a seeded
 * generator, and where random patterns may be skipped a final count makes sure that enough were
 * tested.
 */
#include "kestrix_fst/regex/regex.h"

// Has to stand before pcre2.h is included: it makes the generic pcre2_ names below stand for the
// library's 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrix_common/io.h"
#include "kestrix_fst/inner_map.h"
#include "kestrix_fst/raw/fst.h"
#include "kestrix_fst/regex/regex_testing.h"
#include "kestrix_fst/regex/syntax/parser.h"
#include "kx/debug.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/utf8.h"

namespace kestrix_fst::regex {
namespace regex_test {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

// 10 * 1024 * 1024 bytes, passed where the size of the program is not what is tested, so that the
// state limit is met first.
constexpr uint64_t TEN_MIB = 10485760;

// PCRE2 as the second opinion: UTF and Unicode properties on, anchored at
// both ends. It is asked about valid UTF-8 keys only.
class Pcre2 {
 public:
  // Gives nothing when PCRE2 refuses the pattern. The message is written just for callers that
  // pass a string for it; a test that expects refusals can leave it out.
  static std::optional<Pcre2> compile(std::string_view pattern, std::string* error = nullptr) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    // With LF as the newline, PCRE2's "." refuses "\n" but takes "\r", as ours does. Another
    // newline setting would make the two engines differ on such keys.
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    // The two anchoring options demand a match of the whole key: a|ab takes "ab" because the
    // engine must go on to the branch that reaches the end. The length is passed, so a pattern
    // need not end at a NUL byte.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED,
                                   &code, &offset, ctx);
    // The context is needed for the compilation alone, so it is freed here, ahead of both returns.
    pcre2_compile_context_free(ctx);
    if (re == nullptr) {
      if (error != nullptr) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(code, buf, sizeof buf);
        *error = reinterpret_cast<const char*>(buf);
      }
      return std::nullopt;
    }
    // Hands the compiled code over to the Pcre2 object, which frees it from here on.
    return Pcre2(re);
  }

  bool matches(std::string_view key) const {
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(key.data()), key.size(), 0,
                               0, data_.get(), nullptr);
    // A negative result other than "no match" is a failure of the engine itself, such as an
    // exhausted match limit. It must fail the test, or it would pass for a refused key.
    EXPECT_TRUE(rc >= 0 || rc == PCRE2_ERROR_NOMATCH) << "pcre2_match failed: " << rc;
    return rc >= 0;
  }

 private:
  explicit Pcre2(pcre2_code* code)
      : code_(code, pcre2_code_free),
        data_(pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free) {}
  // Shared pointers with PCRE2's own free functions let the class be copied. Copies share one
  // match block, which each call of matches() overwrites even though the method is const.
  std::shared_ptr<pcre2_code> code_;
  std::shared_ptr<pcre2_match_data> data_;
};

// Whether every character of the key was already assigned in the Unicode
// version of PCRE2's tables (ICU's may be newer).
bool known_to_pcre2(std::string_view key) {
  // Worked out on the first call and kept. UVersionInfo is a plain array, which a lambda cannot
  // return, so its fields are copied into a std::array.
  static const std::array<uint8_t, U_MAX_VERSION_LENGTH> pcre2_version = [] {
    char text[32] = {};
    pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, text);
    UVersionInfo v;
    u_versionFromString(v, text);
    std::array<uint8_t, U_MAX_VERSION_LENGTH> out{};
    std::copy(v, v + U_MAX_VERSION_LENGTH, out.begin());
    return out;
  }();
  const char* text = key.data();
  for (size_t i = 0; i < key.size();) {
    UChar32 c = 0;
    // Moves i past one whole character. The key must be valid UTF-8, which expect_like_pcre2
    // checks before it calls; for ill-formed bytes c would be negative.
    U8_NEXT(text, i, key.size(), c);
    UVersionInfo age;
    // A code point that ICU does not know as assigned gets the age 0.0.0.0. That is not newer than
    // PCRE2's tables, so such a key is still compared.
    u_charAge(c, age);
    // Compares the version fields from the left: with tables of 15.0, a character of age 15.1 has
    // an equal first field and a greater second one, so it counts as unknown.
    if (std::lexicographical_compare(pcre2_version.begin(), pcre2_version.end(), age,
                                     age + U_MAX_VERSION_LENGTH)) {
      return false;
    }
  }
  return true;
}

// Our pattern accepts exactly the valid UTF-8 keys that PCRE2's pattern
// (usually the same text) accepts, on sampled and random keys and the given
// extra keys, and never a key that is not UTF-8: literals are UTF-8 and
// classes match complete encodings only.
void expect_like_pcre2(std::string_view ours, std::string_view theirs, std::mt19937_64& rng,
                       const std::vector<std::string>& extra = {}) {
  SCOPED_TRACE(std::string(ours));
  kx::Result<Regex, Error> regex = Regex::create(ours, TEN_MIB);
  // A failed ASSERT leaves this function but not the test that called it, so the caller goes on
  // with its next pattern.
  ASSERT_THAT(regex, IsOk());
  std::string error;
  std::optional<Pcre2> pcre2 = Pcre2::compile(theirs, &error);
  ASSERT_TRUE(pcre2.has_value()) << "PCRE2 refuses " << theirs << ": " << error;
  std::vector<std::string> keys = testutil::keys_for(ours, rng);
  keys.insert(keys.end(), extra.begin(), extra.end());
  for (const std::string& key : keys) {
    if (kx::is_valid_utf8(key)) {
      // PCRE2 would treat a newer character as unassigned, and classes such as \pL could then
      // differ because of the tables and not because of the matching.
      if (!known_to_pcre2(key)) continue;
      EXPECT_EQ(regex->matches(key), pcre2->matches(key)) << "key " << kx::quote(key);
    } else {
      // PCRE2 is not asked here: in UTF mode it reports ill-formed input as an error, which
      // Pcre2::matches would count as a test failure.
      EXPECT_FALSE(regex->matches(key)) << "key " << kx::quote(key);
    }
  }
}

TEST(RegexTest, AcceptsAKeyOnlyWhenTheWholeKeyMatches) {
  struct Case {
    const char* pattern;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
  };
  // Among the keys refused by "." are ill-formed encodings of different kinds: a lone lead byte
  // (C3), an overlong form (C0 80), a surrogate (ED A0 80) and a value past U+10FFFF (F4 90 80
  // 80). The last row ends with a key that has the right prefix but a "\n" after it, which ".*"
  // does not cross.
  const Case cases[] = {
      {"", {""}, {"a", " "}},
      {"abc", {"abc"}, {"abcd", "xabc", "ab", ""}},
      {"a|b", {"a", "b"}, {"", "ab", "c"}},
      {"[ab]", {"a", "b"}, {"", "ab", "c"}},
      {"a*", {"", "a", "aa", "aaaaaaaa"}, {"b", "ab", "ba"}},
      {"a{2,3}", {"aa", "aaa"}, {"", "a", "aaaa"}},
      {"[é]", {"\xC3\xA9"}, {"\xC3", "\xA9", "e", "\xC3\xA9\xC3\xA9"}},
      {".",
       {"a", "\r", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"},
       {"\n", "", "ab", "\xFF", "\xC0\x80", "\xED\xA0\x80", "\xC3", "\xF4\x90\x80\x80"}},
      {"(?s).", {"\n", "a"}, {""}},
      // The prefix query's form: an escaped prefix, then ".*".
      {"a\\.b\\*\\(\\)\\[\\]\\{\\}\\|\\^\\$\\#\\&\\-\\~\\\\\\+\\?.*",
       {"a.b*()[]{}|^$#&-~\\+?", "a.b*()[]{}|^$#&-~\\+?tail"},
       {"a.b*()[]{}|^$#&-~\\+", "a.b*()[]{}|^$#&-~\\+?\nx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    kx::Result<Regex, Error> r = Regex::create(c.pattern, TEN_MIB);
    ASSERT_THAT(r, IsOk());
    for (const std::string& key : c.accepted) EXPECT_TRUE(r->matches(key)) << kx::quote(key);
    for (const std::string& key : c.refused) EXPECT_FALSE(r->matches(key)) << kx::quote(key);
  }
}

TEST(RegexTest, ReportsEveryErrorWithItsText) {
  struct Case {
    std::string pattern;
    uint64_t size_limit;
    std::string text;
  };
  // The row of 1000 letters and ".*" is too long for the direct construction in Regex::create, so
  // its error comes from the general path.
  const Case cases[] = {
      {"a+?", TEN_MIB, "Lazy reptition operators such as '+?' are not allowed."},
      {"^a", TEN_MIB, "Empty match operators are not allowed (hopefully temporary)."},
      // Word boundaries are empty-match operators here.
      {"\\ba", TEN_MIB, "Empty match operators are not allowed (hopefully temporary)."},
      {"(?-u:[a-z])", TEN_MIB, "Byte literals are not allowed."},
      {"abcdefghijk", 240, "Compiled regex exceeds size limit of 240 bytes"},
      {"(a|b)*a(a|b){10}", TEN_MIB, "Compiled regex exceeds size limit of 1000 states"},
      {std::string(1000, 'a') + ".*", TEN_MIB, "Compiled regex exceeds size limit of 1000 states"},
      {"(a", TEN_MIB, "regex parse error at character 1: unclosed group"},
      {"a)", TEN_MIB, "regex parse error at character 2: unopened group: ')' without '('"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_THAT(Regex::create(c.pattern, c.size_limit), IsErrWithText(c.text));
  }
  // The same error counts differently in its two forms: the text above says character 1, while the
  // debug form says position 0.
  kx::Result<Regex, Error> r = Regex::create("(a", TEN_MIB);
  EXPECT_THAT(r, kx::testkit::IsErrWithDebug("SyntaxError(Error { message: \"unclosed group\", "
                                             "position: 0, at_end: false })"));
  // The payload is the limit that was passed in, not the size that was needed. The size is checked
  // while compiling, before any state is built.
  EXPECT_THAT(Regex::create("a{2}", 24), kx::testkit::IsErrWithDebug("ProgramTooLarge(24)"));
  EXPECT_THAT(Regex::create("a{1000}", TEN_MIB),
              kx::testkit::IsErrWithDebug("TooManyDfaStates(1000)"));
  EXPECT_THAT(Regex::create("a*?", TEN_MIB), kx::testkit::IsErrWithDebug("LazyRepetition"));
  EXPECT_THAT(Regex::create("$", TEN_MIB), kx::testkit::IsErrWithDebug("EmptyMatch"));
  EXPECT_THAT(Regex::create("(?-u:\\w)", TEN_MIB), kx::testkit::IsErrWithDebug("ByteClass"));
}

// A literal followed by ".*" is built directly; it must give what the
// general path (parse, compile, build) gives: the same program and states
// (the debug form), so the same keys, or the same error.
TEST(RegexTest, LiteralThenAnyEqualsTheGeneralPath) {
  using syntax::escape;
  // Repeats the steps of build_dfa in regex.cpp, which has internal linkage and cannot be called
  // from here. The two have to stay in step, or this test compares against the wrong reference.
  auto general = [](std::string_view pattern, uint64_t size_limit) -> kx::Result<Dfa, Error> {
    KX_TRY(const syntax::Hir hir, syntax::parse(pattern),
           [](syntax::Error e) { return Error::SyntaxError{std::move(e)}; });
    KX_TRY(std::vector<Instruction> insts, Compiler::compile(hir, size_limit));
    return DfaBuilder(std::move(insts)).build();
  };
  // Follows the DFA's own state lists from state 0, so it does not depend on the flattened table
  // that Regex builds in its constructor and that the view is checked on.
  auto walk = [](const Dfa& dfa, std::string_view key) {
    uint32_t s = 0;
    for (char c : key) {
      s = dfa.states()[s].next[static_cast<uint8_t>(c)];
      if (s == DfaState::NONE) return false;
    }
    return dfa.states()[s].is_match;
  };
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // Each tail is put both after and before the literal. After it, "" and "a" stay within ".*",
  // while "\n" and the ill-formed bytes must lead to a refusal.
  const std::vector<std::string> tails = {"",
                                          "a",
                                          "\n",
                                          "\xFF",
                                          "\xC3",
                                          "\xC3\xA9",
                                          "\xED\xA0\x80",
                                          "\xF4\x90\x80\x80",
                                          "x\ny",
                                          std::string(1, '\0')};
  // Requires the same outcome from both constructions: equal errors in both forms, or equal
  // programs and states and then equal verdicts on keys made from the literal. The literal is the
  // unescaped text, since the keys are built from it.
  auto expect_same = [&](const std::string& pattern, const std::string& literal,
                         uint64_t size_limit) {
    SCOPED_TRACE(kx::quote(pattern) + " limit " + std::to_string(size_limit));
    kx::Result<Regex, Error> ours = Regex::create(pattern, size_limit);
    kx::Result<Dfa, Error> theirs = general(pattern, size_limit);
    ASSERT_EQ(ours.is_ok(), theirs.is_ok());
    if (theirs.is_err()) {
      EXPECT_EQ(ours.error().to_string(), theirs.error().to_string());
      EXPECT_EQ(ours.error().debug(), theirs.error().debug());
      return;
    }
    ASSERT_EQ(ours->dfa().states().size(), theirs->states().size());
    ASSERT_EQ(ours->dfa().debug(), theirs->debug());
    // Stops partway along the literal's chain of states: "abcde" gives "ab". The cut counts bytes,
    // so it may fall inside a multi-byte character.
    std::vector<std::string> keys = {literal.substr(0, literal.size() / 2)};
    for (const std::string& tail : tails) {
      keys.push_back(literal + tail);
      keys.push_back(tail + literal);
    }
    // Even rounds put zero to five random bytes after the literal and odd rounds use the random
    // bytes alone, so both parts of the automaton get arbitrary input.
    for (int i = 0; i < 20; ++i) {
      std::string key = i % 2 == 0 ? literal : "";
      const size_t n = rng() % 6;
      for (size_t k = 0; k < n; ++k) key.push_back(static_cast<char>(rng() % 256));
      keys.push_back(std::move(key));
    }
    const Regex::View view = ours->view();
    for (const std::string& key : keys) {
      const bool expected = walk(*theirs, key);
      EXPECT_EQ(ours->matches(key), expected) << kx::quote(key);
      Regex::View::State s = view.start_state();
      // Steps through the whole key without stopping at a dead state. A key that has left the
      // language must therefore still end in a state that does not match.
      for (char c : key) s = view.step(s, static_cast<uint8_t>(c));
      EXPECT_EQ(view.is_match_state(s), expected) << kx::quote(key);
    }
  };

  // The longest literal that fits: STATE_LIMIT less the states of ".*".
  const size_t any_states = Regex::create(".*", TEN_MIB)->dfa().states().size();
  // The literal adds one state for each of its bytes. At this length the sum is exactly
  // STATE_LIMIT and the direct construction still applies; one byte more sends the pattern to the
  // general path. The list below has lengths on both sides of that border.
  const size_t longest = STATE_LIMIT - any_states;
  std::vector<std::string> literals = {
      "",
      "abcde",
      "héllo wörld",
      "日本語",
      std::string("\xF0\x9D\x84\x9E") + "x",
      "line\nfeed",
      "tab\tand space ",
      std::string("nul\0byte", 8),
      std::string(syntax::META_CHARACTERS),
      "a/b,c:d;e'f\"g@h!i%j=k<l>m`n",
      std::string(longest - 1, 'a'),
      std::string(longest, 'a'),
      std::string(longest + 1, 'a'),
      std::string(999, 'a'),
      std::string(1000, 'a'),
      std::string(longest / 2, 'a') + std::string(longest / 4, '\x7F')};
  // Tries each ASCII character but NUL as a literal of its own, so that every special one is met
  // alone, and escaped where needed. NUL is covered by the list above.
  for (int c = 1; c < 128; ++c) literals.emplace_back(1, static_cast<char>(c));
  // Random literals of ASCII (special characters among them), two-, three-
  // and four-byte characters.
  const std::vector<char32_t> pool = {
      U'a', U'Z', U'0', U' ', U'\n', U'.',  U'*',      U'\\',         U'-',         U'#',
      U'~', U'é', U'ß', U'ж', U'€',  U'日', U'\uFFFD', U'\U0001D11E', U'\U0010FFFF'};
  // Draws 0 to 11 characters for each literal, so an empty one can occur as well.
  for (int i = 0; i < 60; ++i) {
    std::string literal;
    const size_t n = rng() % 12;
    for (size_t k = 0; k < n; ++k) kx::append_utf8(pool[rng() % pool.size()], literal);
    literals.push_back(std::move(literal));
  }
  for (const std::string& literal : literals) {
    const std::string pattern = escape(literal) + ".*";
    expect_same(pattern, literal, TEN_MIB);
    // Around the size limit of the program: the literal's Ranges and the
    // instructions of ".*" before its Match.
    const uint64_t size =
        (literal.size() + Regex::create(".*", TEN_MIB)->dfa().insts().size() - 1) *
        INSTRUCTION_SIZE;
    // For "abcde" and a ".*" of k instructions the size is (5 + k - 1) * INSTRUCTION_SIZE. That
    // limit still allows the direct construction, because the comparison there includes equality;
    // one byte less must give the general path's answer.
    expect_same(pattern, literal, size);
    expect_same(pattern, literal, size - 1);
  }
  // Patterns near the form that are not a literal then ".*": the general
  // path decides, the same as without the shortcut.
  for (std::string_view pattern :
       {"a\\.*", "a.*b", ".*.*", "\\d.*", "(?i)ab.*", "a\\n.*", "a#.*", "a\\", "\\.*", ".+", "a.*?",
        "\xFF.*", "\xC3.*", "a\\\\.*", "a\\q.*", "[a].*", "a|b.*", "a{2}.*"}) {
    // The "a" merely supplies keys here. Backslashes decide some rows: in a\.* the dot is escaped
    // and the star repeats it, so the shortcut declines, while a\\.* is an escaped backslash
    // followed by a real ".*" and is read as a literal.
    expect_same(std::string(pattern), "a", TEN_MIB);
  }
  // The refusal past the state limit reads as the general path's.
  EXPECT_THAT(Regex::create(std::string(1000, 'a') + ".*", TEN_MIB),
              IsErrWithText("Compiled regex exceeds size limit of 1000 states"));
}

TEST(RegexTest, DebugFormListsPatternProgramAndStates) {
  kx::Result<Regex, Error> r = Regex::create("a|b", TEN_MIB);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->pattern(), "a|b");
  // Bytes are in hexadecimal and a star marks a matching state. After 'a' the program jumps from
  // 002 to 004, and after 'b' it falls through to 004. Both bytes thus lead to the same
  // instruction list [4], hence to one state and one merged range 61-62.
  EXPECT_EQ(r->debug(),
            "Regex(\"a|b\")\n"
            "000 SPLIT 1, 3\n"
            "001 RANGE 61-61\n"
            "002 JUMP 4\n"
            "003 RANGE 62-62\n"
            "004 Match\n"
            "------------\n"
            "000  [1, 3]\n"
            "     61-62 => 1\n"
            "001* [4]\n");
}

// Gives up as soon as the automaton reports that no match can follow. A dead state reached on the
// last byte is not seen by the loop; is_match_state has to answer false for it.
template <Automaton A>
bool walk(const A& a, std::string_view key) {
  typename A::State s = a.start_state();
  for (char c : key) {
    if (!a.can_still_match(s)) return false;
    s = a.step(s, static_cast<uint8_t>(c));
  }
  return a.is_match_state(s);
}

TEST(RegexTest, ServesAsAnAutomaton) {
  // The steps below trace ab+: the start and the state after 'a' are alive but do not match, 'b'
  // reaches a match, and 'x' ends all hope of one.
  kx::Result<Regex, Error> built = Regex::create("ab+", TEN_MIB);
  ASSERT_THAT(built, IsOk());
  const Regex& r = *built;
  Regex::State s = r.start_state();
  EXPECT_EQ(s, 0u);
  EXPECT_FALSE(r.is_match_state(s));
  EXPECT_TRUE(r.can_still_match(s));
  s = r.step(s, 'a');
  EXPECT_TRUE(r.can_still_match(s));
  EXPECT_FALSE(r.is_match_state(s));
  s = r.step(s, 'b');
  EXPECT_TRUE(r.is_match_state(s));
  // Leaving the language is final.
  s = r.step(s, 'x');
  // matches() returns false at the first DEAD it meets, which is right just because no byte leads
  // out of it. The step with 'b' below checks that.
  EXPECT_EQ(s, Regex::DEAD);
  EXPECT_FALSE(r.can_still_match(s));
  EXPECT_FALSE(r.is_match_state(s));
  EXPECT_EQ(r.step(s, 'b'), Regex::DEAD);

  // The handles share ownership of one copy of the regex. One reaches it by its concrete type and
  // the other through the DynAutomaton interface, and both must agree with matches().
  auto shared = std::make_shared<const Regex>(*built);
  const SharedAutomaton<Regex> by_handle(shared);
  const SharedAutomaton<DynAutomaton> by_interface(shared);
  for (std::string_view key : {"", "a", "ab", "abbb", "abx", "b"}) {
    SCOPED_TRACE(key);
    const bool expected = r.matches(key);
    EXPECT_EQ(walk(r, key), expected);
    EXPECT_EQ(walk(by_handle, key), expected);
    EXPECT_EQ(walk(by_interface, key), expected);
    // The view a transducer walk reads, with its own state numbers.
    EXPECT_EQ(walk(r.view(), key), expected);
    EXPECT_EQ(walk(automaton_view(by_handle), key), expected);
  }
  // "abb" is accepted by both sides of the intersection; "ab" matches ab+ but is not the string
  // "abb".
  EXPECT_TRUE(walk(Intersection(r, Str("abb")), "abb"));
  EXPECT_FALSE(walk(Intersection(r, Str("abb")), "ab"));
}

TEST(RegexTest, FiltersATransducerStream) {
  // A transducer stream through the automaton yields exactly the keys that
  // match, in order, and skips the subtrees where the automaton is dead.
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // The map keeps the keys sorted and unique. They are inserted into the builder in this order,
  // and the stream is expected to return them in it.
  std::map<std::string, uint64_t> entries;
  // A key drawn twice keeps its first value, because emplace leaves an existing entry alone. There
  // may thus be fewer than 3000 entries.
  for (uint64_t i = 0; i < 3000; ++i) entries.emplace(testutil::random_key(rng, 5), i);
  for (const char* word : {"", "a", "ab", "abc", "abcd", "b", "ba", "straße", "STRASSE"}) {
    entries.emplace(word, entries.size());
  }
  std::vector<uint8_t> bytes;
  auto builder = MapBuilder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(bytes));
  ASSERT_THAT(builder, IsOk());
  for (const auto& [key, value] : entries) ASSERT_THAT(builder->insert(key, value), IsOk());
  // Finishing consumes the builder, hence the move. It has to happen before the bytes are opened
  // as a transducer below.
  ASSERT_THAT(std::move(builder).value().finish(), IsOk());
  kx::Result<raw::Fst, kestrix_fst::Error> fst = raw::Fst::open(kestrix_common::SharedBytes(bytes));
  ASSERT_THAT(fst, IsOk());

  for (const char* pattern :
       {"", "a.*", "ab|ba", "[a-c]+", "(?i)strasse|straße", ".{2}", "\\pL*", "[^a]*é", "x"}) {
    SCOPED_TRACE(pattern);
    kx::Result<Regex, Error> regex = Regex::create(pattern, TEN_MIB);
    ASSERT_THAT(regex, IsOk());
    auto shared = std::make_shared<const Regex>(std::move(regex).value());
    std::vector<std::pair<std::string, uint64_t>> expected;
    // The expected result tests every entry one by one, without the transducer. Comparing whole
    // vectors then checks the values and the order along with the keys.
    for (const auto& [key, value] : entries) {
      if (shared->matches(key)) expected.emplace_back(key, value);
    }
    std::vector<std::pair<std::string, uint64_t>> streamed;
    auto stream = fst->search(SharedAutomaton<Regex>(shared)).into_stream();
    while (stream.advance()) {
      streamed.emplace_back(std::string(stream.key().begin(), stream.key().end()), stream.value());
    }
    EXPECT_EQ(streamed, expected);
  }
}

TEST(RegexTest, OffersALazySuffixOnlyWhereTextNeverPrunes) {
  struct Row {
    const char* pattern;
    std::string lazy_suffix;
  };
  // The suffix is counted in bytes: "é" gives two, and the ten letters of abcdefghij are cut to
  // their last eight. For (ing|ong) just the shared "ng" remains.
  const Row rows[] = {
      {".*tion", "tion"},  {"(?s).*ing", "ing"},         {".*(ing|ong)", "ng"}, {"(.*a|b.*)t", "t"},
      {".*é", "\xC3\xA9"}, {".*abcdefghij", "cdefghij"},  // the last LAZY_SUFFIX_MAX bytes
      {".*tion.*", ""},                                   // no common suffix
      {".*|x", ""},                                       // accepts the empty key
      {"[a-z]*tion", ""},                                 // prunes on digits
      {"abc.*tion", ""},                                  // prunes at the first byte
      {"\\pL+", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pattern);
    kx::Result<Regex, Error> regex = Regex::create(row.pattern, TEN_MIB);
    ASSERT_THAT(regex, IsOk());
    // An empty suffix has two causes: the Regex constructor does not compute one when the
    // automaton prunes on text, and common_suffix may find none.
    const std::span<const uint8_t> suffix = regex->lazy_suffix();
    EXPECT_EQ(std::string(suffix.begin(), suffix.end()), row.lazy_suffix);
  }
}

TEST(RegexTest, EveryMatchEndsWithTheCommonSuffix) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  size_t with_suffix = 0;
  for (int i = 0; i < 300; ++i) {
    // Half the patterns end with a literal, so that many have a suffix.
    std::string pattern = testutil::random_pattern(rng, 2, false);
    // The group keeps the literal attached to every branch. Without it, a|b followed by "c" would
    // be a|bc, which matches "a" with no "c" at the end.
    if (i % 2 == 0) pattern = "(?:" + pattern + ")" + testutil::random_key(rng, 3);
    kx::Result<Regex, Error> regex = Regex::create(pattern, TEN_MIB);
    // The appended key is not escaped and the pattern may need too many states, so a refusal is no
    // failure here.
    if (regex.is_err()) continue;
    // Calls common_suffix directly, because lazy_suffix() would leave out the patterns that prune
    // on text.
    const std::vector<uint8_t> suffix = common_suffix(regex->dfa(), Regex::LAZY_SUFFIX_MAX);
    with_suffix += suffix.empty() ? 0 : 1;
    const std::string text(suffix.begin(), suffix.end());
    for (const std::string& key : testutil::keys_for(pattern, rng)) {
      if (!regex->matches(key)) continue;
      EXPECT_TRUE(key.size() >= text.size() && key.ends_with(text))
          << pattern << " matches " << kx::quote(key) << " without " << kx::quote(text);
    }
  }
  // Guards against an empty success: with no suffix, the check above holds for any key.
  EXPECT_GT(with_suffix, 50u);
}

TEST(RegexTest, MatchesLikePcre2OnTheCommonSyntax) {
  // Patterns that mean the same in both syntaxes.
  const char* patterns[] = {
      "abc",
      "a|b|",
      "[ab]",
      "a*b+c?",
      "a{2,3}",
      "(a|ab)(c|bcd)",
      "(?:ab)*",
      "[é]",
      ".",
      "(?s).",
      "a.c",
      "[^a-z]",
      "[\\s\\S]",
      "\\d+",
      "\\D",
      "\\pL+",
      "\\PL",
      "\\p{Greek}+",
      "\\p{Lu}\\p{Ll}*",
      "\\p{sc:Greek}",
      "(?i)straße",
      "(?i)k",
      "(?i)[a-z]+",
      "(?i)σ",
      "(?i:A)b",
      "\\x{1F600}",
      "[\\x{80}-\\x{10FFFF}]",
      "\\t\\n",
      "[\\-\\]]",
      "(?<n>a)(?P<m>b)",
      "(?s:.{2})",
      "x*y+z?",
      "(a|b)*a(a|b){4}",
      "[α-ω]{2,}",
      "(?x) a b c  # spaced",
      "\\.\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|\\^\\$\\\\",
      "(?i)ǅ",
      "[^\\n]*",
      "\\s\\d\\S",
      "(?i)[^k]",
      "(?:(?:a|b)c){2}",
  };
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // One generator serves the whole list, so adding or moving a pattern changes the keys drawn for
  // those after it.
  for (const char* p : patterns) expect_like_pcre2(p, p, rng);
}

TEST(RegexTest, MatchesLikePcre2WhereOnlyTheSpellingDiffers) {
  // The same language written in PCRE2's syntax.
  struct Row {
    const char* ours;
    const char* pcre2;
    const char* difference;
  };
  // The class operators are written out by hand for PCRE2: a-c without b leaves [ac], and the
  // symmetric difference of a-c and b-d drops the shared b and c, leaving [ad].
  const Row rows[] = {
      {"\\u00E9\\u{E9}", "\\x{E9}\\x{E9}", "PCRE2 has no \\u escapes"},
      {"\\U0001F600\\U{1F600}", "\\x{1F600}\\x{1F600}", "PCRE2 has no \\U escapes"},
      {"[a-z&&[^aeiou]]", "[b-df-hj-np-tv-z]", "PCRE2 has no class intersection"},
      {"[a-c--b]", "[ac]", "PCRE2 has no class difference"},
      {"[a-c~~b-d]", "[ad]", "PCRE2 has no symmetric difference"},
      {"[a[0-9]]", "[a0-9]", "PCRE2 has no nested classes"},
      {"\\w+", "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]+",
       "\\w: Alphabetic, marks, Nd, Pc, Join_Control; PCRE2's is L, N and _"},
      {"\\s", "\\p{White_Space}", "\\s: White_Space; PCRE2's adds U+180E"},
      {"[[:alpha:]][[:^digit:]]", "[A-Za-z][^0-9]", "POSIX classes stay ASCII here"},
      {"(?x)[a b]", "[ab]", "x mode ignores white space inside classes too"},
      {"a**", "(?:a*)*", "a repeated repetition nests; PCRE2 refuses it"},
      {"a{2}{3}", "(?:a{2}){3}", "counted repetitions nest"},
      {"\\v", "\\x0B", "\\v is the vertical tab; PCRE2's is vertical white space"},
  };
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // Keys aimed at the rows, which random ones could miss: a combining mark, a superscript digit,
  // U+180E, the vertical tab, and six letters "a", the one length that a{2}{3} accepts.
  const std::vector<std::string> extra = {
      "a", "A",      "b",        "é", "É", "\xCC\x81", "\xC2\xB2", "\n", "\x0B", "\xE1\xA0\x8E",
      " ", "aaaaaa", "\xC7\x85", "ǅ"};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.difference);
    expect_like_pcre2(row.ours, row.pcre2, rng, extra);
  }
}

TEST(RegexTest, DiffersFromPcre2AsDocumented) {
  // Where the same text means something else: the key on which they part.
  // "error" means that side refuses the pattern.
  struct Row {
    const char* pattern;
    std::string key;
    const char* ours;
    const char* pcre2;
    const char* difference;
  };
  // Each key is picked to split the engines. For a*+a on "aa", our repetition can leave the last
  // letter to the final a, while the possessive one in PCRE2 keeps both and fails. For [a-c&&b] on
  // "&", ours is the class of b alone, while PCRE2 has "&" as a member.
  const Row rows[] = {
      {"a**", "aa", "match", "error", "a repeated repetition nests here"},
      {"a*+a", "aa", "match", "no match", "*+ is (a*)+ here, possessive in PCRE2"},
      {"a{,3}", "a{,3}", "error", "match", "PCRE2 reads a malformed count as literal text"},
      {"x{", "x{", "error", "match", "PCRE2 reads a lone { as a literal"},
      {"(?i)\\p{Lu}", "a", "match", "no match", "case folding applies to Unicode classes"},
      {"[[:alpha:]]", "é", "no match", "match", "POSIX classes stay ASCII here"},
      {"\\w", "\xCC\x81", "match", "no match", "combining marks are word characters here"},
      {"\\w", "\xC2\xB2", "no match", "match", "No digits (²) are not word characters here"},
      {"\\s", "\xE1\xA0\x8E", "no match", "match", "U+180E is not White_Space"},
      {"[a-c&&b]", "&", "no match", "match", "&& is intersection here"},
      {"(?x)[a b]", " ", "no match", "match", "x mode also applies inside classes here"},
      {"\\v", "\n", "no match", "match", "\\v is only the vertical tab here"},
      {"\\0", std::string(1, '\0'), "error", "match", "no octal escapes here"},
      {"\\Qa.b\\E", "a.b", "error", "match", "no \\Q..\\E quoting here"},
      {"\\h", " ", "error", "match", "no \\h here"},
      {"[^\\s\\S]", "a", "error", "no match", "a class that matches nothing is refused here"},
      // What the automaton refuses.
      {"^a$", "a", "error", "match", "anchors are refused"},
      {"\\ba\\b", "a", "error", "match", "word boundaries are refused"},
      {"a+?", "aa", "error", "match", "lazy repetitions are refused"},
      {"(?U)a*", "aa", "error", "match", "with U, * is lazy, hence refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.pattern) + ": " + row.difference);
    kx::Result<Regex, Error> ours = Regex::create(row.pattern, TEN_MIB);
    // No error string is passed, since a refusal by PCRE2 would be a result to compare here.
    std::optional<Pcre2> pcre2 = Pcre2::compile(row.pattern);
    // The match is passed as a callable so that it runs just for a pattern that compiled;
    // otherwise there is no regex to dereference.
    auto verdict = [&](bool compiled, auto&& matches) -> std::string {
      if (!compiled) return "error";
      return matches() ? "match" : "no match";
    };
    EXPECT_EQ(verdict(ours.is_ok(), [&] { return ours->matches(row.key); }), row.ours);
    EXPECT_EQ(verdict(pcre2.has_value(), [&] { return pcre2->matches(row.key); }), row.pcre2);
  }
}

TEST(RegexTest, MatchesLikePcre2OnRandomPatterns) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  size_t compared = 0;
  size_t too_many_states = 0;
  for (int i = 0; i < 150; ++i) {
    const std::string pattern = testutil::random_pattern(rng);
    kx::Result<Regex, Error> regex = Regex::create(pattern, TEN_MIB);
    // Too many states is the one refusal a random pattern may meet. Any other error stops the test
    // at the assertion below.
    if (regex.is_err() && regex.error().is<Error::TooManyDfaStates>()) {
      ++too_many_states;
      continue;
    }
    ASSERT_THAT(regex, IsOk()) << pattern;
    // The generator writes \w and \W as atoms only; PCRE2 spells ours so.
    std::string theirs = pattern;
    for (auto [from, to] :
         {std::pair{"\\w", "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"},
          std::pair{"\\W", "[^\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]"}}) {
      // Replaces each two-character escape in place and resumes behind the inserted class. Neither
      // class contains \w or \W, so the second pass does not touch what the first one wrote.
      for (size_t at = theirs.find(from); at != std::string::npos; at = theirs.find(from, at)) {
        theirs.replace(at, 2, to);
        at += std::string_view(to).size();
      }
    }
    expect_like_pcre2(pattern, theirs, rng);
    ++compared;
  }
  // More than half of the 150 patterns must really have been compared; the message tells how many
  // were skipped.
  EXPECT_GT(compared, 75u) << too_many_states << " patterns needed too many states";
}

}  // namespace
}  // namespace regex_test
}  // namespace kestrix_fst::regex
