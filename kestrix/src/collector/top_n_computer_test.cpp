/*
 * Checks the top-n buffer against a full sort, then its threshold and its memory use in detail.
 * The computer gathers up to twice n entries and, when an offer finds the buffer full, cuts it to
 * the best n and takes the best dropped score as its threshold. Offers below the threshold are
 * refused. Sorting waits until `into_sorted`, which consumes the computer, so a threshold has to
 * be read before that call.
 */
#include "kestrix/collector/top_n_computer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace kestrix::collector {
namespace top_n_computer_test {
namespace {

constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

// The expected result by brute force. NaNs are removed before the sort because they compare false
// with everything and would break the strict ordering `std::sort` requires.
std::vector<ComparableDoc<DocId>> reference_top(std::vector<ComparableDoc<DocId>> offers,
                                                uint64_t n) {
  std::erase_if(offers, [](const auto& hit) { return std::isnan(hit.score); });
  std::sort(offers.begin(), offers.end(), is_better_hit<DocId>);
  // Also covers n of 0, which empties the list, and MAX, which leaves it whole.
  if (offers.size() > n) offers.resize(n);
  return offers;
}

TEST(TopNComputerTest, KeepsTheSameHitsAsAFullSortWhateverTheTies) {
  const uint32_t seed = 20261216;
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  // 0.0 and -0.0 compare equal, so the doc decides between them; the infinities are ordinary
  // scores here, and NaN alone has to vanish.
  const Score specials[] = {INFINITY, -INFINITY, std::numeric_limits<Score>::quiet_NaN(),
                            0.0f,     -0.0f,     std::numeric_limits<Score>::lowest()};
  for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{10}, uint64_t{64},
                     uint64_t{1000}, MAX}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << "n " << n << " round " << round);
      // Few distinct scores, so most comparisons are ties broken by doc.
      std::uniform_int_distribution<int> score_of(0, round % 2 == 0 ? 4 : 1000);
      std::vector<ComparableDoc<DocId>> offers;
      const size_t count = std::uniform_int_distribution<size_t>(0, 3000)(rng);
      for (DocId doc = 0; doc < count; ++doc) {
        const int s = score_of(rng);
        // A draw of 0 picks a special value by doc; other draws become quarters, which a float
        // holds exactly, so ties are exact.
        const Score score = s == 0 ? specials[doc % 6] : static_cast<Score>(s) / 4.0f;
        offers.push_back({score, doc});
      }
      // Offered out of doc order, as a merge of segments may.
      std::shuffle(offers.begin(), offers.end(), rng);
      // The second argument is the number of offers to expect, which limits what is reserved up
      // front.
      TopNComputer<DocId> computer(n, offers.size());
      for (const auto& hit : offers) computer.offer(hit.score, hit.doc);
      EXPECT_EQ(std::move(computer).into_sorted(), reference_top(offers, n));
    }
  }
}

TEST(TopNComputerTest, TakesItsThresholdOnlyFromTruncation) {
  TopNComputer<DocId> computer(1);
  computer.offer(1.0f, 5);
  computer.offer(3.0f, 2);
  EXPECT_EQ(computer.threshold(), std::nullopt);  // two entries fit the buffer of 2
  computer.offer(3.0f, 9);                        // full: keeps (3, 2), drops (1, 5)
  // The threshold is the score of the dropped entry, not of the worst one kept.
  EXPECT_EQ(computer.threshold(), 1.0f);
  computer.offer(2.0f, 1);  // full: keeps (3, 2) over (3, 9), then takes (2, 1)
  // 2.0 was compared with the old threshold of 1.0 before the cut raised it to 3.0, so it enters
  // the buffer all the same.
  EXPECT_EQ(computer.threshold(), 3.0f);
  computer.offer(2.5f, 8);  // below the threshold: refused
  computer.offer(4.0f, 7);  // full: keeps (3, 2) over (2, 1)
  // The threshold can fall: the buffer held (3, 2) and (2, 1), and the best score dropped by this
  // latest cut is 2.0.
  EXPECT_EQ(computer.threshold(), 2.0f);
  EXPECT_EQ(std::move(computer).into_sorted(), (std::vector<ComparableDoc<DocId>>{{4.0f, 7}}));

  // A preset threshold works from the first offer on, without any truncation, and refuses strictly
  // lower scores only.
  TopNComputer<DocId> preset(2);
  preset.set_threshold(std::numeric_limits<Score>::lowest());
  preset.offer(-INFINITY, 1);
  preset.offer(std::numeric_limits<Score>::lowest(), 2);  // equal to the threshold: kept
  EXPECT_EQ(std::move(preset).into_sorted(),
            (std::vector<ComparableDoc<DocId>>{{std::numeric_limits<Score>::lowest(), 2}}));
}

TEST(TopNComputerTest, HugeLimitsReserveOnlyWhatCanBeOffered) {
  struct Case {
    uint64_t n;
    uint64_t max_offers;
    size_t reserved;
  };
  // The reservation is the least of 2n, the expected offers and 2^20 entries: 20 for n = 10 with
  // 1000 offers, 5 when just 5 are expected.
  const Case cases[] = {
      {10, 1000, 20},
      {10, 5, 5},
      {MAX, 100, 100},
      {MAX / 2 + 1, MAX, size_t{1} << 20},  // 2n wraps without saturation
      {MAX, MAX, size_t{1} << 20},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    TopNComputer<DocAddress> computer(c.n, c.max_offers);
    EXPECT_EQ(computer.buffer_capacity(), c.reserved);
    // 300 offers exceed some of the `max_offers` above; that number sizes the reservation and does
    // not cap what is accepted.
    for (uint32_t d = 0; d < 300; ++d) computer.offer(static_cast<Score>(d % 7), {d % 3, d});
    const auto hits = std::move(computer).into_sorted();
    EXPECT_EQ(hits.size(), std::min<uint64_t>(c.n, 300));
    if (!hits.empty()) {
      // The best score, 6, first occurs at d = 6, whose address {0, 6} precedes {1, 13}, {2, 20}
      // and {0, 27}.
      EXPECT_EQ(hits[0], (ComparableDoc<DocAddress>{6.0f, {0, 6}}));
    }
  }
}

}  // namespace
}  // namespace top_n_computer_test
}  // namespace kestrix::collector
