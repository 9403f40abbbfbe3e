// Every codec against a plain vector: values of the shapes that pick each
// codec are written, loaded, and read back by every accessor and by random
// range searches, compared with a scan of the vector. Seeds are printed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "kestrix_columnar/column_values/column_values_testing.h"
#include "kestrix_columnar/column_values/compact_space.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_columnar::column_values {
namespace {

using kx::testkit::IsOk;
using testutil::Bytes;
using testutil::scan;
using testutil::shared;
using testutil::write_u64;

// Patterns of test data. Each is tried with every codec list, so a codec also meets data that does
// not suit it.
enum class Shape { Constant, Sorted, Falling, GcdFriendly, Random, Extreme, SmallRandom, Offsets };

const char* shape_name(Shape s) {
  switch (s) {
    case Shape::Constant: return "constant";
    case Shape::Sorted: return "sorted";
    case Shape::Falling: return "falling";
    case Shape::GcdFriendly: return "gcd-friendly";
    case Shape::Random: return "random";
    case Shape::Extreme: return "extreme";
    case Shape::SmallRandom: return "small random";
    case Shape::Offsets: return "offsets";
  }
  return "?";
}

std::vector<uint64_t> make_values(Shape shape, size_t n, std::mt19937_64& rng) {
  std::vector<uint64_t> v(n);
  uint64_t acc = rng() % 1000;
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case Shape::Constant: v[i] = 123456789; break;
      // The step of 1000 exceeds the jitter of at most 49, so values rise strictly: at most
      // 1,000,049, then at least 1,001,000.
      case Shape::Sorted: v[i] = 1'000'000 + i * 1000 + rng() % 50; break;
      // Falls strictly, as 777 is more than the jitter of at most 29. At the largest size used,
      // 1500, the last value is still above 48 million, so nothing wraps below zero.
      case Shape::Falling: v[i] = 50'000'000 - i * 777 - rng() % 30; break;
      // 2^40 is itself a multiple of 4096, so all values share that factor.
      case Shape::GcdFriendly: v[i] = (1ull << 40) + (rng() % 100'000) * 4096; break;
      case Shape::Random: v[i] = rng(); break;
      case Shape::Extreme: {
        // Both ends of the u64 range, the top bit alone, and the step from 56 to 57 significant
        // bits.
        const uint64_t picks[] = {0, ~0ull, 1ull << 63, (1ull << 56) - 1, 1ull << 56, 1};
        v[i] = picks[rng() % 6];
        break;
      }
      case Shape::SmallRandom: v[i] = rng() % 1000; break;
      case Shape::Offsets:
        // Steps of 0 to 19 keep the order ascending but allow equal neighbours.
        acc += rng() % 20;
        v[i] = acc;
        break;
    }
  }
  return v;
}

// Every read of the loaded column against the vector.
template <class V>
void check_against(const ColumnValues<V>& column, const std::vector<V>& values,
                   std::mt19937_64& rng) {
  // Must stop here on a mismatch, because the loops below index by values.size(). An ASSERT leaves
  // only this function; the calling test goes on.
  ASSERT_EQ(column.num_vals(), values.size());
  for (uint32_t row = 0; row < values.size(); ++row) ASSERT_EQ(column.get_val(row), values[row]);
  if (!values.empty()) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    EXPECT_EQ(column.min_value(), *lo);
    EXPECT_EQ(column.max_value(), *hi);

    // Random rows are unsorted and may repeat, so get_vals has to answer in the order asked.
    std::vector<RowId> rows(37);
    for (RowId& r : rows) r = static_cast<RowId>(rng() % values.size());
    std::vector<V> out(rows.size());
    column.get_vals(rows, out);
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(out[i], values[rows[i]]);
    const uint64_t first = rng() % values.size();
    // The length is cut to what remains, at most 300: with 511 values and first = 400 it is 111.
    std::vector<V> range(std::min<size_t>(values.size() - first, 300));
    column.get_range(first, range);
    for (size_t i = 0; i < range.size(); ++i) ASSERT_EQ(range[i], values[first + i]);
  }
  std::vector<V> iterated(column.iter().begin(), column.iter().end());
  EXPECT_EQ(iterated, values);

  for (int k = 0; k < 40; ++k) {
    V low, high;
    // Every fifth round, and all rounds on an empty column, take arbitrary bounds that may match
    // nothing or be reversed. The others take stored values, so hits fall exactly on the inclusive
    // bounds.
    if (values.empty() || k % 5 == 0) {
      low = static_cast<V>(rng());
      high = static_cast<V>(rng());
    } else {
      low = values[rng() % values.size()];
      high = values[rng() % values.size()];
      if (k % 3 == 0) std::swap(low, high);  // sometimes low > high
      // Single-value search, reached for k = 7, 14, 21 and 28, as 0 and 35 take the branch above.
      if (k % 7 == 0) high = low;
    }
    const uint32_t n = static_cast<uint32_t>(values.size());
    RowRange rows{0, n};
    if (k % 2 == 1 && n > 0) {
      rows.begin = static_cast<RowId>(rng() % n);
      // With n = 10 and begin = 9 the end runs from 9, an empty range, to 28, past the column;
      // scan cuts it at values.size().
      rows.end = rows.begin + static_cast<RowId>(rng() % (n + 10));
    }
    std::vector<RowId> hits;
    column.get_row_ids_for_value_range({low, high}, rows, hits);
    ASSERT_EQ(hits, scan<V>(values, low, high, rows)) << "range " << k;
  }
}

TEST(ColumnValuesReferenceTest, EveryU64CodecMatchesAVector) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // The two-codec lists leave a real choice; the one-codec lists force a codec onto every shape.
  const std::vector<CodecType> lists[] = {
      {CodecType::Bitpacked, CodecType::BlockwiseLinear},
      {CodecType::Bitpacked, CodecType::Linear},
      {CodecType::Bitpacked},
      {CodecType::Linear},
      {CodecType::BlockwiseLinear},
  };
  std::map<CodecType, int> chosen;
  for (Shape shape : {Shape::Constant, Shape::Sorted, Shape::Falling, Shape::GcdFriendly,
                      Shape::Random, Shape::Extreme, Shape::SmallRandom, Shape::Offsets}) {
    // The sizes bracket 512, the row count below which the linear codec may decline.
    for (size_t n : {0, 1, 2, 511, 512, 513, 1500}) {
      const std::vector<uint64_t> values = make_values(shape, n, rng);
      for (const auto& codecs : lists) {
        SCOPED_TRACE(::testing::Message()
                     << shape_name(shape) << ", " << n << " values, " << codecs.size()
                     << " codecs starting with " << static_cast<int>(codecs[0]));
        const SpanIterable<uint64_t> iterable(values);
        const std::optional<CodecType> choice = choose_codec(iterable, codecs);
        if (!choice) {
          // Having no choice is accepted only when the list is linear alone and the column has
          // fewer than 512 rows; a list with an alternative must yield a codec.
          ASSERT_EQ(codecs[0], CodecType::Linear);
          ASSERT_LT(n, 512u);
          continue;
        }
        // One-codec lists are not counted, since their choice proves nothing.
        if (codecs.size() == 2) ++chosen[*choice];
        const Bytes block = write_u64(values, codecs);
        // The block's first byte is the codec code, which ties what was written to the choice made
        // above.
        ASSERT_EQ(block[0], static_cast<uint8_t>(*choice));
        auto column = load_u64_based_column_values(shared(block));
        ASSERT_THAT(column, IsOk());
        check_against<uint64_t>(*column.value(), values, rng);
        // concrete_reader gives null for a reader of another class, so the three checks demand the
        // chosen codec's reader and rule out the other two.
        const bool is_bitpacked = concrete_reader<BitpackedReader>(*column.value()) != nullptr;
        const bool is_linear = concrete_reader<LinearReader>(*column.value()) != nullptr;
        const bool is_blockwise =
            concrete_reader<BlockwiseLinearReader>(*column.value()) != nullptr;
        ASSERT_EQ(is_bitpacked, *choice == CodecType::Bitpacked);
        ASSERT_EQ(is_linear, *choice == CodecType::Linear);
        ASSERT_EQ(is_blockwise, *choice == CodecType::BlockwiseLinear);
        for (RowId past : {static_cast<RowId>(n), static_cast<RowId>(n + 600), ~RowId{0}}) {
          (void)column.value()->get_val(past);  // any value, never outside the bytes
        }
      }
    }
  }
  // The shapes pick every codec of the lists in use.
  EXPECT_GT(chosen[CodecType::Bitpacked], 0);
  // Linear competes only in the second list, so this count comes from there alone.
  EXPECT_GT(chosen[CodecType::Linear], 0);
  EXPECT_GT(chosen[CodecType::BlockwiseLinear], 0);
}

TEST(ColumnValuesReferenceTest, TypedColumnsMatchAVector) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::vector<int64_t> ints(800);
  std::vector<double> floats(800);
  std::vector<bool> bools_raw(800);
  for (size_t i = 0; i < ints.size(); ++i) {
    ints[i] = static_cast<int64_t>(rng() % 2001) - 1000;
    const double picks[] = {-0.0, 0.0, 1.5, -1.5, std::numeric_limits<double>::infinity(), 1e300};
    // Every third value is a special one and the rest are finite quotients, so no NaN occurs.
    floats[i] =
        i % 3 == 0 ? picks[rng() % 6] : static_cast<double>(static_cast<int64_t>(rng())) / 7;
  }
  // The blocks hold u64 values, so the typed vectors are mapped first and the typed readers map
  // back on read.
  std::vector<uint64_t> internal_ints, internal_floats;
  for (int64_t v : ints)
    internal_ints.push_back(StrictlyMonotonicMappingToInternal<int64_t>::to_output(v));
  for (double v : floats)
    internal_floats.push_back(StrictlyMonotonicMappingToInternal<double>::to_output(v));

  auto int_column =
      load_u64_based_column_values<int64_t>(shared(write_u64(internal_ints, VALUE_CODECS)));
  ASSERT_THAT(int_column, IsOk());
  check_against<int64_t>(*int_column.value(), ints, rng);
  EXPECT_TRUE(concrete_reader<BitpackedReader>(*int_column.value()) != nullptr ||
              concrete_reader<BlockwiseLinearReader>(*int_column.value()) != nullptr);

  auto float_column =
      load_u64_based_column_values<double>(shared(write_u64(internal_floats, VALUE_CODECS)));
  ASSERT_THAT(float_column, IsOk());
  // Compared by bits because == takes -0.0 for +0.0. For the same reason check_against does not
  // fit here: its scan would count -0.0 as a hit for low = 0.0, while the column must not.
  for (uint32_t row = 0; row < floats.size(); ++row) {
    ASSERT_EQ(std::bit_cast<uint64_t>(float_column.value()->get_val(row)),
              std::bit_cast<uint64_t>(floats[row]));
  }
  // Range searches compare internal values: -0.0 sorts below +0.0.
  std::vector<RowId> hits;
  float_column.value()->get_row_ids_for_value_range({0.0, 1.5}, {0, 800}, hits);
  std::vector<RowId> expected;
  for (uint32_t r = 0; r < floats.size(); ++r) {
    if (internal_floats[r] >= StrictlyMonotonicMappingToInternal<double>::to_output(0.0) &&
        internal_floats[r] <= StrictlyMonotonicMappingToInternal<double>::to_output(1.5)) {
      expected.push_back(r);
    }
  }
  EXPECT_EQ(hits, expected);

  // Starts at 0 and grows by at most 3 a step, so the last offset is at most 2097 and the copy to
  // uint32_t loses nothing.
  std::vector<uint64_t> offsets(700);
  for (size_t i = 1; i < offsets.size(); ++i) offsets[i] = offsets[i - 1] + rng() % 4;
  auto offset_column =
      load_u64_based_column_values<uint32_t>(shared(write_u64(offsets, OFFSET_CODECS)));
  ASSERT_THAT(offset_column, IsOk());
  std::vector<uint32_t> narrow(offsets.begin(), offsets.end());
  check_against<uint32_t>(*offset_column.value(), narrow, rng);
}

TEST(ColumnValuesReferenceTest, CompactSpaceMatchesAVector) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  auto random_values = [&](int kind, size_t n) {
    std::vector<u128> v(n);
    const u128 subnets[] = {(u128{0xFFFF} << 32) | 0x0A000000u, (u128{0xFFFF} << 32) | 0xC0A80000u,
                            u128{0x20010DB8} << 96};
    for (size_t i = 0; i < n; ++i) {
      switch (kind) {
        case 0: v[i] = subnets[rng() % 3] + rng() % 300; break;  // a few subnets
        case 1: v[i] = (u128{rng()} << 64) | rng(); break;       // spread over 128 bits
        case 2: v[i] = rng() % 5; break;                         // dense
        case 3: v[i] = (rng() % 2) ? U128_MAX - rng() % 3 : rng() % 3; break;  // both edges
        default: v[i] = 42; break;                                             // constant
      }
    }
    return v;
  };
  for (int kind = 0; kind < 5; ++kind) {
    for (size_t n : {0, 1, 3, 100, 2000}) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << ", " << n << " values");
      const std::vector<u128> values = random_values(kind, n);
      Bytes block;
      kestrix_common::VecWriter writer(block);
      const SpanIterable<u128> iterable(values);
      ASSERT_THAT(write_compact_space_column(iterable, writer), IsOk());
      auto opened = open_compact_space_column(shared(block));
      ASSERT_THAT(opened, IsOk());
      const CompactSpaceDecompressor& column = opened.value();
      ASSERT_EQ(column.num_vals(), n);
      for (uint32_t r = 0; r < n; ++r) {
        ASSERT_TRUE(column.get_val(r) == values[r]);
        // The code of a stored value starts at 1; 0 must not be given to one.
        ASSERT_NE(column.code(r), 0u);
      }
      for (RowId past : {static_cast<RowId>(n), ~RowId{0}}) (void)column.get_val(past);

      // Collected before the accessor is built below, since column refers into opened and that
      // value is moved away there.
      std::vector<uint64_t> codes(n);
      for (uint32_t r = 0; r < n; ++r) codes[r] = column.code(r);
      for (int k = 0; k < 40; ++k) {
        u128 low = n == 0 ? u128{rng()} : values[rng() % n];
        u128 high = n == 0 ? u128{rng()} : values[rng() % n];
        // The shift may wrap, as 0 - 3 lands near U128_MAX. scan gets the same bounds, so the
        // expected rows stay right.
        if (k % 4 == 1) low -= rng() % 5;
        if (k % 4 == 2) high += rng() % 5;
        if (k % 5 == 0) std::swap(low, high);
        // Begin and end are drawn apart, so the range may be reversed or run past the column: for
        // n = 3, begin is 0 to 3 and end 0 to 22.
        const RowRange rows{static_cast<RowId>(k % 3 == 0 ? 0 : rng() % (n + 1)),
                            static_cast<RowId>(rng() % (n + 20))};
        std::vector<RowId> hits;
        column.get_row_ids_for_value_range({low, high}, rows, hits);
        ASSERT_EQ(hits, scan<u128>(values, low, high, rows)) << "range " << k;
      }
      const CompactSpaceU64Accessor accessor(std::move(opened).value());
      check_against<uint64_t>(accessor, codes, rng);
    }
  }
}

// Every single-byte flip and every truncation of small blocks of each codec:
// loading fails or gives a reader whose reads stay inside the bytes.
TEST(ColumnValuesReferenceTest, DamagedBlocksNeverReadOutside) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::vector<Bytes> blocks;
  for (const std::vector<CodecType>& codecs :
       {std::vector<CodecType>{CodecType::Bitpacked}, std::vector<CodecType>{CodecType::Linear},
        std::vector<CodecType>{CodecType::BlockwiseLinear}}) {
    // 520 rows are enough for the linear codec, which may decline below 512.
    blocks.push_back(write_u64(make_values(Shape::Sorted, 520, rng), codecs));
  }
  const std::vector<u128> ips = {10, 1000, 5000, 10, 1000, 77};
  Bytes compact;
  kestrix_common::VecWriter writer(compact);
  ASSERT_THAT(write_compact_space_column(SpanIterable<u128>(ips), writer), IsOk());

  // Compares no values, since a flipped byte can load as different data; an error from loading is
  // an accepted outcome.
  auto exercise_u64 = [](const Bytes& bytes) {
    auto column = load_u64_based_column_values(shared(bytes));
    if (column.is_err()) return;
    const ColumnValues<uint64_t>& c = *column.value();
    // A damaged count may be huge, so the cap bounds the work. With a count of 520, rows 0 to 522
    // are read, three past the end.
    const uint32_t n = std::min<uint32_t>(c.num_vals(), 2000);
    for (uint32_t r = 0; r < n + 3; ++r) (void)c.get_val(r);
    std::vector<RowId> hits;
    c.get_row_ids_for_value_range({c.min_value(), c.max_value()}, {0, n}, hits);
  };
  auto exercise_compact = [](const Bytes& bytes) {
    auto column = open_compact_space_column(shared(bytes));
    if (column.is_err()) return;
    const uint32_t n = std::min<uint32_t>(column.value().num_vals(), 2000);
    for (uint32_t r = 0; r < n + 3; ++r) (void)column.value().get_val(r);
    std::vector<RowId> hits;
    column.value().get_row_ids_for_value_range({0, U128_MAX}, {0, n}, hits);
    // Built last, because it takes over the decompressor and column must not be read afterwards.
    const CompactSpaceU64Accessor accessor(std::move(column).value());
    accessor.get_row_ids_for_value_range({0, ~0ull}, {0, n}, hits);
  };
  for (const Bytes& block : blocks) {
    for (const Bytes& damaged : kx::testkit::all_single_byte_flips(block)) exercise_u64(damaged);
    // Lengths run from the empty block up to one byte short; the full length would be undamaged.
    for (size_t len = 0; len < block.size(); ++len) exercise_u64(kx::testkit::truncate(block, len));
  }
  for (const Bytes& damaged : kx::testkit::all_single_byte_flips(compact))
    exercise_compact(damaged);
  for (size_t len = 0; len < compact.size(); ++len) {
    exercise_compact(kx::testkit::truncate(compact, len));
  }
}

}  // namespace
}  // namespace kestrix_columnar::column_values
