#include "kestrix_sstable/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <vector>

#include "kestrix_fst/inner_map.h"
#include "kestrix_sstable/sstable_testing.h"
#include "kx/testkit/matchers.h"

namespace kestrix_sstable {
namespace {

using testutil::Bytes;
using testutil::put_le;
using testutil::stored_block;

Bytes trailer(uint64_t fst_len, uint64_t index_offset, uint64_t num_keys) {
  Bytes out;
  put_le(out, fst_len, 8);
  put_le(out, index_offset, 8);
  put_le(out, num_keys, 8);
  put_le(out, 3, 4);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes END_MARKER = {0, 0, 0, 0};

TEST(WriterTest, EmptyTableIsEndMarkerAndTrailer) {
  const Bytes table = testutil::void_table(std::vector<std::string>{});
  EXPECT_EQ(table, concat({END_MARKER, trailer(0, 4, 0)}));
  EXPECT_EQ(table.size(), 32u);
}

TEST(WriterTest, OneBlockTableHasNoIndex) {
  // a: keep 0 add 1; ab: keep 1 add 1; b: keep 0 add 1.
  const Bytes keys = {0x10, 'a', 0x11, 'b', 0x10, 'b'};
  const Bytes block = stored_block(keys);
  EXPECT_EQ(testutil::void_table(std::vector<std::string>{"a", "ab", "b"}),
            concat({block, END_MARKER, trailer(0, block.size() + 4, 3)}));
}

TEST(WriterTest, RangeTableStoresBoundariesBeforeKeys) {
  const std::vector<std::pair<std::string, ByteRange>> entries = {{"a", {0, 10}}, {"b", {10, 25}}};
  // Three boundaries 0, 10, 25 as deltas 0, 10, 15.
  const Bytes payload = {0x03, 0x00, 0x0A, 0x0F, 0x10, 'a', 0x10, 'b'};
  const Bytes block = stored_block(payload);
  EXPECT_EQ(testutil::range_table(entries),
            concat({block, END_MARKER, trailer(0, block.size() + 4, 2)}));
}

TEST(WriterTest, KeyEntryHeaders) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    Bytes key_section;
  };
  const std::string p15(15, 'p');
  const std::string p16(16, 'p');
  const std::string s15(15, 's');
  const std::string s16(16, 's');
  const Case cases[] = {
      {"empty first key", {"", "a"}, {0x00, 0x10, 'a'}},
      {"keep 15 add 15",
       {p15, p15 + s15},
       concat({{0xF0}, Bytes(15, 'p'), {0xFF}, Bytes(15, 's')})},
      {"keep 16",
       {p16, p16 + "s"},
       concat({{0x01, 0x00, 0x10}, Bytes(16, 'p'), {0x01, 0x10, 0x01, 's'}})},
      {"add 16", {"a", "a" + s16}, concat({{0x10, 'a', 0x01, 0x01, 0x10}, Bytes(16, 's')})},
      {"add 200 in two LEB128 bytes",
       {std::string(200, 'z')},
       concat({{0x01, 0x00, 0xC8, 0x01}, Bytes(200, 'z')})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = stored_block(c.key_section);
    EXPECT_EQ(testutil::void_table(c.keys),
              concat({block, END_MARKER, trailer(0, block.size() + 4, c.keys.size())}));
  }
}

// Keys of 200 bytes whose first byte counts up from 1 and whose rest is
// random: every entry is 204 bytes (keep 0, long header), and nothing in a
// block repeats for zstd to gain from.
std::vector<Bytes> incompressible_keys(size_t n) {
  std::mt19937_64 rng(0x5EED);
  std::vector<Bytes> keys;
  for (size_t i = 0; i < n; ++i) {
    Bytes key = {static_cast<uint8_t>(i + 1)};
    while (key.size() < 200) key.push_back(static_cast<uint8_t>(rng() >> 56));
    keys.push_back(key);
  }
  return keys;
}

Bytes entry_of(const Bytes& key) { return concat({{0x01, 0x00, 0xC8, 0x01}, key}); }

TEST(WriterTest, TwoBlockTableWithIndex) {
  // 20 entries of 204 bytes make 4080 > 4000 bytes: the block closes after
  // the 20th key and the 21st starts the second block.
  const std::vector<Bytes> keys = incompressible_keys(21);
  Bytes first_keys;
  for (size_t i = 0; i < 20; ++i) first_keys = concat({first_keys, entry_of(keys[i])});
  const Bytes block0 = stored_block(first_keys);  // not smaller compressed
  const Bytes block1 = stored_block(entry_of(keys[20]));
  ASSERT_EQ(block0.size(), 4085u);
  ASSERT_EQ(block1.size(), 209u);

  // The first block's separator: its last key cut after the byte following
  // the (empty) common prefix with the next key, raised by one.
  Bytes separator = {keys[19][0], static_cast<uint8_t>(keys[19][1] + 1)};
  ASSERT_NE(keys[19][1], 0xFF);
  Bytes fst;
  {
    auto builder =
        kestrix_fst::MapBuilder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(fst));
    ASSERT_TRUE(builder.is_ok());
    ASSERT_TRUE(builder->insert(separator, 0).is_ok());
    ASSERT_TRUE(builder->insert(keys[20], 1).is_ok());
    ASSERT_TRUE(std::move(builder).value().finish().is_ok());
  }
  // Store: blocks [0, 4085) ord 0 and [4085, 4294) ord 20. Range points
  // (1, 4085), (2, 4294): slope (4294 + 4085 + 1) / 3 = 2793, deviation
  // 1292, width 12. Ordinal point (1, 20): slope 20, width 1. Residuals:
  // 4085 - 2793 + 2048 = 3340, 20 - 20 + 1 = 1, 4294 - 5586 + 2048 = 756.
  Bytes meta;
  put_le(meta, 0, 8);     // offset of the packed data
  put_le(meta, 0, 8);     // reference start
  put_le(meta, 0, 8);     // reference ordinal
  put_le(meta, 2793, 4);  // range slope
  put_le(meta, 20, 4);    // ordinal slope
  meta.push_back(1);      // ordinal width
  meta.push_back(12);     // range width
  put_le(meta, 1, 2);     // two addresses
  Bytes packed;
  put_le(packed, 3340 | (1u << 12) | (756u << 13), 4);  // 25 bits
  Bytes store;
  put_le(store, 36, 8);
  store = concat({store, meta, packed});

  const uint64_t index_offset = block0.size() + block1.size() + 4;
  Bytes table;
  {
    Writer<VoidSSTable, kestrix_common::VecWriter> writer{kestrix_common::VecWriter(table)};
    for (const Bytes& key : keys) ASSERT_TRUE(writer.insert(key).is_ok());
    ASSERT_TRUE(std::move(writer).finish().is_ok());
  }
  EXPECT_EQ(table, concat({block0, block1, END_MARKER, fst, store,
                           trailer(fst.size(), index_offset, 21)}));
}

// A block closes after the insert that takes its key section past 4000
// bytes, not at exactly 4000, and the next block stores its first key whole.
TEST(WriterTest, BlockClosesPastThreshold) {
  // Entries of 16 bytes: keep 0 (the first byte differs), add 15.
  std::vector<std::string> keys;
  for (size_t i = 0; i < 251; ++i) keys.push_back(static_cast<char>(i + 1) + std::string(14, 'x'));
  keys.push_back(keys.back() + "y");  // shares 15 bytes with its predecessor
  const Bytes table = testutil::void_table(keys);
  auto dict = testutil::open<VoidSSTable>(table);
  ASSERT_FALSE(dict.core().index().is_single_block());
  // 250 entries make exactly 4000 bytes and leave the block open; the 251st
  // closes it.
  const auto second = dict.core().index().get_block(1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first_ordinal, 251u);
  const Bytes expected = testutil::stored_block(
      concat({{0x01, 0x00, 0x10}, Bytes(keys[251].begin(), keys[251].end())}));
  EXPECT_EQ(Bytes(table.begin() + second->byte_range.start, table.begin() + second->byte_range.end),
            expected);
}

TEST(WriterTest, CompressesLargeBlocksOnlyWhenSmaller) {
  struct Case {
    std::string name;
    size_t payload_len;
    bool random;
    uint8_t flag;
  };
  const Case cases[] = {
      {"2048 bytes stored", 2048, false, 0},
      {"2049 compressible bytes compressed", 2049, false, 1},
      {"2049 random bytes stored", 2049, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One key whose entry (4-byte long header + key) is the whole payload.
    std::mt19937_64 rng(7);
    std::string key(c.payload_len - 4, 'k');
    if (c.random) {
      for (char& ch : key) ch = static_cast<char>(rng() >> 56);
    }
    const Bytes table = testutil::void_table(std::vector<std::string>{key});
    ASSERT_GE(table.size(), 5u);
    const uint32_t len = table[0] | table[1] << 8 | table[2] << 16 | table[3] << 24;
    EXPECT_EQ(table[4], c.flag);
    if (c.flag == 0) {
      EXPECT_EQ(len, c.payload_len + 1);
    } else {
      // The frame holds the payload: header and key.
      std::vector<uint8_t> out(c.payload_len);
      const size_t n = ZSTD_decompress(out.data(), out.size(), table.data() + 5, len - 1);
      ASSERT_FALSE(ZSTD_isError(n));
      ASSERT_EQ(n, c.payload_len);
      EXPECT_EQ(out[0], LONG_FORM_MARKER);
      EXPECT_EQ(std::string(out.begin() + 4, out.end()), key);
      EXPECT_LT(len - 1, c.payload_len);
    }
  }
}

TEST(WriterTest, RangeValuesMustFollowEachOther) {
  Bytes out;
  Writer<RangeSSTable, kestrix_common::VecWriter> writer{kestrix_common::VecWriter(out)};
  ASSERT_TRUE(writer.insert("a", ByteRange{0, 10}).is_ok());
  EXPECT_DEATH((void)writer.insert("b", ByteRange{11, 20}), "a range must start where");
}

TEST(WriterTest, KeysOutOfOrderStopWithinBlock) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::string message;
  };
  const Case cases[] = {
      {"smaller", {"b", "a"}, "Keys should be increasing. \\(\\[98\\] > \\[97\\]\\)"},
      {"equal", {"ab", "ab"}, "Keys should be increasing. \\(\\[97, 98\\] > \\[97, 98\\]\\)"},
      {"prefix", {"abc", "ab"}, "Keys should be increasing. \\(\\[97, 98, 99\\] > \\[97, 98\\]\\)"},
      {"empty twice", {"", ""}, "Keys should be increasing. \\(\\[\\] > \\[\\]\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH((void)testutil::void_table(c.keys), c.message);
  }
}

TEST(WriterTest, KeysOutOfOrderStopAtBlockStart) {
  // 21 incompressible keys close the first block after the 20th key; the
  // next key is then checked by the index builder against the block's last.
  std::vector<Bytes> keys = incompressible_keys(20);
  keys.push_back(keys.back());
  EXPECT_DEATH((void)testutil::void_table(keys), "assertion failed: &left\\[\\.\\.\\] < right");
}

// A sink that fails after a number of bytes.
class FailingWrite final : public kestrix_common::Write {
 public:
  explicit FailingWrite(size_t budget) : budget_(budget) {}
  kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
    if (buf.size() > budget_) return kx::Err(kx::IoError(kx::IoErrorKind::StorageFull, "full"));
    budget_ -= buf.size();
    return buf.size();
  }
  kx::IoResult<void> flush() override { return {}; }

 private:
  size_t budget_;
};

TEST(WriterTest, WriteErrorsReachInsertOrFinish) {
  // Blocks go through an 8192-byte buffer, so an early failure shows at
  // finish; a large block passes through at once and fails its insert.
  {
    Writer<VoidSSTable, FailingWrite> writer{FailingWrite(10)};
    ASSERT_TRUE(writer.insert("a").is_ok());
    EXPECT_THAT(std::move(writer).finish(), kx::testkit::IsErrWithText("full"));
  }
  {
    Writer<VoidSSTable, FailingWrite> writer{FailingWrite(10)};
    std::mt19937_64 rng(3);
    std::string key(9000, ' ');
    for (char& ch : key) ch = static_cast<char>(rng() >> 56);
    EXPECT_THAT(writer.insert(key), kx::testkit::IsErrWithText("full"));
  }
}

}  // namespace
}  // namespace kestrix_sstable
