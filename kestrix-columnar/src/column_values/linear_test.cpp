/*
 * Tests the line fit and the two codecs built on it, Linear with one line for the column and
 * BlockwiseLinear with one per 512 rows. The line cases check slope, intercept and residuals
 * directly. The codec tests write a block with a single codec allowed, drop the leading codec byte
 * and load the rest, so that the stored line and widths can be inspected beside the values. The
 * last test changes the bytes after valid statistics and expects each body to be refused.
 */
#include "kestrix_columnar/column_values/linear.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrix_columnar/column_values/column_values_testing.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kx/testkit/matchers.h"

namespace kestrix_columnar::column_values {
namespace {

using kx::testkit::IsOk;
using ::testing::ElementsAre;
using testutil::Bytes;
using testutil::shared;
using testutil::write_u64;

// Slopes are fixed point with 32 fractional bits, so 10 * P32 means a rise of 10 per row.
constexpr uint64_t P32 = 1ull << 32;

// The subtraction wraps modulo 2^64, so a value below the line gives a huge residual instead of a
// negative one.
std::vector<uint64_t> residuals(const Line& line, const std::vector<uint64_t>& values) {
  std::vector<uint64_t> out;
  for (uint32_t i = 0; i < values.size(); ++i) out.push_back(values[i] - line.eval(i));
  return out;
}

TEST(LineTest, TrainsThroughFirstAndLast) {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    Line line;
    std::vector<uint64_t> residuals;
  };
  // In the falling case the magnitude is 50 * 2^32, and its complement is one less than its
  // negation. The line therefore reads 49 and -1 at rows 1 and 2, which leaves a residual of 1 at
  // both. In the last case the slope is 10 and the rows' own intercepts are 10, -10 and 10; the
  // lowest wins, and the residuals become 20, 0 and 20.
  const Case cases[] = {
      {"rising", {10, 20, 30}, {10 * P32, 10}, {0, 0, 0}},
      {"falling: complement slope", {100, 50, 0}, {0xFFFF'FFCD'FFFF'FFFFu, 100}, {0, 1, 1}},
      {"one value", {42}, {0, 0}, {42}},
      {"rising by 2^32: constant", {0, 5, P32}, {0, 0}, {0, 5, P32}},
      // Values more than 2^32 - 1 below the first one wrap (exact modulo 2^64).
      {"falling by 2^32: constant", {P32 + 9, 3, 9}, {0, P32 + 9}, {0, 3 - (P32 + 9), 0 - P32}},
      {"intercept below the first value", {10, 0, 30}, {10 * P32, 0 - 10ull}, {20, 0, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Line line = Line::train(c.values);
    EXPECT_EQ(line.slope, c.line.slope);
    EXPECT_EQ(line.intercept, c.line.intercept);
    EXPECT_EQ(residuals(line, c.values), c.residuals);
    // Training from a span and from a column shares one routine and must give the same line.
    EXPECT_EQ(Line::train(VecColumn<uint64_t>(c.values)), line);
  }
}

// The count is asserted before row 0 is read; without that check an empty span would be indexed.
TEST(LineDeathTest, RefusesNoValue) {
  EXPECT_DEATH((void)Line::train(std::span<const uint64_t>()), "assertion failed");
}

TEST(LinearCodecTest, TrainsOnTheFirst512Values) {
  LinearCodecEstimator short_column;
  // One value short of the training block: no line is ever set, finalize changes nothing and the
  // estimate is empty, which rules the codec out.
  for (int i = 0; i < 511; ++i) short_column.collect(i);
  short_column.finalize();
  EXPECT_EQ(short_column.estimate(ColumnStats{1, 0, 510, 511}), std::nullopt);

  // The line follows the first 512 values; later ones deviate by 100.
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < 1000; ++i) values.push_back(1000 + 3 * i + (i >= 512 ? 100 : 0));
  const CodecType linear[] = {CodecType::Linear};
  const Bytes block = write_u64(values, linear);
  ASSERT_EQ(block[0], 1);
  auto loaded = LinearCodec::load(shared(block).slice_from(1));
  ASSERT_THAT(loaded, IsOk());
  // The smallest deviation from the trained line is 0, so finalize leaves the intercept at 1000,
  // and the residuals are just 0 and 100.
  EXPECT_EQ(loaded.value().line(), (Line{3 * P32, 1000}));
  for (uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(loaded.value().get_val(i), values[i]);
  // Statistics (7 bytes), slope (5), intercept (2), width 7: 875 bytes of residuals.
  EXPECT_EQ(block.size(), 1 + 7 + 5 + 2 + 1 + 875u);
}

TEST(LinearCodecTest, FallingValuesUseTheComplementSlope) {
  std::vector<uint64_t> values;
  for (uint64_t i = 0; i < 600; ++i) values.push_back(1'000'000 - 7 * i);
  const CodecType linear[] = {CodecType::Linear};
  auto loaded = LinearCodec::load(shared(write_u64(values, linear)).slice_from(1));
  ASSERT_THAT(loaded, IsOk());
  // The complement of 7 * 2^32 has its top bit set, which marks a falling line.
  EXPECT_EQ(loaded.value().line().slope >> 63, 1u);
  for (uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(loaded.value().get_val(i), values[i]);
}

TEST(BlockwiseLinearTest, BlocksOf512) {
  std::vector<uint64_t> values;
  // The first value is 0 and the values share no factor above 1, so the reduced values the lines
  // are fitted to equal these.
  for (uint64_t i = 0; i < 513; ++i) values.push_back(5 * i + (i * i % 7));
  const CodecType blockwise[] = {CodecType::BlockwiseLinear};
  auto loaded = BlockwiseLinearCodec::load(shared(write_u64(values, blockwise)).slice_from(1));
  ASSERT_THAT(loaded, IsOk());
  const auto& blocks = loaded.value().blocks();
  ASSERT_EQ(blocks.size(), 2u);
  // The second block holds one value: slope 0, intercept 0, residual = the value.
  EXPECT_EQ(blocks[1].line, Line{});
  EXPECT_EQ(blocks[1].unpacker.num_bits(), 12);  // 5 * 512 + 1 = 2561
  // 512 residuals of b bits fill 64 * b bytes, so the second block's data starts right after the
  // first's without padding.
  EXPECT_EQ(blocks[1].data_start_offset, 64u * blocks[0].unpacker.num_bits());
  for (uint32_t i = 0; i < values.size(); ++i) ASSERT_EQ(loaded.value().get_val(i), values[i]);
}

TEST(BlockwiseLinearTest, LinesFitTheReducedValues) {
  const std::vector<uint64_t> values = {4, 8, 12};
  const CodecType blockwise[] = {CodecType::BlockwiseLinear};
  auto loaded = BlockwiseLinearCodec::load(shared(write_u64(values, blockwise)).slice_from(1));
  ASSERT_THAT(loaded, IsOk());
  const auto& blocks = loaded.value().blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // With minimum 4 and gcd 4 the reduced values are 0, 1, 2. The line is fitted to those, hence a
  // slope of 1 rather than 4 and no residual bits.
  EXPECT_EQ(blocks[0].line, (Line{P32, 0}));
  EXPECT_EQ(blocks[0].unpacker.num_bits(), 0);
  EXPECT_THAT(std::vector<uint64_t>(loaded.value().iter().begin(), loaded.value().iter().end()),
              ElementsAre(4, 8, 12));
  // Rows past the last block read the minimum.
  EXPECT_EQ(loaded.value().get_val(512), 4u);
  EXPECT_EQ(loaded.value().get_val(0xFFFF'FFFFu), 4u);
}

TEST(BlockwiseLinearTest, EstimateCountsTheGcdSaving) {
  // 1000 multiples of 1024 on a line: no residual bits; floor(log2 1024) = 10
  // bits a value saved, 1250 bytes, floors the estimate at 0.
  BlockwiseLinearEstimator estimator;
  StatsCollector stats;
  for (uint64_t i = 0; i < 1000; ++i) {
    estimator.collect(i * 1024);
    stats.collect(i * 1024);
  }
  estimator.finalize();
  EXPECT_EQ(estimator.estimate(stats.stats()), 0u);
}

TEST(BlockwiseLinearTest, EmptyColumnHasNoBlock) {
  const CodecType blockwise[] = {CodecType::BlockwiseLinear};
  const Bytes block = write_u64({}, blockwise);
  // Codec byte 2, then minimum 0, gcd 1, amplitude 0 and row count 0 as VInts, then a metadata
  // length of 0 in four bytes.
  EXPECT_THAT(block, ElementsAre(0x02, 0x80, 0x81, 0x80, 0x80, 0, 0, 0, 0));
  auto loaded = load_u64_based_column_values(shared(block));
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded.value()->num_vals(), 0u);
  EXPECT_EQ(loaded.value()->get_val(3), 0u);
}

TEST(LinearCodecsTest, RefuseDamagedBodies) {
  // Statistics of 1000 rows (two blocks) with min 0, gcd 1, amplitude 0.
  const Bytes stats = {0x80, 0x81, 0x80, 0x68, 0x87};
  // Puts the codec byte and the same valid statistics before each body, so the reader gets as far
  // as the body before it fails.
  auto with = [&](uint8_t codec, Bytes body) {
    Bytes out = {codec};
    out.insert(out.end(), stats.begin(), stats.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  const auto invalid = kx::IoErrorKind::InvalidData;
  const auto eof = kx::IoErrorKind::UnexpectedEof;
  // A Linear body is slope, intercept, width, residuals; at width 1 the 1000 rows need 125 bytes.
  // A blockwise body ends in a four-byte metadata length, and each block's entry is slope,
  // intercept and width. With width 0 the first block needs no residuals, so the missing second
  // entry is what fails; with width 1 the absent residuals are reported instead.
  const testutil::Refusal cases[] = {
      {"linear: line cut", with(1, {0x80, 0x05}), "Reach end of buffer while reading VInt",
       invalid},
      {"linear: no width", with(1, {0x80, 0x80}), "failed to fill whole buffer", eof},
      {"linear: width 57", with(1, {0x80, 0x80, 57}), "invalid bit width 57", invalid},
      {"linear: width 65", with(1, {0x80, 0x80, 65}), "invalid bit width 65", invalid},
      {"linear: residuals cut", with(1, {0x80, 0x80, 1, 0, 0}),
       "linear column values shorter than its rows need", invalid},
      {"blockwise: under 4 bytes", with(2, {0, 0, 0}),
       "blockwise linear column values shorter than 4 bytes", invalid},
      {"blockwise: length past the bytes", with(2, {0x80, 0x80, 0, 4, 0, 0, 0}),
       "blockwise linear column values length runs past the bytes", invalid},
      {"blockwise: metadata short of the rows", with(2, {0x80, 0x80, 0, 3, 0, 0, 0}),
       "Reach end of buffer while reading VInt", invalid},
      {"blockwise: width missing", with(2, {0x80, 0x80, 0, 0x80, 0x80, 5, 0, 0, 0}),
       "failed to fill whole buffer", eof},
      {"blockwise: width 60", with(2, {0x80, 0x80, 60, 3, 0, 0, 0}), "invalid bit width 60",
       invalid},
      {"blockwise: residuals cut", with(2, {0x80, 0x80, 1, 3, 0, 0, 0}),
       "blockwise linear residual area shorter than its rows need", invalid},
  };
  testutil::expect_refusals(
      cases, [](const kestrix_common::SharedBytes& b) { return load_u64_based_column_values(b); });
}

}  // namespace
}  // namespace kestrix_columnar::column_values
