/*
 * Tests the mappings between column types and the unsigned integers that columns store, whose
 * order must follow the order of the typed values. Worked bit patterns and random round trips
 * check the mappings alone. RecordingColumn then stands under a MonotonicMappingColumn and keeps
 * the range it was asked for, which shows how typed bounds are converted before the search reaches
 * the inner column. The last test covers conversions between numeric types, where values that do
 * not fit are clamped.
 */
#include "kestrix_columnar/column_values/monotonic_mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>

#include "kx/testkit/seed.h"

namespace kestrix_columnar::column_values {
namespace {

using kestrix_common::DateTime;
using ::testing::ElementsAre;

// Internal values from a vector; records the last value range it was asked.
class RecordingColumn final : public ColumnValuesImpl<RecordingColumn, uint64_t> {
 public:
  explicit RecordingColumn(std::vector<uint64_t> values) : values_(std::move(values)) {}
  uint64_t get_val(RowId row) const final { return values_[row]; }
  void get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                   std::vector<RowId>& hits) const final {
    // Stored before the scan so a test can see the converted bounds apart from the rows they
    // match.
    asked = range;
    scan_row_ids_for_value_range<uint64_t>([this](RowId r) { return get_val(r); }, num_vals(),
                                           range, rows, hits);
  }
  // Takes the first value as the minimum and the last as the maximum without scanning, so a test
  // that reads the bounds must pass ascending values. An empty column reports 0 for both.
  uint64_t min_value() const final { return values_.empty() ? 0 : values_.front(); }
  uint64_t max_value() const final { return values_.empty() ? 0 : values_.back(); }
  uint32_t num_vals() const final { return static_cast<uint32_t>(values_.size()); }
  // Mutable because the search is a const method, and public so that tests can read it through
  // inner().
  mutable ValueRange<uint64_t> asked{0, 0};

 private:
  std::vector<uint64_t> values_;
};

template <class V>
using Typed = MonotonicMappingColumn<RecordingColumn, FromInternal<V>>;

template <class V>
uint64_t internal(V v) {
  return StrictlyMonotonicMappingToInternal<V>::to_output(v);
}

TEST(MonotonicMappingTest, WorkedInternalValues) {
  // Signed integers have their top bit flipped, which moves the smallest one to 0 and puts 0 at
  // 2^63.
  EXPECT_EQ(internal<int64_t>(std::numeric_limits<int64_t>::min()), 0u);
  EXPECT_EQ(internal<int64_t>(-1), 0x7FFF'FFFF'FFFF'FFFFu);
  EXPECT_EQ(internal<int64_t>(0), 0x8000'0000'0000'0000u);
  EXPECT_EQ(internal<int64_t>(1), 0x8000'0000'0000'0001u);
  EXPECT_EQ(internal<int64_t>(std::numeric_limits<int64_t>::max()), ~uint64_t{0});

  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint64_t bits;
    uint64_t internal;
  };
  // A double with a clear sign bit gets its top bit set, and one with the sign bit set has all its
  // bits inverted. Negative numbers then sort below positive ones, and larger magnitudes come
  // first among them: -1.0 is 0xBFF0..., which inverts to 0x400F....
  const Case floats[] = {
      {0, 0x8000'0000'0000'0000u},                       // +0.0
      {0x8000'0000'0000'0000u, 0x7FFF'FFFF'FFFF'FFFFu},  // -0.0
      {0x3FF0'0000'0000'0000u, 0xBFF0'0000'0000'0000u},  // 1.0
      {0xBFF0'0000'0000'0000u, 0x400F'FFFF'FFFF'FFFFu},  // -1.0
      {std::bit_cast<uint64_t>(inf), 0xFFF0'0000'0000'0000u},
      {std::bit_cast<uint64_t>(-inf), 0x000F'FFFF'FFFF'FFFFu},
      {0x7FF8'0000'0000'0000u, 0xFFF8'0000'0000'0000u},  // NaN above +inf
      {0xFFF8'0000'0000'0000u, 0x0007'FFFF'FFFF'FFFFu},  // NaN below -inf
  };
  for (const Case& c : floats) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(internal<double>(std::bit_cast<double>(c.bits)), c.internal);
    EXPECT_EQ(std::bit_cast<uint64_t>(FromInternal<double>::to_output(c.internal)), c.bits);
  }

  EXPECT_EQ(internal<bool>(false), 0u);
  EXPECT_EQ(internal<bool>(true), 1u);
  // Reading back accepts any internal value: a nonzero one is true for bool, and uint32_t below
  // keeps the low 32 bits.
  EXPECT_TRUE(FromInternal<bool>::to_output(2));
  EXPECT_EQ(FromInternal<uint32_t>::to_output(0x1'0000'0005u), 5u);
  EXPECT_EQ(internal<DateTime>(DateTime::from_timestamp_nanos(-1)), 0x7FFF'FFFF'FFFF'FFFFu);
  EXPECT_EQ(FromInternal<DateTime>::to_output(0x8000'0000'0000'0007u).into_timestamp_nanos(), 7);

  IpAddr loopback{};
  loopback[15] = 1;
  EXPECT_TRUE(StrictlyMonotonicMappingToInternal<IpAddr>::to_output(loopback) == 1);
  IpAddr all_ones;
  all_ones.fill(0xFF);
  EXPECT_TRUE(StrictlyMonotonicMappingToInternal<IpAddr>::to_output(all_ones) == ~u128{0});
  EXPECT_EQ(FromInternal<IpAddr>::to_output(1), loopback);
}

TEST(MonotonicMappingTest, EveryDoubleRoundTripsAndSortsLikeItsInternalForm) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::vector<uint64_t> bits;
  for (int i = 0; i < 20000; ++i) bits.push_back(rng());
  // Random patterns seldom hit these, so NaNs with unusual payloads and both zeros are added by
  // hand.
  for (uint64_t special : {uint64_t{0x7FF0'0000'0000'0001u}, uint64_t{0xFFFF'FFFF'FFFF'FFFFu},
                           uint64_t{0x7FF8'0000'0000'0000u}, uint64_t{0}, uint64_t{1} << 63}) {
    bits.push_back(special);
  }
  for (size_t i = 0; i < bits.size(); ++i) {
    const double v = std::bit_cast<double>(bits[i]);
    const uint64_t u = internal<double>(v);
    // Compared as bits, since a NaN is unequal to itself and the two zeros are equal to each
    // other.
    ASSERT_EQ(std::bit_cast<uint64_t>(FromInternal<double>::to_output(u)), bits[i]);
    if (i == 0) continue;
    const double w = std::bit_cast<double>(bits[i - 1]);
    // NaNs have no order among doubles, and -0.0 equals +0.0 although their internal forms differ,
    // so such pairs are left out of the order check.
    if (!std::isnan(v) && !std::isnan(w) && v != w) {
      ASSERT_EQ(v < w, u < internal<double>(w)) << v << " " << w;
    }
  }
  // i64 and date-times keep order too.
  for (int i = 0; i < 20000; ++i) {
    const auto a = static_cast<int64_t>(rng());
    const auto b = static_cast<int64_t>(rng());
    ASSERT_EQ(a < b, internal<int64_t>(a) < internal<int64_t>(b));
    ASSERT_EQ(FromInternal<int64_t>::to_output(internal<int64_t>(a)), a);
  }
}

TEST(MonotonicMappingTest, WrapperConvertsRangeBoundsToInternal) {
  const uint64_t zero = internal<double>(0.0);
  const uint64_t minus_zero = internal<double>(-0.0);
  // The two zeros are neighbours internally, 0x7FFF... and 0x8000..., so a search can tell them
  // apart: -0.0 to 0.0 finds rows 0 and 1, while 0.0 to 0.0 finds only row 1.
  const Typed<double> floats(RecordingColumn({minus_zero, zero, internal<double>(1.0)}));
  std::vector<RowId> hits;
  floats.get_row_ids_for_value_range({-0.0, 0.0}, {0, 3}, hits);
  EXPECT_EQ(floats.inner().asked.low, 0x7FFF'FFFF'FFFF'FFFFu);
  EXPECT_EQ(floats.inner().asked.high, 0x8000'0000'0000'0000u);
  EXPECT_THAT(hits, ElementsAre(0, 1));
  hits.clear();
  floats.get_row_ids_for_value_range({0.0, 0.0}, {0, 3}, hits);
  EXPECT_THAT(hits, ElementsAre(1));
  EXPECT_EQ(std::bit_cast<uint64_t>(floats.get_val(0)), uint64_t{1} << 63);

  const Typed<int64_t> ints(RecordingColumn({internal<int64_t>(-5), internal<int64_t>(0)}));
  // The list is not cleared first, as only the converted bounds are checked here.
  ints.get_row_ids_for_value_range({-1, 1}, {0, 2}, hits);
  EXPECT_EQ(ints.inner().asked.low, 0x7FFF'FFFF'FFFF'FFFFu);
  EXPECT_EQ(ints.inner().asked.high, 0x8000'0000'0000'0001u);

  const Typed<bool> bools(RecordingColumn({0, 2, 0, 1}));
  EXPECT_TRUE(bools.get_val(1));
  hits.clear();
  // Becomes the internal range 0 to 0, which matches the stored zeros at rows 0 and 2.
  bools.get_row_ids_for_value_range({false, false}, {0, 4}, hits);
  EXPECT_THAT(hits, ElementsAre(0, 2));
  bools.get_row_ids_for_value_range({false, true}, {0, 4}, hits);
  EXPECT_EQ(bools.inner().asked.low, 0u);
  EXPECT_EQ(bools.inner().asked.high, 1u);

  const Typed<uint32_t> offsets(RecordingColumn({0x1'0000'0005u}));
  EXPECT_EQ(offsets.get_val(0), 5u);
  // Iteration must apply the same mapping as get_val, cutting the stored value down to 5.
  EXPECT_THAT(std::vector<uint32_t>(offsets.iter().begin(), offsets.iter().end()), ElementsAre(5));
}

TEST(MonotonicMappingTest, ColumnWithoutValuesReadsTheSmallestOfEachType) {
  const RecordingColumn empty({});
  // The inner column reports 0, and mapping 0 back gives each type's lowest internal form. For
  // double that is the pattern with all bits set, a NaN, so it is compared as bits.
  EXPECT_EQ(Typed<int64_t>(empty).min_value(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(std::bit_cast<uint64_t>(Typed<double>(empty).min_value()), ~uint64_t{0});
  EXPECT_FALSE(Typed<bool>(empty).max_value());
  EXPECT_EQ(Typed<int64_t>(empty).num_vals(), 0u);
}

TEST(MonotonicMappingTest, MergeConversionsSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // to_input turns a double into an integer by truncating towards zero; out-of-range values clamp
  // to the nearest limit and NaN becomes 0.
  EXPECT_EQ(MappingI64ToF64::to_input(-2.7), -2);
  EXPECT_EQ(MappingI64ToF64::to_input(2.7), 2);
  EXPECT_EQ(MappingI64ToF64::to_input(1e30), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(MappingI64ToF64::to_input(-1e30), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(MappingI64ToF64::to_input(nan), 0);
  // 2^63 is one more than the largest int64_t, so it already clamps.
  EXPECT_EQ(MappingI64ToF64::to_input(9223372036854775808.0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(MappingU64ToF64::to_input(-5.0), 0u);
  EXPECT_EQ(MappingU64ToF64::to_input(1e30), ~uint64_t{0});
  EXPECT_EQ(MappingU64ToF64::to_input(nan), 0u);
  // 2^64 - 2048 is the largest double below 2^64 and converts exactly. In the other direction 2^64
  // - 1 has no exact double and rounds up to 2^64.
  EXPECT_EQ(MappingU64ToF64::to_input(18446744073709549568.0), 18446744073709549568u);
  EXPECT_EQ(MappingU64ToF64::to_output(~uint64_t{0}), 18446744073709551616.0);
  EXPECT_EQ(MappingI64ToU64::to_output(7), 7u);
  // Between the two integer types the bits are kept instead of clamped, so -1 becomes the largest
  // uint64_t.
  EXPECT_EQ(MappingU64ToI64::to_input(-1), ~uint64_t{0});

  // Over a shared handle: one dynamic call per value, bounds converted once.
  auto inner = std::make_shared<const VecColumn<int64_t>>(std::vector<int64_t>{-3, -2, 0, 2, 3});
  const MonotonicMappingColumn<std::shared_ptr<const ColumnValues<int64_t>>, MappingI64ToF64>
      coerced(inner);
  EXPECT_EQ(coerced.get_val(0), -3.0);
  EXPECT_EQ(coerced.min_value(), -3.0);
  std::vector<RowId> hits;
  // The bounds go through to_input and become -2 and 2, both inclusive, so the rows holding -2, 0
  // and 2 match and those holding -3 and 3 do not.
  coerced.get_row_ids_for_value_range({-2.7, 2.7}, {0, 5}, hits);
  EXPECT_THAT(hits, ElementsAre(1, 2, 3));
}

}  // namespace
}  // namespace kestrix_columnar::column_values
