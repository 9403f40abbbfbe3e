/*
 * Compares DividerU64 with the processor's own division, over fixed divisors around powers of two
 * and random ones of varied size.
 */
#include "kestrix_columnar/column_values/divider.h"

#include <gtest/gtest.h>

#include <random>

#include "kx/testkit/seed.h"

namespace kestrix_columnar::column_values {
namespace {

TEST(DividerTest, MatchesHardwareDivision) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::vector<uint64_t> divisors = {1,
                                    2,
                                    3,
                                    5,
                                    7,
                                    10,
                                    641,
                                    1ull << 32,
                                    (1ull << 32) + 1,
                                    (1ull << 63) - 1,
                                    1ull << 63,
                                    (1ull << 63) + 1,
                                    ~0ull};
  for (int i = 0; i < 2000; ++i) {
    // The width is 1 to 64, which keeps the shift within 0 to 63, where it is defined; a plain
    // random number would rarely give a small divisor.
    const unsigned bits = 1 + rng() % 64;
    const uint64_t d = rng() >> (64 - bits);
    if (d != 0) divisors.push_back(d);
  }
  for (uint64_t d : divisors) {
    const DividerU64 divider(d);
    // Results lie next to multiples of the divisor here, where a rounding error would show. For
    // large d the sums and products wrap modulo 2^64 and are still valid dividends.
    const uint64_t edges[] = {0, 1, d - 1, d, d + 1, ~0ull, ~0ull - 1, d * 2, d * 3 - 1};
    for (uint64_t n : edges) ASSERT_EQ(divider.divide(n), n / d) << n << " / " << d;
    for (int k = 0; k < 200; ++k) {
      const uint64_t n = rng() >> (rng() % 64);
      ASSERT_EQ(divider.divide(n), n / d) << n << " / " << d;
    }
  }
}

}  // namespace
}  // namespace kestrix_columnar::column_values
