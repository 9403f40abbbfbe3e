/*
 * Checks that the mappings of int64_t and double to uint64_t can be reversed and keep the order,
 * by walking lists in increasing order and comparing each form with the one before it.
 */
#include "kestrix_common/order_preserving.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kestrix_common {
namespace {

TEST(OrderPreservingTest, SignedFormsSortLikeTheValues) {
  const std::vector<int64_t> values = {std::numeric_limits<int64_t>::min(), -2, -1, 0, 1,
                                       std::numeric_limits<int64_t>::max()};
  // -1 is all ones, and flipping its top bit gives this form; 0 gets the top bit alone, so the two
  // forms are neighbours.
  EXPECT_EQ(i64_to_u64(-1), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(i64_to_u64(0), 0x8000000000000000ull);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    EXPECT_EQ(u64_to_i64(i64_to_u64(values[i])), values[i]);
    if (i > 0) {
      EXPECT_LT(i64_to_u64(values[i - 1]), i64_to_u64(values[i]));
    }
  }
}

TEST(OrderPreservingTest, FloatFormsSortLikeTheValuesWithNegativeZeroFirst) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Keep this list in increasing order. The NaN goes last because its form is expected above that
  // of infinity.
  const std::vector<double> values = {-inf,
                                      -std::numeric_limits<double>::max(),
                                      -1.0,
                                      -std::numeric_limits<double>::denorm_min(),
                                      -0.0,
                                      0.0,
                                      std::numeric_limits<double>::denorm_min(),
                                      1.0,
                                      std::numeric_limits<double>::max(),
                                      inf,
                                      std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(f64_to_u64(0.0), 0x8000000000000000ull);
  // -0.0 has only its sign bit set; with every bit inverted it lands one below the form of 0.0.
  EXPECT_EQ(f64_to_u64(-0.0), 0x7FFFFFFFFFFFFFFFull);
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    const double back = u64_to_f64(f64_to_u64(values[i]));
    // Bits are compared because == takes -0.0 for 0.0 and fails for a NaN.
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(values[i]));
    if (i > 0) {
      EXPECT_LT(f64_to_u64(values[i - 1]), f64_to_u64(values[i]));
    }
  }
}

}  // namespace
}  // namespace kestrix_common
