/*
 * Runs a table of texts through the whitespace tokenizer and compares the complete tokens: text,
 * byte offsets and position. The cases fix which characters separate tokens, and that other
 * Unicode spaces, punctuation and long runs stay inside one.
 */
#include "kestrix/tokenizer/whitespace_tokenizer.h"

#include <gtest/gtest.h>

#include "kestrix/tokenizer/tokens_testing.h"

namespace kestrix::tokenizer {
namespace {

using testutil::collect;
using testutil::token;

TEST(WhitespaceTokenizerTest, SplitsOnTheFiveAsciiWhitespaceCharacters) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Token> tokens;
  };
  // Offsets count bytes, not characters: U+00A0 takes two, so that token ends at 4, and U+2028
  // takes three, so it ends at 5.
  const Case cases[] = {
      {"spaces around", " a  b ", {token(1, 2, 0, "a"), token(4, 5, 1, "b")}},
      {"keeps punctuation and case",
       "Hello, World!",
       {token(0, 6, 0, "Hello,"), token(7, 13, 1, "World!")}},
      {"tab, line feed, form feed, carriage return",
       "a\tb\nc\fd\re",
       {token(0, 1, 0, "a"), token(2, 3, 1, "b"), token(4, 5, 2, "c"), token(6, 7, 3, "d"),
        token(8, 9, 4, "e")}},
      {"vertical tab joins", "a\vb", {token(0, 3, 0, "a\vb")}},
      {"no-break space joins", "a\u00A0b", {token(0, 4, 0, "a\u00A0b")}},
      {"line separator joins", "x\u2028y", {token(0, 5, 0, "x\u2028y")}},
      {"multi-byte characters", "naïve café", {token(0, 6, 0, "naïve"), token(7, 12, 1, "café")}},
      {"empty", "", {}},
      {"whitespace only", " \t\n\f\r ", {}},
      {"no length limit", std::string(300, 'x'), {token(0, 300, 0, std::string(300, 'x'))}},
  };
  // Shared by the cases, so each new stream must start again at offset and position 0.
  WhitespaceTokenizer tokenizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collect(tokenizer, c.text), c.tokens);
  }
}

}  // namespace
}  // namespace kestrix::tokenizer
