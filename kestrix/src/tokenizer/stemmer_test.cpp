/*
 * Checks the stemmer alone, behind the tokenizer chain, and against the Snowball library called
 * directly. Fixed examples pin known stems, while a randomized run exercises the cache through
 * both entry points. Copies are tested as well, since each must stem on its own.
 */
#include "kestrix/tokenizer/stemmer.h"

#include <gtest/gtest.h>
#include <libstemmer.h>

#include <random>

#include "kestrix/tokenizer/lower_caser.h"
#include "kestrix/tokenizer/simple_tokenizer.h"
#include "kestrix/tokenizer/tokens_testing.h"
#include "kx/testkit/seed.h"

namespace kestrix::tokenizer {
namespace {

using testutil::collect;
using testutil::token;

TEST(StemmerTest, StemsAfterLowerCasingAndKeepsOffsets) {
  auto tokenizer = Stemmer(Language::English).wrap(LowerCaser().wrap(SimpleTokenizer()));
  // The text shrinks to "run", but the offsets 0 to 7 still span "Running" in the input.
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
  // A stem need not be a word ("happi"), and the empty word, digits and non-ASCII letters must
  // come through unchanged.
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

// Constructing a stemmer panics when Snowball does not know the name, so the loop proves that each
// table entry is usable.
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
  // The temporary stemmer lives until the comparison is done, so the view into its memory is still
  // valid there.
  EXPECT_EQ(SnowballStemmer(Language::French).stem("continuellement"), "continuel");
  EXPECT_EQ(SnowballStemmer(Language::German).stem("häuser"), "haus");
}

// The cache in front of the Snowball stemmer must change nothing: compare
// with the library called directly, over words from a small alphabet (many
// near-identical words of every cached length and beyond, far more than the
// cache holds, each seen several times).
TEST(StemmerTest, CachedStemsMatchTheLibrary) {
  sb_stemmer* reference = sb_stemmer_new("english", "UTF_8");
  ASSERT_NE(reference, nullptr);
  auto rng = kx::testkit::seeded_rng();
  const std::string alphabet = "aeinsgyl";
  std::vector<std::string> words;
  for (int i = 0; i < 6000; ++i) {
    std::string word;
    // Lengths run from 0 to 19. Those from 17 up can never be cached, because the key covers at
    // most 16 bytes.
    const size_t len = rng() % 20;
    for (size_t k = 0; k < len; ++k) word += alphabet[rng() % alphabet.size()];
    words.push_back(word);
  }
  // Adds a word with a two-byte letter, which the ASCII alphabet above cannot produce.
  words.push_back("\xC3\xA9tudes");
  SnowballStemmer stemmer(Language::English);
  // 40000 draws from 6001 words visit each about 6 or 7 times on average, which mixes hits, misses
  // and evictions.
  for (int round = 0; round < 40000; ++round) {
    const std::string& word = words[rng() % words.size()];
    SCOPED_TRACE(word);
    const sb_symbol* expected = sb_stemmer_stem(
        reference, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    ASSERT_NE(expected, nullptr);
    const std::string stem(reinterpret_cast<const char*>(expected),
                           static_cast<size_t>(sb_stemmer_length(reference)));
    // Both entry points share one cache, so an entry filled by one is also read by the other.
    if (round % 2 == 0) {
      ASSERT_EQ(stemmer.stem(word), stem);
    } else {
      std::string in_place = word;
      stemmer.stem_in_place(in_place);
      ASSERT_EQ(in_place, stem);
    }
  }
  sb_stemmer_delete(reference);
}

TEST(StemmerTest, CopiesStemIndependently) {
  auto original = Stemmer().wrap(SimpleTokenizer());
  auto copy = original;
  auto first = original.token_stream("jumping foxes");
  auto second = copy.token_stream("running dogs");
  ASSERT_TRUE(first.advance());
  ASSERT_TRUE(second.advance());
  // Read only after the other stream has advanced: with a shared stemmer or token, "run" could
  // have replaced "jump".
  EXPECT_EQ(first.token().text, "jump");
  EXPECT_EQ(second.token().text, "run");
  ASSERT_TRUE(first.advance());
  EXPECT_EQ(first.token().text, "fox");
}

}  // namespace
}  // namespace kestrix::tokenizer
