/*
 * Checks that a facet path gives the root and then each longer prefix, with position and offsets
 * left at 0, and that a finished stream keeps returning null.
 */
#include "kestrix/tokenizer/facet_tokenizer.h"

#include <gtest/gtest.h>

#include "kestrix/tokenizer/tokens_testing.h"

namespace kestrix::tokenizer {
namespace {

using testutil::collect;
using testutil::texts;

TEST(FacetTokenizerTest, YieldsTheRootThenEveryAncestorThenThePath) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string encoded;
    std::vector<std::string> tokens;
  };
  // The s suffix keeps the NUL bytes; a plain literal would end the string at the first one.
  const Case cases[] = {
      {"root", "", {""}},
      {"one segment", "a", {"", "a"}},
      {"three segments", "a\0b\0c"s, {"", "a", "a\0b"s, "a\0b\0c"s}},
      {"long segments", "top\0middle\0leaf"s, {"", "top", "top\0middle"s, "top\0middle\0leaf"s}},
      {"empty last segment", "a\0"s, {"", "a", "a\0"s}},
      {"empty first segment", "\0a"s, {"", "\0a"s}},
  };
  // One tokenizer serves all cases, so text left over from an earlier stream would show up in the
  // next root token.
  FacetTokenizer tokenizer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Token> tokens = collect(tokenizer, c.encoded);
    EXPECT_EQ(texts(tokens), c.tokens);
    for (const Token& token : tokens) {
      EXPECT_EQ(token.position, 0u);
      EXPECT_EQ(token.offset_from, 0u);
      EXPECT_EQ(token.offset_to, 0u);
      EXPECT_EQ(token.position_length, 1u);
    }
  }
  auto stream = tokenizer.token_stream("a");
  EXPECT_NE(stream.next(), nullptr);
  EXPECT_NE(stream.next(), nullptr);
  EXPECT_EQ(stream.next(), nullptr);
  EXPECT_EQ(stream.next(), nullptr);
}

}  // namespace
}  // namespace kestrix::tokenizer
