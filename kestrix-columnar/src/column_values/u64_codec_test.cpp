/*
 * Pins the u64 codecs from the statistics up: their values and stored bytes, whole blocks, the
 * choice between codecs, range search and the refusal of damaged input. Most block tests write
 * through the same entry point as real columns and load the result back, so writer and reader are
 * checked against each other. Literal byte arrays hold the format itself in place, which a round
 * trip alone would not do. A changed literal therefore means that blocks already stored read
 * differently.
 */
#include "kestrix_columnar/column_values/u64_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "kestrix_columnar/column_values/column_values_testing.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kx/testkit/matchers.h"

namespace kestrix_columnar::column_values {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Bytes;
using testutil::shared;
using testutil::write_u64;

ColumnStats stats_of(std::vector<uint64_t> values) {
  StatsCollector collector;
  for (uint64_t v : values) collector.collect(v);
  return collector.stats();
}

// The divisor is that of the distances between values, not of the values: 1000, 3000, 4000, 1500
// lie 0, 2000, 3000 and 500 above the minimum, which gives 500. With no distances to divide, as
// for no values or equal ones, it is 1, so dividing by it stays defined.
TEST(ColumnStatsTest, CommonDivisorOfDifferences) {
  struct Case {
    std::vector<uint64_t> values;
    ColumnStats stats;
  };
  const Case cases[] = {
      {{}, {1, 0, 0, 0}},
      {{7, 7, 7}, {1, 7, 7, 3}},
      {{100, 300, 500}, {200, 100, 500, 3}},
      {{10, 7}, {3, 7, 10, 2}},
      {{500, 100, 300}, {200, 100, 500, 3}},
      {{0, ~0ull}, {~0ull, 0, ~0ull, 2}},
      {{1000, 3000, 4000, 1500}, {500, 1000, 4000, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.values));
    EXPECT_EQ(stats_of(c.values), c.stats);
  }
}

// The high bit marks the last byte of a VInt, low seven bits first: 200 is 72 + 1 * 128, hence
// 0x48 then 0x81. The amplitude is stored divided, (500 - 100) / 200 = 2, and reading back
// restores the maximum as 100 + 2 * 200.
TEST(ColumnStatsTest, StoredForm) {
  const ColumnStats stats{200, 100, 500, 3};
  Bytes out;
  kestrix_common::VecWriter writer(out);
  ASSERT_THAT(stats.serialize(writer), IsOk());
  // min 100, gcd 200 (two bytes), amplitude 2, rows 3.
  EXPECT_THAT(out, ElementsAre(0xE4, 0x48, 0x81, 0x82, 0x83));
  kestrix_common::ByteReader in = out;
  EXPECT_THAT(ColumnStats::deserialize(in), kx::testkit::IsOkAndEq(stats));
}

// The sevens have amplitude 0 and so width 0: the block ends after the statistics, whose row count
// 1000 = 104 + 7 * 128 is the only trace of the rows. In the last case the first value takes the
// lowest bits of the body byte.
TEST(U64CodecTest, PartExamplesByteForByte) {
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    Bytes block;
  };
  const Case cases[] = {
      {"no value", {}, {0x00, 0x80, 0x81, 0x80, 0x80}},
      {"1000 sevens", std::vector<uint64_t>(1000, 7), {0x00, 0x87, 0x81, 0x80, 0x68, 0x87}},
      // width 2: packed values 0, 1, 2
      {"gcd 200", {100, 300, 500}, {0x00, 0xE4, 0x48, 0x81, 0x82, 0x83, 0b10'01'00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_u64(c.values, VALUE_CODECS), c.block);
  }
  // Four one-byte VInts make up the 4; the estimate leaves out the codec byte.
  const ColumnStats empty = stats_of({});
  EXPECT_EQ(BitpackedCodecEstimator().estimate(empty), 4u);
  BlockwiseLinearEstimator blockwise;
  blockwise.finalize();
  EXPECT_EQ(blockwise.estimate(empty), 8u);
}

TEST(U64CodecTest, ChoiceByWhatItPicks) {
  std::vector<uint64_t> ramp17(17), ramp18(18), offsets(2000);
  std::iota(ramp17.begin(), ramp17.end(), 0);
  std::iota(ramp18.begin(), ramp18.end(), 0);
  // A line of slope 37 with a wobble of 0 to 4, so the distance from the line stays small while
  // the values themselves grow past 70000.
  for (size_t i = 0; i < offsets.size(); ++i) offsets[i] = i * 37 + (i * 7919) % 5;
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
    std::vector<CodecType> codecs;
    std::optional<CodecType> chosen;
  };
  // Both ramps need 5 bits a value: 17 values take 85 bits, or 11 bytes, and 18 take 90 bits, or
  // 12. That one extra byte is what breaks the tie against bitpacking.
  const Case cases[] = {
      // 0..16: both take 11 bytes after the statistics; the earlier wins.
      {"tie", ramp17, {CodecType::Bitpacked, CodecType::BlockwiseLinear}, CodecType::Bitpacked},
      {"tie reversed",
       ramp17,
       {CodecType::BlockwiseLinear, CodecType::Bitpacked},
       CodecType::BlockwiseLinear},
      {"line wins",
       ramp18,
       {CodecType::Bitpacked, CodecType::BlockwiseLinear},
       CodecType::BlockwiseLinear},
      {"offsets", offsets, {OFFSET_CODECS[0], OFFSET_CODECS[1]}, CodecType::Linear},
      {"linear alone, 511 values",
       std::vector<uint64_t>(511, 3),
       {CodecType::Linear},
       std::nullopt},
      {"linear alone, 512 values",
       std::vector<uint64_t>(512, 3),
       {CodecType::Linear},
       CodecType::Linear},
      {"nothing offered", {1, 2}, {}, std::nullopt},
  };
  // The choice and the written codec byte must agree, and a refusal must leave the output empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpanIterable<uint64_t> values(c.values);
    EXPECT_EQ(choose_codec(values, c.codecs), c.chosen);
    Bytes out;
    kestrix_common::VecWriter writer(out);
    const auto written = serialize_u64_based_column_values(values, c.codecs, writer);
    if (c.chosen) {
      ASSERT_THAT(written, IsOk());
      EXPECT_EQ(out[0], static_cast<uint8_t>(*c.chosen));
    } else {
      EXPECT_THAT(written, IsErrWithText("No available applicable codec."));
      EXPECT_EQ(written.error().kind(), kx::IoErrorKind::InvalidData);
      EXPECT_THAT(out, IsEmpty());
    }
  }
}

// The largest narrow value needs 56 bits, so the body is 3 * 56 / 8 = 21 bytes. 2^56 needs 57, a
// width the format does not have, so it is stored at 64 bits in 24 bytes.
TEST(U64CodecTest, WidthJumpsTo64From2Pow56) {
  const CodecType bitpacked[] = {CodecType::Bitpacked};
  const std::vector<uint64_t> narrow = {0, 1, (1ull << 56) - 1};
  const std::vector<uint64_t> wide = {0, 1, 1ull << 56};
  // One codec byte, statistics, then 3 values of 56 or of 64 bits.
  const Bytes narrow_block = write_u64(narrow, bitpacked);
  const Bytes wide_block = write_u64(wide, bitpacked);
  EXPECT_EQ(narrow_block.size() - 1 - kestrix_common::num_bytes(stats_of(narrow)), 21u);
  EXPECT_EQ(wide_block.size() - 1 - kestrix_common::num_bytes(stats_of(wide)), 24u);
  for (const auto& [values, block] :
       {std::pair(narrow, narrow_block), std::pair(wide, wide_block)}) {
    auto reader = load_u64_based_column_values(shared(block));
    ASSERT_THAT(reader, IsOk());
    EXPECT_EQ(reader.value()->get_val(2), values[2]);
  }
}

// With minimum 10 and divisor 5 the packed values are 0, 1, 2, 3, 1. The range 11..19 becomes
// 1..1, since 1 / 5 rounds up and 9 / 5 rounds down, and finds rows 1 and 4. For 11..14 the bounds
// cross, 1 above 0, and nothing matches.
TEST(U64CodecTest, BitpackedRangeSearchRoundsIntoPackedValues) {
  const CodecType bitpacked[] = {CodecType::Bitpacked};
  const std::vector<uint64_t> values = {10, 15, 20, 25, 15};
  // The codec's own load starts at the statistics, so the codec byte is cut off first.
  auto loaded = BitpackedCodec::load(shared(write_u64(values, bitpacked)).slice_from(1));
  ASSERT_THAT(loaded, IsOk());
  const BitpackedReader& reader = loaded.value();
  EXPECT_EQ(reader.stats().gcd, 5u);
  struct Case {
    uint64_t low, high;
    std::vector<RowId> hits;
  };
  const Case cases[] = {
      {11, 19, {1, 4}},
      {11, 14, {}},
      {0, 9, {}},
      {0, 10, {0}},
      {26, 100, {}},
      {20, 10, {}},
      {0, ~0ull, {0, 1, 2, 3, 4}},
      {25, 25, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.low << ".." << c.high);
    std::vector<RowId> hits = {99};  // the bit-packed search replaces the list
    reader.get_row_ids_for_value_range({c.low, c.high}, {0, 5}, hits);
    EXPECT_EQ(hits, c.hits);
  }
  // Rows past num_vals are no rows, even at width 0.
  const std::vector<uint64_t> constant(10, 4);
  auto constant_reader = load_u64_based_column_values(shared(write_u64(constant, bitpacked)));
  ASSERT_THAT(constant_reader, IsOk());
  std::vector<RowId> hits;
  // The range of rows is cut from 5000 to the 10 that exist, which leaves 8 and 9.
  constant_reader.value()->get_row_ids_for_value_range({4, 4}, {8, 5000}, hits);
  EXPECT_THAT(hits, ElementsAre(8, 9));
}

TEST(U64CodecTest, RefusesDamagedBlocks) {
  const Bytes good = write_u64(std::vector<uint64_t>{1, 2, 3, 1000}, VALUE_CODECS);
  // The body-cut case expects the bitpacked message, so the block it is cut from must be
  // bitpacked.
  ASSERT_EQ(good[0], 0);
  const auto invalid = kx::IoErrorKind::InvalidData;
  // In the cut statistics, 0x05 lacks the end mark, so the VInt runs off the bytes. The block
  // without a body claims 16 rows of amplitude 1, which need 2 bytes. The good block packs 4
  // values at 10 bits into exactly 5 bytes, so losing one is enough.
  const testutil::Refusal cases[] = {
      {"empty", {}, "Failed to read codec type", invalid},
      {"codec 3", {0x03, 0x80, 0x81, 0x80, 0x80}, "Failed to read codec type", invalid},
      {"codec 255", {0xFF}, "Failed to read codec type", invalid},
      {"gcd 0, bytes end there", {0x00, 0x80, 0x80}, "GCD of 0 is forbidden", invalid},
      {"statistics cut",
       {0x00, 0x80, 0x81, 0x05},
       "Reach end of buffer while reading VInt",
       invalid},
      {"no body",
       {0x00, 0x80, 0x81, 0x81, 0x90},
       "bitpacked column values shorter than its rows need",
       invalid},
      {"body cut", testutil::Bytes(good.begin(), good.end() - 1),
       "bitpacked column values shorter than its rows need", invalid},
  };
  testutil::expect_refusals(
      cases, [](const kestrix_common::SharedBytes& b) { return load_u64_based_column_values(b); });
}

// Only the return of the call matters here; the value read for such a row is unspecified and
// dropped. Row 3 is the first past the end, and the last one is the largest 32-bit row id.
TEST(U64CodecTest, RowsPastTheEndReadSafely) {
  const std::vector<uint64_t> values = {5, 1ull << 60, 7};
  auto reader = load_u64_based_column_values(shared(write_u64(values, VALUE_CODECS)));
  ASSERT_THAT(reader, IsOk());
  for (RowId row : {3u, 4u, 1000u, 0xFFFF'FFFFu}) (void)reader.value()->get_val(row);
}

}  // namespace
}  // namespace kestrix_columnar::column_values
