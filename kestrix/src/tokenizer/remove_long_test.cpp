/*
 * Checks that tokens of at least the limit's length in bytes are dropped, while the others keep
 * the offsets and positions of the inner tokenizer.
 */
#include "kestrix/tokenizer/remove_long.h"

#include <gtest/gtest.h>

#include "kestrix/tokenizer/simple_tokenizer.h"
#include "kestrix/tokenizer/tokens_testing.h"

namespace kestrix::tokenizer {
namespace {

using testutil::collect;
using testutil::token;

TEST(RemoveLongFilterTest, DropsTokensOfTheLimitOrLongerAndKeepsPositions) {
  auto tokenizer = RemoveLongFilter::limit(40).wrap(SimpleTokenizer());
  const std::string w39(39, 'a');
  const std::string w40(40, 'b');
  EXPECT_EQ(collect(tokenizer, w39), std::vector<Token>{token(0, 39, 0, w39)});
  EXPECT_EQ(collect(tokenizer, w40), std::vector<Token>{});
  // The dropped word fills bytes 4 to 44 and uses up position 1, so "three" starts at 45 with
  // position 2.
  EXPECT_EQ(collect(tokenizer, "one " + w40 + " three"),
            (std::vector<Token>{token(0, 3, 0, "one"), token(45, 50, 2, "three")}));
  // The limit counts bytes: 20 two-byte letters are 40 bytes.
  std::string accents;
  for (int i = 0; i < 20; ++i) accents += "é";
  EXPECT_EQ(collect(tokenizer, accents + " x"), std::vector<Token>{token(41, 42, 1, "x")});
  // Two long tokens in a row must both be skipped.
  EXPECT_EQ(collect(tokenizer, w40 + " " + w40), std::vector<Token>{});
}

}  // namespace
}  // namespace kestrix::tokenizer
