#include "kestrix/query/bm25.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kestrix/fieldnorm/code.h"

namespace kestrix::query {
namespace {

TEST(Bm25WeightTest, IdfAtTheExtremes) {
  // Found in every document: small but positive; in none: large.
  EXPECT_FLOAT_EQ(idf(1000, 1000), std::log(1.0f + 0.5f / 1000.5f));
  EXPECT_GT(idf(1000, 1000), 0.0f);
  EXPECT_FLOAT_EQ(idf(0, 1000), std::log(1.0f + 1000.5f / 0.5f));
  EXPECT_EQ(Bm25Weight::for_one_term(10, 100, 3.0f).weight(), idf(10, 100) * 2.2f);
}

TEST(Bm25WeightTest, TableAndFactorInSinglePrecision) {
  const Bm25Weight w = Bm25Weight::for_one_term(3, 50, 12.5f);
  // Length 0: 0.25 x 1.2 = 0.3, so tf 1 gives 1 / 1.3.
  EXPECT_EQ(w.cache()[0], 0.25f * 1.2f);
  EXPECT_EQ(w.tf_factor(0, 1), 1.0f / (0.25f * 1.2f + 1.0f));
  for (int id = 0; id < 256; ++id) {
    const auto length = static_cast<float>(fieldnorm::FIELDNORM_ID_TO_LENGTH[id]);
    ASSERT_EQ(w.cache()[id], (0.25f + (0.75f * length) / 12.5f) * 1.2f) << id;
  }
  EXPECT_EQ(w.tf_factor(200, 0), 0.0f);
  EXPECT_EQ(w.score(40, 7), w.weight() * (7.0f / (w.cache()[40] + 7.0f)));
  EXPECT_LT(w.tf_factor(255, 1), w.tf_factor(1, 1));  // longer fields weigh less
}

TEST(Bm25WeightDeathTest, MoreDocumentsWithTheTermThanDocumentsStopsTheProgram) {
  EXPECT_DEATH((void)Bm25Weight::for_one_term(7, 5, 1.0f), "5 >= 7");
}

}  // namespace
}  // namespace kestrix::query
