/*
 * Tests the compact space codec, which replaces 128-bit values with small codes: values in covered
 * ranges are numbered from code 1 upwards, and the gaps between ranges take no codes. write_column
 * and open_column carry a vector to bytes and back, and the tests then check the chosen ranges and
 * code width in the footer, row reads, searches by value and the exact stored bytes. The views of
 * a block as raw codes and as IP addresses are opened from the same writer's output. The last test
 * feeds hand-built blocks to the opener and expects a particular error for each.
 */
#include "kestrix_columnar/column_values/compact_space.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kestrix_columnar/column_values/column_values_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_columnar::column_values {
namespace {

using kx::testkit::IsOk;
using ::testing::ElementsAre;
using testutil::Bytes;
using testutil::shared;

// A plain copy of a covered range, both ends inclusive, with its own equality and printer so that
// a case can list its expected ranges as literals.
struct Range {
  u128 start, end;
  uint32_t compact_start;
};

std::vector<Range> ranges_of(const CompactSpace& space) {
  std::vector<Range> out;
  for (const CoveredRange& r : space.ranges()) out.push_back({r.start, r.end, r.compact_start});
  return out;
}

bool operator==(const Range& a, const Range& b) {
  return a.start == b.start && a.end == b.end && a.compact_start == b.compact_start;
}

// Bounds are printed by their low 64 bits, so U128_MAX shows as 2^64 - 1; the comparison above
// still uses all 128 bits.
void PrintTo(const Range& r, std::ostream* os) {
  *os << "[" << static_cast<uint64_t>(r.start) << ", " << static_cast<uint64_t>(r.end)
      << "] from code " << r.compact_start;
}

Bytes write_column(const std::vector<u128>& values) {
  Bytes out;
  kestrix_common::VecWriter writer(out);
  const SpanIterable<u128> iterable(values);
  // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns void and cannot stand
  // in a function that returns a value.
  EXPECT_THAT(write_compact_space_column(iterable, writer), IsOk());
  return out;
}

CompactSpaceDecompressor open_column(const Bytes& bytes) {
  auto opened = open_compact_space_column(shared(bytes));
  EXPECT_THAT(opened, IsOk());
  return std::move(opened).value();
}

// Cycles through the pattern until there are n rows: repeat({10, 1000}, 4) gives 10, 1000, 10,
// 1000. The pattern must not be empty unless n is 0, since its size is the divisor.
std::vector<u128> repeat(std::vector<u128> pattern, size_t n) {
  std::vector<u128> out;
  for (size_t i = 0; i < n; ++i) out.push_back(pattern[i % pattern.size()]);
  return out;
}

TEST(CompactSpaceTest, PartExamples) {
  struct Case {
    const char* name;
    std::vector<u128> values;
    std::vector<Range> ranges;
    uint8_t num_bits;
  };
  // Code 0 is kept free, so two single-value ranges use codes 1 and 2 and need 2 bits. Covering 10
  // to 1000 as one range takes 991 codes and 10 bits. Over 1000 rows the split saves 8000 bits,
  // over 4 rows only 32, and there the gap stays covered. The last two cases show a limit on gap
  // size: splitting 5 and 8 would also save a bit in each of 1000 rows, yet a gap of two missing
  // values is left covered.
  const Case cases[] = {
      {"no value", {}, {{0, 0, 1}}, 1},
      {"one value", repeat({77}, 5), {{77, 77, 1}}, 1},
      {"zero only", repeat({0}, 3), {{0, 0, 1}}, 1},
      {"gap chosen over 1000 rows", repeat({10, 1000}, 1000), {{10, 10, 1}, {1000, 1000, 2}}, 2},
      {"gap not worth it over 4 rows", repeat({10, 1000}, 4), {{10, 1000, 1}}, 10},
      {"extremes", {0, U128_MAX}, {{0, 0, 1}, {U128_MAX, U128_MAX, 2}}, 2},
      {"two missing: no candidate", repeat({5, 8}, 1000), {{5, 8, 1}}, 3},
      {"three missing: a candidate", repeat({5, 9}, 1000), {{5, 5, 1}, {9, 9, 2}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompactSpaceDecompressor column = open_column(write_column(c.values));
    EXPECT_EQ(ranges_of(column.footer().compact_space), c.ranges);
    EXPECT_EQ(column.footer().num_bits, c.num_bits);
    EXPECT_EQ(column.num_vals(), c.values.size());
    for (uint32_t row = 0; row < c.values.size(); ++row) {
      ASSERT_TRUE(column.get_val(row) == c.values[row]);
      // Code 0 stands for no value, so a row holding it could not be mapped back.
      ASSERT_NE(column.code(row), 0u);
    }
  }
}

TEST(CompactSpaceTest, WholeSpaceColumnKeepsItsCodesIn32Bits) {
  // 0 and 2^128 - 1 make the amplitude overflow, so the count of covered
  // values is one more than the amplitude held. Here the cost rule keeps
  // every inner gap, which leaves [0, 2^32 - 2] and [2^128 - 1] covered:
  // 2^32 codes, one too many unless the inner gaps are taken after all.
  std::vector<u128> values = {0, U128_MAX};
  // The step is about 226 million and i = 19 lands exactly on 2^32 - 2, which gives 21 distinct
  // values together with 0 and U128_MAX.
  for (uint64_t i = 1; i <= 19; ++i) values.push_back(u128{0xFFFF'FFFEu} * i / 19);
  const Bytes bytes = write_column(values);
  const CompactSpaceDecompressor column = open_column(bytes);
  for (uint32_t row = 0; row < values.size(); ++row) {
    ASSERT_TRUE(column.get_val(row) == values[row]) << row;
  }
  // With each distinct value in a range of its own the codes run from 1 to 21. Covering even one
  // of the wide inner gaps would add more than 200 million codes, so this bound proves they were
  // all dropped.
  EXPECT_LE(column.footer().compact_space.max_code(), 21u);
}

TEST(CompactSpaceTest, LongColumnsOfFewAddressesFoldRepeatsWhileCollecting) {
  // Far more rows than the fold threshold, repeats and distinct values mixed.
  std::vector<u128> values = repeat({u128{7} << 100, 42, 9, 42, 1000}, 30000);
  // These neighbours lie 3 apart with two values missing between them, which is too small a gap to
  // split on, as the "two missing" case above shows.
  for (uint64_t i = 0; i < 5000; ++i) values.push_back(u128{i} * 3 + 2000);
  const CompactSpaceDecompressor column = open_column(write_column(values));
  EXPECT_EQ(column.num_vals(), values.size());
  EXPECT_TRUE(column.min_value() == 9);
  EXPECT_TRUE(column.max_value() == u128{7} << 100);
  for (uint32_t row = 0; row < values.size(); ++row) {
    ASSERT_TRUE(column.get_val(row) == values[row]) << row;
  }
}

TEST(CompactSpaceTest, StoredBytes) {
  // Two values over 1000 rows: codes 1 and 2 at width 2, ranges stored as
  // the deltas 10, 0, 990, 0.
  const Bytes bytes = write_column(repeat({10, 1000}, 1000));
  ASSERT_GE(bytes.size(), 3u);
  // The header is the row count as a VInt, low seven bits first with the top bit marking the last
  // byte: 1000 = 7 * 128 + 104 gives 0x68, 0x87. The codec byte 1 follows. In the first code byte
  // row 0 takes the lowest two bits, so codes 1, 2, 1, 2 read from right to left.
  EXPECT_THAT(Bytes(bytes.begin(), bytes.begin() + 4),
              ElementsAre(0x68, 0x87, 0x01, 0b10'01'10'01));
  // Three header bytes, then 1000 codes of 2 bits, which fill 250 bytes exactly.
  const size_t codes_end = 3 + 250;
  const Bytes footer(bytes.begin() + codes_end, bytes.end());
  // Each range bound is stored as its distance from the bound before it, which is why 1000 appears
  // as 990 = 7 * 128 + 94, or 0x5E, 0x87. The closing length counts the footer without its own
  // four bytes: 8 + 1 + 2 + 2 + 1 + 1 + 5 = 20.
  EXPECT_THAT(footer, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0,        // flags
                                  0x8A,                          // min 10
                                  0x68, 0x87,                    // max 1000
                                  0x68, 0x87,                    // 1000 values
                                  2,                             // num_bits
                                  0x82,                          // two ranges
                                  0x8A, 0x80, 0x5E, 0x87, 0x80,  // 10, 0, 990, 0
                                  20, 0, 0, 0));                 // footer length

  const Bytes empty = write_column({});
  // Without rows there are no code bytes and the footer follows the header at once. It still holds
  // one range, [0, 0], and width 1, for a length of 8 + 3 + 1 + 1 + 2 = 15.
  EXPECT_THAT(empty, ElementsAre(0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 1, 0x81,
                                 0x80, 0x80, 15, 0, 0, 0));
}

TEST(CompactSpaceTest, ToCompactAndToValue) {
  const CompactSpace space =
      open_column(write_column(repeat({10, 1000}, 1000))).footer().compact_space;
  EXPECT_EQ(space.to_compact(10).value(), 1u);
  EXPECT_EQ(space.to_compact(1000).value(), 2u);
  // For a value outside the ranges the error carries the number of ranges lying below it, which is
  // also the index of the next range above.
  EXPECT_EQ(space.to_compact(5).error(), 0u);     // below every range
  EXPECT_EQ(space.to_compact(500).error(), 1u);   // in the blank
  EXPECT_EQ(space.to_compact(2000).error(), 2u);  // above every range
  EXPECT_TRUE(space.to_value(1) == u128{10});
  EXPECT_TRUE(space.to_value(2) == u128{1000});
  EXPECT_FALSE(space.to_value(0).has_value());
}

TEST(CompactSpaceTest, RangeSearches) {
  const std::vector<u128> values = repeat({10, 1000, 10, 5000}, 1000);
  const CompactSpaceDecompressor column = open_column(write_column(values));
  // The cases below rely on blanks at 11 to 999 and 1001 to 4999, so the split into three ranges
  // is checked first.
  ASSERT_EQ(column.footer().compact_space.ranges().size(), 3u);
  struct Case {
    const char* name;
    u128 low, high;
    bool untouched;  // the list keeps its entry 99
    std::vector<RowId> hits;
  };
  // Bounds are inclusive, and one that falls in a blank acts as if moved inwards to the nearest
  // covered value. 11 to 1000 thus finds just the rows of 1000, and 10 to 999 just those of 10.
  const Case cases[] = {
      {"inside one blank", 11, 999, true, {}},
      {"below everything", 0, 9, true, {}},
      {"above everything", 5001, U128_MAX, true, {}},
      {"high below low", 1000, 10, true, {}},
      {"blank to covered", 11, 1000, false, {1, 5, 9}},
      {"covered to blank", 10, 999, false, {0, 2, 4, 6, 8, 10}},
      {"whole space", 0, U128_MAX, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"exact", 5000, 5000, false, {3, 7, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seeded entry tells two outcomes apart: a search that cannot match leaves the list as it
    // was, while one that reaches a covered range replaces its contents.
    std::vector<RowId> hits = {99};
    column.get_row_ids_for_value_range({c.low, c.high}, {0, 12}, hits);
    if (c.untouched) {
      EXPECT_THAT(hits, ElementsAre(99));
    } else {
      EXPECT_EQ(hits, c.hits);
    }
  }
}

TEST(CompactSpaceTest, U64AccessorShowsCodes) {
  const std::vector<u128> values = repeat({10, 1000}, 1000);
  const CompactSpaceU64Accessor codes(open_column(write_column(values)));
  EXPECT_EQ(codes.get_val(0), 1u);
  EXPECT_EQ(codes.get_val(1), 2u);
  // The bounds are codes as well, not the values 10 and 1000.
  EXPECT_EQ(codes.min_value(), 1u);
  EXPECT_EQ(codes.max_value(), 2u);
  struct Case {
    uint64_t low, high;
    std::vector<RowId> hits;  // {99} when the list is left alone
  };
  // Codes in use are 1 and 2. The range 3 to 9 lies above them and leaves the list alone, as does
  // 0 to 0. In the last case the low bound shrinks to 1 once cut to 32 bits, so the search becomes
  // 1 to 1 and finds rows 0 and 2.
  const Case cases[] = {
      {1, 2, {0, 1, 2, 3}}, {2, 2, {1, 3}},
      {0, 1, {0, 2}},  // code 0 holds nothing
      {0, 0, {99}},         {3, 9, {99}},
      {2, 1, {99}},         {(1ull << 32) + 1, 1, {0, 2}},  // only the low 32 bits count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.low << ".." << c.high);
    std::vector<RowId> hits = {99};
    codes.get_row_ids_for_value_range({c.low, c.high}, {0, 4}, hits);
    EXPECT_EQ(hits, c.hits);
  }
}

TEST(CompactSpaceTest, TypedIpAddresses) {
  IpAddr a{}, b{};
  // The last byte is the least significant one, so this address equals the stored value 1.
  a[15] = 1;  // ::1
  b.fill(0xFF);
  const std::vector<u128> values = {1, ~u128{0}, 1};
  auto column = open_u128_column_values<IpAddr>(shared(write_column(values)));
  ASSERT_THAT(column, IsOk());
  EXPECT_EQ(column.value()->get_val(1), b);
  EXPECT_EQ(column.value()->min_value(), a);
  std::vector<RowId> hits;
  column.value()->get_row_ids_for_value_range({a, a}, {0, 3}, hits);
  EXPECT_THAT(hits, ElementsAre(0, 2));
}

TEST(CompactSpaceTest, RefusesDamagedBlocks) {
  const Bytes good = write_column(repeat({10, 1000}, 40));
  // Keeps a valid header and codes and swaps in a hand-written footer. The final four bytes of
  // each tail are its length, low byte first, and must match the bytes before them for the opener
  // to reach the check a case is meant to hit.
  auto replace_tail = [&](std::vector<uint8_t> footer_and_len) {
    // The 10 code bytes after the header (40 codes of 2 bits), then our footer.
    Bytes out(good.begin(), good.begin() + 2 + 10);
    out.insert(out.end(), footer_and_len.begin(), footer_and_len.end());
    return out;
  };
  const auto invalid = kx::IoErrorKind::InvalidData;
  const auto eof = kx::IoErrorKind::UnexpectedEof;
  // The cases go step by step deeper into the block. Among the later ones, 1000 rows of 2 bits
  // need 250 bytes where 10 are present, a maximum of 1001 (0x69, 0x87) lies past the last range,
  // and the deltas 10, 0, 0, 0 make the second range start where the first ends.
  const testutil::Refusal cases[] = {
      {"no header", {}, "Reach end of buffer while reading VInt", invalid},
      {"no codec byte", {0x81}, "failed to fill whole buffer", eof},
      {"codec 0", {0x81, 0x00}, "Unknown code `0.`", invalid},
      {"codec 2", {0x81, 0x02, 0, 0, 0, 0}, "Unknown code `2.`", invalid},
      {"under 4 bytes",
       {0x81, 0x01, 0, 0},
       "compact space column values shorter than 4 bytes",
       invalid},
      {"footer length past the bytes",
       {0x81, 0x01, 0, 9, 0, 0, 0},
       "compact space column values length runs past the bytes",
       invalid},
      {"flags cut", replace_tail({0, 0, 0, 3, 0, 0, 0}), "failed to fill whole buffer", eof},
      {"bounds cut", replace_tail({0, 0, 0, 0, 0, 0, 0, 0, 0x8A, 9, 0, 0, 0}),
       "Reach end of buffer while reading VInt", invalid},
      {"width missing", replace_tail({0, 0, 0, 0, 0, 0, 0, 0, 0x8A, 0x68, 0x87, 0xA8, 12, 0, 0, 0}),
       "failed to fill whole buffer", eof},
      {"width 60", replace_tail({0,    0,    0,  0,    0,    0,    0,  0, 0x8A, 0x68,
                                 0x87, 0xA8, 60, 0x81, 0x8A, 0x80, 16, 0, 0,    0}),
       "invalid bit width 60", invalid},
      {"no range",
       replace_tail({0, 0, 0, 0, 0, 0, 0, 0, 0x8A, 0x68, 0x87, 0xA8, 2, 0x80, 14, 0, 0, 0}),
       "compact space without ranges", invalid},
      {"ranges cut", replace_tail({0,    0,    0, 0,    0,    0,    0,  0, 0x8A, 0x68,
                                   0x87, 0xA8, 2, 0x82, 0x8A, 0x80, 16, 0, 0,    0}),
       "Reach end of buffer while reading VInt", invalid},
      {"codes short of the rows",
       replace_tail({0,    0, 0,    0,    0,    0,    0,    0,    0x8A, 0x68, 0x87, 0x68,
                     0x87, 2, 0x82, 0x8A, 0x80, 0x5E, 0x87, 0x80, 20,   0,    0,    0}),
       "compact space codes shorter than its rows need", invalid},
      {"maximum outside every range",
       replace_tail({0, 0,    0,    0,    0,    0,    0,    0,  0x8A, 0x69, 0x87, 0xA8,
                     2, 0x82, 0x8A, 0x80, 0x5E, 0x87, 0x80, 19, 0,    0,    0}),
       "compact space bounds lie outside its ranges", invalid},
      {"ranges out of order",
       replace_tail({0,    0, 0,    0,    0,    0,    0,    0,  0x8A, 0x68, 0x87,
                     0xA8, 2, 0x82, 0x8A, 0x80, 0x80, 0x80, 18, 0,    0,    0}),
       "compact space ranges out of order", invalid},
  };
  // The undamaged block must open, otherwise the refusals below could come from the shared prefix
  // instead of the altered tails.
  ASSERT_THAT(open_compact_space_column(shared(good)), IsOk());
  testutil::expect_refusals(
      cases, [](const kestrix_common::SharedBytes& b) { return open_compact_space_column(b); });
}

}  // namespace
}  // namespace kestrix_columnar::column_values
