/*
 * Checks the raw tokenizer, which gives the whole text as one token, and the simple one, which
 * splits it into alphanumeric runs. Tables of cases pin down exact byte offsets, positions and the
 * treatment of invalid UTF-8. A further test follows the position count past the end of the text.
 * The last one compares the simple tokenizer with a separately written reference on random texts.
 */
#include "kestrix/tokenizer/simple_tokenizer.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <random>

#include "kestrix/tokenizer/raw_tokenizer.h"
#include "kestrix/tokenizer/tokens_testing.h"
#include "kx/debug.h"
#include "kx/testkit/seed.h"
#include "kx/utf8.h"

namespace kestrix::tokenizer {
namespace simple_tokenizer_test {
namespace {

using testutil::collect;
using testutil::token;

struct Case {
  std::string name;
  std::string text;
  std::vector<Token> tokens;
};

TEST(RawTokenizerTest, WholeTextIsOneToken) {
  // Even an empty text gives a token here, unlike with the simple tokenizer. Offsets count bytes:
  // "É" takes two, so the third text ends at 10.
  const Case cases[] = {
      {"empty", "", {token(0, 0, 0, "")}},
      {"two words", "Hello World", {token(0, 11, 0, "Hello World")}},
      {"keeps case and bytes", "ÉCOLE \t x", {token(0, 10, 0, "ÉCOLE \t x")}},
  };
  RawTokenizer tokenizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect(tokenizer, c.text), c.tokens);
  }
  // process gives the token once, then nothing.
  auto stream = tokenizer.token_stream("abc");
  // Counted over both process calls, so a total of 1 shows that the second found nothing.
  int calls = 0;
  stream.process([&](const Token& t) {
    EXPECT_EQ(t.text, "abc");
    ++calls;
  });
  stream.process([&](const Token&) { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(stream.advance());
}

TEST(SimpleTokenizerTest, SplitsOnEverythingButAlphanumerics) {
  // Offsets are in bytes: "ï" takes two, so "naïve" ends at 6 and "café" starts at 7. The literals
  // with invalid bytes are written in two pieces because a hex escape takes in all hex digits that
  // follow, and c, d and a are such digits.
  const Case cases[] = {
      {"punctuation", "Hello, World!", {token(0, 5, 0, "Hello"), token(7, 12, 1, "World")}},
      {"underscore", "foo_bar", {token(0, 3, 0, "foo"), token(4, 7, 1, "bar")}},
      {"letters and digits", "abc123", {token(0, 6, 0, "abc123")}},
      {"empty", "", {}},
      {"separators only", " ,.;!_-", {}},
      {"trailing separator", "a ", {token(0, 1, 0, "a")}},
      {"vulgar fraction, superscript, ordinal",
       "½ ² ª",
       {token(0, 2, 0, "½"), token(3, 5, 1, "²"), token(6, 8, 2, "ª")}},
      {"byte offsets", "naïve café", {token(0, 6, 0, "naïve"), token(7, 12, 1, "café")}},
      {"arabic-indic digits (Nd)", "x ١٢٣", {token(0, 1, 0, "x"), token(2, 8, 1, "١٢٣")}},
      {"roman numeral (Nl)", "Ⅻ.", {token(0, 3, 0, "Ⅻ")}},
      {"devanagari digits", "२०२४", {token(0, 12, 0, "२०२४")}},
      {"ideographs", "日本語 テキスト", {token(0, 9, 0, "日本語"), token(10, 22, 1, "テキスト")}},
      {"supplementary letter", "𐐀b", {token(0, 5, 0, "𐐀b")}},
      {"emoji separates", "a😀b", {token(0, 1, 0, "a"), token(5, 6, 1, "b")}},
      {"no-break space separates", "a\u00A0b", {token(0, 1, 0, "a"), token(3, 4, 1, "b")}},
      {"combining accent is no letter",
       "cafe\u0301s",
       {token(0, 4, 0, "cafe"), token(6, 7, 1, "s")}},
      {"below U+00AA and U+00B2", "\u00A9\u00B1", {}},
      {"invalid bytes separate",
       "ab\xFF"
       "cd\xC3",
       {token(0, 2, 0, "ab"), token(3, 5, 1, "cd")}},
      {"truncated sequence",
       "\xE6\x97"
       "a",
       {token(2, 3, 0, "a")}},
  };
  // Shared by all cases, so each new stream must start clean whatever the previous text left
  // behind.
  SimpleTokenizer tokenizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect(tokenizer, c.text), c.tokens);
  }
}

// Positions come from counting calls, not tokens, so the failing call moves the count from 1 to 2
// and also leaves the text empty.
TEST(SimpleTokenizerTest, CountsPositionsOnEveryAdvance) {
  SimpleTokenizer tokenizer;
  auto stream = tokenizer.token_stream("a b");
  ASSERT_TRUE(stream.advance());
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().position, 1u);
  EXPECT_FALSE(stream.advance());
  EXPECT_EQ(stream.token().position, 2u);  // the call that found nothing counted too
  EXPECT_EQ(stream.token().text, "");
  // A new stream starts again from the default token.
  EXPECT_EQ(collect(tokenizer, "z"), std::vector<Token>{token(0, 1, 0, "z")});
}

// A plain reference: decode every character, classify it with the character
// data directly, cut maximal runs.
std::vector<Token> reference_simple(std::string_view text) {
  std::vector<Token> tokens;
  uint64_t position = 0;
  size_t i = 0;
  // npos means that no run is open; any other value is the byte where the current run began.
  size_t start = std::string::npos;
  auto keeps = [](char32_t c) {
    // Setting bit 0x20 folds upper case onto lower case, so one range covers both. "@" and "["
    // become "`" and "{", just outside it.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
           type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
  };
  // The extra round at i == size has in_token false, which closes a run that reaches the end: "ab"
  // is pushed as 0 to 2 in that round.
  while (i <= text.size()) {
    char32_t c = 0;
    size_t len = 1;
    bool in_token = false;
    if (i < text.size()) {
      const size_t decoded = kx::decode_utf8(text, i, c);  // 0: an invalid byte
      // An invalid byte keeps the length of 1, so the loop moves on and the byte acts as a
      // separator.
      if (decoded != 0) len = decoded;
      in_token = decoded != 0 && keeps(c);
    }
    if (in_token && start == std::string::npos) start = i;
    if (!in_token && start != std::string::npos) {
      // The position rises only when a run is pushed, which matches the tokenizer's count because
      // each of its successful calls gives one run.
      tokens.push_back(token(start, i, position++, std::string(text.substr(start, i - start))));
      start = std::string::npos;
    }
    i += len;
  }
  return tokens;
}

// Random texts from a pool of characters of every class, and random bytes.
std::string random_text(std::mt19937_64& rng) {
  // Besides letters, digits and separators of one to four bytes, the pool holds a lone invalid
  // byte and cut-off sequences, so broken UTF-8 turns up next to valid characters.
  static const std::vector<std::string> pool = {
      "a",      "Z", "0", " ",      "_",      ",",    "\n",       "é", "ß",
      "ª",      "²", "½", "¡",      "\u00A0", "Σ",    "١",        "Ⅻ", "日",
      "\u0301", "😀", "𐐀", "\u2028", "\xFF",   "\xC3", "\xE6\x97", "İ", "K"};
  std::string text;
  // From 0 to 23 pieces, so empty texts occur as well.
  const size_t len = rng() % 24;
  for (size_t i = 0; i < len; ++i) text += pool[rng() % pool.size()];
  return text;
}

TEST(SimpleTokenizerTest, MatchesThePlainReference) {
  auto rng = kx::testkit::seeded_rng();
  SimpleTokenizer tokenizer;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(rng);
    // Shows the text if the assertion fails, which random input needs for the failing case to be
    // understood.
    SCOPED_TRACE(kx::debug(text));
    ASSERT_EQ(collect(tokenizer, text), reference_simple(text));
  }
}

}  // namespace
}  // namespace simple_tokenizer_test
}  // namespace kestrix::tokenizer
