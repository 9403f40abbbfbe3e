#include "kestrix/tokenizer/stemmer.h"

#include <gtest/gtest.h>

#include "kestrix/tokenizer/lower_caser.h"
#include "kestrix/tokenizer/simple_tokenizer.h"
#include "test_tokens_impl.h"

namespace kestrix::tokenizer {
namespace {

using testing::collect;
using testing::token;

TEST(StemmerTest, StemsAfterLowerCasingAndKeepsOffsets) {
  auto tokenizer = Stemmer(Language::English).wrap(LowerCaser().wrap(SimpleTokenizer()));
  EXPECT_EQ(collect(tokenizer, "Running dogs"),
            (std::vector<Token>{token(0, 7, 0, "run"), token(8, 12, 1, "dog")}));
  EXPECT_EQ(collect(tokenizer, "Jumping foxes"),
            (std::vector<Token>{token(0, 7, 0, "jump"), token(8, 13, 1, "fox")}));
}

TEST(StemmerTest, EnglishStems) {
  struct Case {
    std::string word;
    std::string stem;
  };
  const Case cases[] = {
      {"running", "run"},
      {"happiness", "happi"},
      {"generously", "generous"},
      {"consignment", "consign"},
      {"cats", "cat"},
      {"the", "the"},
      {"a", "a"},
      {"", ""},
      {"café", "café"},
      {"1984", "1984"},
  };
  SnowballStemmer stemmer(Language::English);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(stemmer.stem(c.word), c.stem);
  }
}

TEST(StemmerTest, EveryLanguageHasItsAlgorithm) {
  for (int value = 0; value < 18; ++value) {
    const auto language = static_cast<Language>(value);
    SCOPED_TRACE(std::string(algorithm_name(language)));
    SnowballStemmer stemmer(language);
    SnowballStemmer copy = stemmer;
    EXPECT_EQ(copy.language(), language);
    (void)copy.stem("word");
  }
  EXPECT_EQ(algorithm_name(Language::English), "english");
  EXPECT_EQ(SnowballStemmer(Language::French).stem("continuellement"), "continuel");
  EXPECT_EQ(SnowballStemmer(Language::German).stem("häuser"), "haus");
}

TEST(StemmerTest, CopiesStemIndependently) {
  auto original = Stemmer().wrap(SimpleTokenizer());
  auto copy = original;
  auto first = original.token_stream("jumping foxes");
  auto second = copy.token_stream("running dogs");
  ASSERT_TRUE(first.advance());
  ASSERT_TRUE(second.advance());
  EXPECT_EQ(first.token().text, "jump");
  EXPECT_EQ(second.token().text, "run");
  ASSERT_TRUE(first.advance());
  EXPECT_EQ(first.token().text, "fox");
}

}  // namespace
}  // namespace kestrix::tokenizer
