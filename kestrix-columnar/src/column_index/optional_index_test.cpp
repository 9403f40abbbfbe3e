/*
 * Builds optional indexes from lists of rows and checks both the stored bytes and the answers of
 * the opened index. Row lists go through write_optional_index where a test looks at or damages the
 * bytes, and through open_optional where it only queries. The lists must be sorted and free of
 * duplicates, because position k in the list is taken as the row of rank k. Valid indexes mostly
 * end in check_against_reference, while the damage tests edit written bytes and hand them to
 * OptionalIndex::open directly.
 */
#include "kestrix_columnar/column_index/optional_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "kestrix_columnar/column_index/column_index_testing.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/byte_order.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_columnar::column_index {
namespace {

using kestrix_common::SharedBytes;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using ::testing::ElementsAre;
using testutil::Bytes;
using testutil::open_optional;
using testutil::random_rows;
using testutil::write_optional_index;

// Every query of the index against a std::set of its rows: contains, rank and
// rank_if_exists of every row (and past the end), a cursor over every rank,
// and one-off selects.
void check_against_reference(const OptionalIndex& index, const std::vector<RowId>& rows,
                             uint32_t num_rows) {
  const std::set<RowId> reference(rows.begin(), rows.end());
  ASSERT_EQ(index.num_rows(), num_rows);
  ASSERT_EQ(index.num_non_null_rows(), rows.size());
  ASSERT_EQ(index.block_metas().size(), num_blocks_of(num_rows));
  // Counts the present rows below the current one. It is compared before it grows, since rank
  // excludes the row itself: with rows 2 and 5, rank(5) is 1 and rank(6) is 2.
  uint32_t rank = 0;
  for (uint64_t r = 0; r < num_rows; ++r) {
    const auto row = static_cast<RowId>(r);
    const bool present = reference.count(row) != 0;
    ASSERT_EQ(index.contains(row), present) << "row " << row;
    ASSERT_EQ(index.rank(row), rank) << "row " << row;
    ASSERT_EQ(index.rank_if_exists(row), present ? std::optional<uint32_t>(rank) : std::nullopt)
        << "row " << row;
    rank += present ? 1 : 0;
  }
  // Sums are taken in 64 bits so that num_rows + 1 cannot wrap to row 0; a value that no longer
  // fits a RowId is skipped.
  for (uint64_t past : {uint64_t{num_rows}, uint64_t{num_rows} + 1, uint64_t{0xFFFFFFFF}}) {
    if (past > 0xFFFFFFFF) continue;
    EXPECT_EQ(index.rank(static_cast<RowId>(past)), rows.size());
  }
  EXPECT_EQ(index.rows(), rows);
  // A cursor over every third rank, then one-off selects.
  OptionalIndexSelectCursor cursor = index.select_cursor();
  // One cursor serves the whole loop, so ranks must rise. The gaps make it clear several bits of a
  // dense entry in one call and step over entries and blocks.
  for (size_t k = 0; k < rows.size(); k += 3) {
    ASSERT_EQ(cursor.select(static_cast<uint32_t>(k)), rows[k]) << "rank " << k;
  }
  // The step is at least 1, as fewer than 17 rows would give 0 and never end. 5120 rows give a
  // step of 301.
  for (size_t k = 0; k < rows.size(); k += std::max<size_t>(1, rows.size() / 17)) {
    ASSERT_EQ(index.select(static_cast<uint32_t>(k)), rows[k]) << "rank " << k;
  }
}

TEST(OptionalIndexTest, PartExamplesByteForByte) {
  // 0x8A is the VInt 10 with its stop bit, then come offsets 2 and 5 as u16. The metadata word is
  // (2 - 1) << 16 | block 0, so its bytes are 00 00 01 00, and the block count 1 closes the index.
  const RowId two_five[] = {2, 5};
  EXPECT_THAT(write_optional_index(two_five, 10),
              ElementsAre(0x8A, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00));
  EXPECT_THAT(write_optional_index({}, 0), ElementsAre(0x80, 0x00, 0x00));

  // With no rows there is no block entry to look up: rank returns the total because every row is
  // at or past num_rows, and contains and rank_if_exists stop at the block bound.
  const OptionalIndex empty = open_optional({}, 0);
  EXPECT_TRUE(empty.block_metas().empty());
  EXPECT_EQ(empty.num_non_null_rows(), 0u);
  EXPECT_EQ(empty.rank(0), 0u);
  EXPECT_EQ(empty.rank(1234567), 0u);
  EXPECT_FALSE(empty.contains(0));
  EXPECT_EQ(empty.rank_if_exists(0), std::nullopt);
}

TEST(OptionalIndexTest, BlockFormsAtTheDenseThreshold) {
  struct Case {
    uint32_t num_vals;
    OptionalBlockKind kind;
    size_t data_bytes;
  };
  // A sparse block takes 2 bytes per value, so 5119 values need 10238; from 5120 on the size stays
  // at 1024 entries of 10 bytes.
  const Case cases[] = {
      {5119, OptionalBlockKind::Sparse, 10238},
      {5120, OptionalBlockKind::Dense, 10240},
      {65536, OptionalBlockKind::Dense, 10240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_vals);
    // Spread the values over the block: every k-th row.
    std::vector<RowId> rows;
    for (uint32_t i = 0; i < c.num_vals; ++i) {
      // The quotients are distinct because num_vals is at most 65536: 5119 values give rows 0, 12,
      // 25, and 65536 values give every row.
      rows.push_back(static_cast<RowId>(uint64_t{i} * 65536 / c.num_vals));
    }
    const Bytes bytes = write_optional_index(rows, 65536);
    // VInt 65536 (3 bytes), the block, one metadata entry, the count.
    ASSERT_EQ(bytes.size(), 3 + c.data_bytes + 4 + 2);
    const uint32_t meta = kestrix_common::load_le<uint32_t>(bytes.data() + 3 + c.data_bytes);
    // The count is stored minus one so that 65536 values fit the upper 16 bits; the lower half is
    // block id 0.
    EXPECT_EQ(meta, (c.num_vals - 1) << 16);
    const OptionalIndex index = open_optional(rows, 65536);
    EXPECT_EQ(index.block_metas()[0].kind, c.kind);
    check_against_reference(index, rows, 65536);
  }
  // A full block: every word all ones, ranks 0, 64, 128, ...
  std::vector<RowId> all(65536);
  for (uint32_t i = 0; i < 65536; ++i) all[i] = i;
  const Bytes bytes = write_optional_index(all, 65536);
  for (size_t w = 0; w < DENSE_NUM_ENTRIES; ++w) {
    const uint8_t* entry = bytes.data() + 3 + w * DENSE_ENTRY_NUM_BYTES;
    ASSERT_EQ(kestrix_common::load_le<uint64_t>(entry), ~uint64_t{0});
    ASSERT_EQ(kestrix_common::load_le<uint16_t>(entry + 8), 64 * w);
  }
  EXPECT_EQ(kestrix_common::load_le<uint32_t>(bytes.data() + 3 + 10240), 0xFFFF0000u);
}

TEST(OptionalIndexTest, DenseBlockStoppingInEntryTen) {
  // The 704 offsets of entries 0 to 10: entries 11 to 1023 are empty and
  // carry the block's total.
  std::vector<uint16_t> offsets;
  for (uint16_t o = 0; o < 704; ++o) offsets.push_back(o);
  Bytes block;
  kestrix_common::VecWriter writer(block);
  // Calls the dense codec directly, because the index writer would store a block of only 704
  // values as sparse.
  ASSERT_THAT(serialize_dense_codec(offsets, writer), IsOk());
  ASSERT_EQ(block.size(), DENSE_BLOCK_NUM_BYTES);
  for (size_t w = 11; w < DENSE_NUM_ENTRIES; ++w) {
    const uint8_t* entry = block.data() + w * DENSE_ENTRY_NUM_BYTES;
    ASSERT_EQ(kestrix_common::load_le<uint64_t>(entry), 0u);
    ASSERT_EQ(kestrix_common::load_le<uint16_t>(entry + 8), 704u);
  }
  // Metadata that claims 5120 values opens the block dense (damage the
  // format cannot tell): select of its last real rank is the highest row of
  // entry 10, and ranks past it stay bounded.
  Bytes forged = {0x00, 0x00, 0x84};  // VInt 65536
  forged.insert(forged.end(), block.begin(), block.end());
  // 5120 is the smallest count that open reads as dense. The claimed total is then 5120 although
  // only 704 bits are set.
  const uint32_t meta = (5120 - 1) << 16;
  for (int i = 0; i < 4; ++i) forged.push_back(static_cast<uint8_t>(meta >> (8 * i)));
  forged.push_back(1);
  forged.push_back(0);
  kx::IoResult<OptionalIndex> index = OptionalIndex::open(SharedBytes(forged));
  ASSERT_THAT(index, IsOk());
  EXPECT_EQ(index.value().block_metas()[0].kind, OptionalBlockKind::Dense);
  // Entry 11 carries rank 704, above 703, so the cursor stays in entry 10 with rank 640. Clearing
  // 63 bits leaves bit 63, and 10 * 64 + 63 is 703.
  EXPECT_EQ(index.value().select(703), 703u);
  EXPECT_EQ(index.value().rank(704), 704u);
  EXPECT_FALSE(index.value().contains(704));
}

TEST(OptionalIndexTest, EmptyBlocksBetweenStoredOnes) {
  // Values in blocks 0 and 3 only.
  const std::vector<RowId> rows = {7, 9, 3 * 65536 + 1, 3 * 65536 + 40000};
  const uint32_t num_rows = 4 * 65536;
  const OptionalIndex index = open_optional(rows, num_rows);
  ASSERT_EQ(index.block_metas().size(), 4u);
  for (int b : {1, 2}) {
    SCOPED_TRACE(b);
    const OptionalBlockMeta& meta = index.block_metas()[static_cast<size_t>(b)];
    // An empty block repeats the state at its position: the two values of block 0 give rank 2 and
    // occupy 4 bytes, so the next data starts at offset 4.
    EXPECT_EQ(meta, (OptionalBlockMeta{OptionalBlockKind::Sparse, 0, 2, 4}));
    EXPECT_FALSE(index.contains(static_cast<RowId>(b) * 65536 + 5));
    EXPECT_EQ(index.rank(static_cast<RowId>(b) * 65536 + 5), 2u);
  }
  // Blocks 1, 2 and 3 all have rank 2 before them; select has to settle on the last of these, the
  // one that holds the value.
  EXPECT_EQ(index.select(2), 3 * 65536 + 1);
  EXPECT_EQ(index.rank_if_exists(5 * 65536), std::nullopt);
  EXPECT_FALSE(index.contains(5 * 65536));
  check_against_reference(index, rows, num_rows);
}

TEST(OptionalIndexTest, MatchesSetReferenceOverRandomRowSets) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // The sizes lie around the 64-row entry and the 65,536-row block: 65537 leaves a last block of
  // one row, and the largest size one of 17.
  const uint32_t sizes[] = {1, 63, 64, 65535, 65536, 65537, 3 * 65536 + 17};
  // 5119 / 65536 and 5121 / 65536 aim at counts close to the dense threshold in a full block.
  const double densities[] = {0.0, 0.0005, 0.05, 5119.0 / 65536, 5121.0 / 65536, 0.5, 0.99, 1.0};
  for (uint32_t num_rows : sizes) {
    for (double density : densities) {
      for (bool gaps : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << num_rows << " rows, density " << density << (gaps ? ", gaps" : ""));
        const std::vector<RowId> rows = random_rows(num_rows, density, rng, gaps);
        check_against_reference(open_optional(rows, num_rows), rows, num_rows);
        // A failed ASSERT returns only from check_against_reference, so the loops have to be left
        // here.
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(OptionalIndexTest, RefusesDamagedMetadata) {
  // 65546 rows; sparse block 0 with rows 1, 2; sparse block 1 (10 rows)
  // with row 3.
  const std::vector<RowId> rows = {1, 2, 65536 + 3};
  const Bytes good = write_optional_index(rows, 65536 + 10);
  // A 3-byte VInt, three u16 rows, two metadata words and the count; the fixed byte positions used
  // below rest on this layout.
  ASSERT_EQ(good.size(), 3 + 6 + 8 + 2u);
  // The undamaged words are 1 << 16 (block 0, two values) and 1 (block 1, one value).
  auto with_meta = [&](uint32_t first, uint32_t second) {
    Bytes b = good;
    kestrix_common::store_le(first, b.data() + 9);
    kestrix_common::store_le(second, b.data() + 13);
    return b;
  };
  // Overwrites the VInt in place, so num_rows must encode to 3 bytes like the original, as 65536
  // does.
  auto with_rows = [&](uint32_t num_rows) {
    Bytes b = good;
    std::vector<uint8_t> vint;
    kestrix_common::serialize_vint_into_vec(num_rows, vint);
    std::copy(vint.begin(), vint.end(), b.begin());
    return b;
  };
  // Block 0's rows sit at bytes 3 and 5, block 1's row at byte 7.
  auto with_row = [&](size_t at, uint16_t row) {
    Bytes b = good;
    kestrix_common::store_le(row, b.data() + at);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // Each input has to pass the checks that come before the one it names. For example, 2 << 16
  // claims three values for block 0, whose rows 1, 2, 3 still rise but use up all 6 data bytes,
  // leaving none for block 1. 10 << 16 | 1 claims 11 values in a block of 10 rows, and row 10
  // there is one past the last, 9.
  const Case cases[] = {
      {"one byte", {0x00}, "optional index shorter than its block count"},
      {"VInt cut short", {0x00, 0x00, 0x00}, "Reach end of buffer while reading VInt"},
      {"count past the VInt",
       {0x81, 0x01, 0x00},
       "optional index block metadata runs into its row count"},
      {"ids equal", with_meta(1u << 16, 0),
       "optional index block ids out of order or past the rows"},
      {"ids falling", with_meta(1u << 16 | 1, 0),
       "optional index block ids out of order or past the rows"},
      {"id past the rows", with_meta(1u << 16, 2),
       "optional index block ids out of order or past the rows"},
      {"fewer rows than block 1", with_rows(65536),
       "optional index block ids out of order or past the rows"},
      {"more values than rows", with_meta(1u << 16, 10u << 16 | 1),
       "optional index block holds more values than rows"},
      {"block past the data", with_meta(2u << 16, 1),
       "optional index block lies outside the block data"},
      {"sparse rows falling", with_row(3, 5),
       "optional index sparse block rows out of order or past the rows"},
      {"sparse rows repeated", with_row(5, 1),
       "optional index sparse block rows out of order or past the rows"},
      {"sparse row at num_rows", with_row(7, 10),
       "optional index sparse block rows out of order or past the rows"},
      {"sparse row past num_rows", with_row(7, 0xFFFF),
       "optional index sparse block rows out of order or past the rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(OptionalIndex::open(SharedBytes(c.bytes)), IsErrWithText(c.text));
  }
  // The unedited bytes open, so each refusal based on them comes from its edit.
  EXPECT_THAT(OptionalIndex::open(SharedBytes(good)), IsOk());
}

TEST(OptionalIndexTest, EveryByteFlipAndCutOpensOrFailsCleanly) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::vector<RowId> rows = random_rows(70000, 0.02, rng);
  // These 6000 rows exceed the threshold of 5120. Block 1 has only 4464 rows, so it cannot become
  // dense and both block forms are damaged.
  for (RowId r = 10000; r < 16000; ++r) rows.push_back(r);  // block 0 dense
  std::sort(rows.begin(), rows.end());
  // The added run may repeat random rows; unique drops only adjacent duplicates and so needs the
  // sort first.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const Bytes good = write_optional_index(rows, 70000);
  // Damaged bytes may still open, and their answers are then undefined for this test: results are
  // dropped, and only the calls returning matters.
  auto exercise = [](const Bytes& bytes) {
    kx::IoResult<OptionalIndex> index = OptionalIndex::open(SharedBytes(bytes));
    if (index.is_err()) return;
    const OptionalIndex& ix = index.value();
    OptionalIndexSelectCursor cursor = ix.select_cursor();
    for (uint32_t k = 0; k < ix.num_non_null_rows() + 2; k += 97) (void)cursor.select(k);
    // Runs to twice the 70000 rows written, so queries past the end are made as well.
    for (RowId r = 0; r < 140000; r += 211) {
      (void)ix.contains(r);
      (void)ix.rank(r);
      (void)ix.rank_if_exists(r);
    }
  };
  // The metadata tail byte by byte; the block data in strides.
  for (size_t i = 0; i < good.size(); i += i + 16 < good.size() - 32 ? 61 : 1) {
    Bytes flipped = good;
    flipped[i] ^= 0x5A;
    exercise(flipped);
    // Keeps the first i bytes, so open takes its block count from whatever two bytes now come
    // last; for i = 0 the input is empty and is refused as too short.
    exercise(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(i)));
  }
}

}  // namespace
}  // namespace kestrix_columnar::column_index
