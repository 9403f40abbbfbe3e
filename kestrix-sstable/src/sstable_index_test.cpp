/*
 * Checks two parts of the block index on their own: the shortening of separator keys, and the
 * packed store of block addresses. The store tests write addresses with serialize, read them back
 * with open_store, and compare both the exact bytes and the lookups by block number and by
 * ordinal. Sizes around 128 matter because that is how many addresses share one set of metadata.
 * The last test changes single fields of a valid store, to separate damage that opening refuses
 * from damage that only a lookup can notice.
 */
#include "kestrix_sstable/sstable_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrix_sstable/block_addr_store.h"
#include "kestrix_sstable/sstable_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_sstable {
namespace {

using kx::testkit::IsErrWithText;
using testutil::Bytes;

TEST(SSTableIndexTest, ShortensSeparatorKeys) {
  struct Case {
    std::string last;
    std::string next;
    std::string separator;
  };
  // For "abcxyz" and "abd" the common prefix is "ab". The byte after it is left alone, since
  // raising "c" to "d" could reach the next key; the "x" after that becomes "y" and the rest is
  // cut, giving "abcy".
  const Case cases[] = {
      {"ab", "abc", "ab"},                // a prefix of the next key stays
      {"a\xFF", "b", "a\xFF"},            // nothing to raise after the common prefix
      {"abcxyz", "abd", "abcy"},          // raised and cut
      {"abcz", "abd", "abc{"},            // z + 1
      {"a\xFF\xFFq", "b", "a\xFF\xFFr"},  // 0xFF bytes are skipped
      {"", "a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    Bytes last(c.last.begin(), c.last.end());
    shorten_key(last, testutil::as_span(c.next));
    EXPECT_EQ(testutil::as_string(last), c.separator);
  }
}

TEST(SSTableIndexTest, ShorteningRequiresAGreaterNextKey) {
  // The next key must be strictly greater, so an equal key and a shorter one both stop the
  // program.
  for (const std::string next : {"abc", "ab"}) {
    SCOPED_TRACE(next);
    Bytes last = {'a', 'b', 'c'};
    EXPECT_DEATH(shorten_key(last, testutil::as_span(next)),
                 "assertion failed: &left\\[\\.\\.\\] < right");
  }
}

// Uses KX_ASSERT because the fatal ASSERT macros of GoogleTest work only in functions that return
// void.
Bytes serialize(const std::vector<BlockAddr>& addrs) {
  BlockAddrStoreWriter writer;
  for (const BlockAddr& a : addrs) writer.push(a);
  Bytes out;
  kestrix_common::VecWriter sink(out);
  KX_ASSERT(writer.serialize(sink).is_ok());
  return out;
}

BlockAddrStore open_store(const Bytes& bytes) {
  auto store = BlockAddrStore::open(kestrix_common::SharedBytes(bytes));
  KX_ASSERT(store.is_ok());
  return std::move(store).value();
}

TEST(BlockAddrStoreTest, OneAddressIsItsLengthAndOneByte) {
  const Bytes bytes = serialize({BlockAddr{{100, 350}, 7}});
  Bytes expected;
  // The leading length counts the metadata alone: one entry of 36 bytes. With the 8 bytes of the
  // length and one byte of packed data, the store takes 45 bytes.
  testutil::put_le(expected, 36, 8);
  testutil::put_le(expected, 0, 8);    // offset
  testutil::put_le(expected, 100, 8);  // reference start
  testutil::put_le(expected, 7, 8);    // reference ordinal
  testutil::put_le(expected, 250, 4);  // range slope: the block's length
  testutil::put_le(expected, 0, 4);    // ordinal slope
  expected.push_back(1);               // ordinal width
  expected.push_back(1);               // range width
  // The count leaves out the first address, which the reference fields already hold, so one
  // address is written as 0.
  testutil::put_le(expected, 0, 2);    // one address
  expected.push_back(0x01);            // range residual 0 + 2^0
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(open_store(bytes).get(0), (BlockAddr{{100, 350}, 7}));
}

TEST(BlockAddrStoreTest, EqualBlocksNeedNoResidualBits) {
  std::vector<BlockAddr> addrs;
  // Starts and ordinals lie exactly on a line, so slopes of 4000 and 300 predict them without
  // error. The widths still come out as 1, not 0.
  for (uint64_t i = 0; i < 10; ++i) addrs.push_back({{i * 4000, (i + 1) * 4000}, i * 300});
  const Bytes bytes = serialize(addrs);
  const auto meta = BlockAddrBlockMetadata::deserialize(bytes.data() + 8);
  EXPECT_EQ(meta.range_slope, 4000u);
  EXPECT_EQ(meta.ordinal_slope, 300u);
  EXPECT_EQ(meta.num_bits_range, 1);
  EXPECT_EQ(meta.num_bits_ordinal, 1);
}

// Addresses of contiguous blocks of random sizes and key counts.
std::vector<BlockAddr> random_addrs(size_t n, std::mt19937_64& rng) {
  std::vector<BlockAddr> addrs;
  uint64_t start = rng() % 1000;
  uint64_t ord = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t len = 2000 + rng() % 6000;
    // Each block starts where the previous one ends, and ordinals grow by at least 1, so every
    // ordinal belongs to exactly one block.
    addrs.push_back({{start, start + len}, ord});
    start += len;
    ord += 1 + rng() % 400;
  }
  return addrs;
}

TEST(BlockAddrStoreTest, AgreesWithTheAddressesItWasGiven) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // These sizes lie on both sides of a full store block: 128 addresses need one, 129 need two and
  // 300 need three.
  for (const size_t n : {1u, 2u, 127u, 128u, 129u, 300u}) {
    SCOPED_TRACE(n);
    const std::vector<BlockAddr> addrs = random_addrs(n, rng);
    const Bytes bytes = serialize(addrs);
    const BlockAddrStore store = open_store(bytes);
    EXPECT_EQ(store.num_store_blocks(), (n + 127) / 128);
    for (size_t b = 0; b < n; ++b) {
      ASSERT_EQ(store.get(b), addrs[b]) << b;
      EXPECT_EQ(store.binary_search_ord(addrs[b].first_ordinal), b);
      if (b + 1 < n) {
        // The ordinal just below the next block's first is the last one that still belongs to
        // block b.
        EXPECT_EQ(store.binary_search_ord(addrs[b + 1].first_ordinal - 1), b);
      }
    }
    EXPECT_EQ(store.get(n), std::nullopt);
    EXPECT_EQ(store.binary_search_ord(0), 0u);
    // An ordinal past the end gives the last block, whereas get() past the end gives nothing.
    EXPECT_EQ(store.binary_search_ord(UINT64_MAX), n - 1);
  }
}

TEST(BlockAddrStoreTest, LastStoreBlockOfOneAddress) {
  std::mt19937_64 rng(11);
  const std::vector<BlockAddr> addrs = random_addrs(129, rng);
  const Bytes bytes = serialize(addrs);
  // Skips the 8-byte length and the first 36-byte entry. Addresses 0 to 127 fill the first store
  // block, so address 128 is alone in the second.
  const auto second = BlockAddrBlockMetadata::deserialize(bytes.data() + 8 + 36);
  EXPECT_EQ(second.block_len, 0);
  EXPECT_EQ(second.ref_block_start, addrs[128].byte_range.start);
  EXPECT_EQ(second.range_slope, addrs[128].byte_range.len());
  // Its data is one byte at the end: a single range residual.
  EXPECT_EQ(second.offset + 1, bytes.size() - 8 - 72);
}

TEST(BlockAddrStoreTest, RefusesDamagedStores) {
  std::mt19937_64 rng(5);
  const Bytes good = serialize(random_addrs(3, rng));
  struct OpenCase {
    std::string name;
    Bytes bytes;
  };
  Bytes no_meta;
  testutil::put_le(no_meta, 0, 8);
  Bytes ragged = good;
  // A length of 35 is not a whole number of entries, while 72 below is two entries where only one
  // was written.
  ragged[0] = 35;
  Bytes too_long = good;
  too_long[0] = 72;
  // A length whose end wraps around u64: a multiple of 36 near the top.
  Bytes wrapping;
  testutil::put_le(wrapping, UINT64_MAX - UINT64_MAX % BLOCK_META_SIZE, 8);
  wrapping.insert(wrapping.end(), good.begin() + 8, good.end());
  const OpenCase open_cases[] = {
      {"shorter than the length", {1, 2, 3}},     {"no store block", no_meta},
      {"metas not a multiple of 36", ragged},     {"metas past the bytes", too_long},
      {"metas length wrapping around", wrapping},
  };
  for (const OpenCase& c : open_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(BlockAddrStore::open(kestrix_common::SharedBytes(c.bytes)),
                IsErrWithText("SSTable corruption"));
  }

  struct GetCase {
    std::string name;
    size_t byte;  // offset in the store bytes
    uint8_t value;
  };
  // The positions skip the 8-byte length; within the entry, the offset starts at 0, the ordinal
  // width is at 32 and the range width at 33. The length stays valid, so the store opens and the
  // damage must be found by get().
  const GetCase get_cases[] = {
      {"offset past the packed data", 8 + 0, 200},
      {"range width 57", 8 + 33, 57},
      {"ordinal width 200", 8 + 32, 200},
      {"range width needing more bytes than there are", 8 + 33, 40},
  };
  for (const GetCase& c : get_cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    bad[c.byte] = c.value;
    EXPECT_EQ(open_store(bad).get(2), std::nullopt);
    (void)open_store(bad).binary_search_ord(1000);  // some block, no out-of-bounds read
  }
  EXPECT_EQ(open_store(good).get(3), std::nullopt);  // past the store block
}

}  // namespace
}  // namespace kestrix_sstable
