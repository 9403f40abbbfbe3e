/*
 * Checks the serialized form of an alive set, the errors for bodies of a wrong length, and the
 * counts after deleting and intersecting. The hand-written byte arrays fix the layout: a 4-byte
 * little-endian max_value, then 8-byte words of bits.
 */
#include "kestrix/fastfield/alive_bitset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "kx/testkit/matchers.h"

namespace kestrix::fastfield {
namespace {

using kestrix_common::SharedBytes;
using kx::testkit::IsErrWithText;

AliveBitSet open_ok(std::vector<uint8_t> bytes) {
  auto opened = AliveBitSet::open(SharedBytes(std::move(bytes)));
  EXPECT_TRUE(opened.is_ok());
  return std::move(opened).value();
}

TEST(AliveBitSetTest, ReadsTheDeleteFileBody) {
  // No words: nothing alive.
  EXPECT_EQ(open_ok({0, 0, 0, 0}).num_alive_docs(), 0u);

  // Ten documents, the first word's low byte 0xFF: documents 0 to 7 alive.
  AliveBitSet set = open_ok({10, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(set.num_alive_docs(), 8u);
  for (DocId doc = 0; doc < 10; ++doc) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(set.is_alive(doc), doc < 8);
    EXPECT_EQ(set.is_deleted(doc), doc >= 8);
  }

  // Bit d is bit d % 8 of byte d / 8: document 69 lives in the second word.
  AliveBitSet far = open_ok({70, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0});
  // Byte 0 of the words holds 1, which is document 0; byte 1 holds 2, bit 1, so 8 + 1 = 9; byte 8
  // holds 0x20, bit 5, so 64 + 5 = 69.
  EXPECT_EQ(far.num_alive_docs(), 3u);
  EXPECT_TRUE(far.is_alive(0));
  EXPECT_TRUE(far.is_alive(9));
  EXPECT_TRUE(far.is_alive(69));
  // Document 70 equals max_value, one past the last id, and reads as not alive.
  EXPECT_FALSE(far.is_alive(70));
}

TEST(AliveBitSetTest, RefusesADamagedBody) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{}, "bitset of 0 bytes is shorter than its 4-byte max_value"},
      {{8, 0, 0}, "bitset of 3 bytes is shorter than its 4-byte max_value"},
      {{8, 0, 0, 0, 0xFF},
       "bitset words take 1 bytes, which is not a whole number of 8-byte words"},
      {{8, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0},
       "bitset words take 9 bytes, which is not a whole number of 8-byte words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    auto opened = AliveBitSet::open(SharedBytes(c.bytes));
    EXPECT_THAT(opened, IsErrWithText(c.text));
    // error() is read only on a failed open; an unexpected success is reported by the matcher
    // above and the loop goes on.
    if (opened.is_err()) {
      EXPECT_EQ(opened.error().kind(), kx::IoErrorKind::InvalidData);
    }
  }
}

TEST(AliveBitSetTest, BuiltFromDeletedDocsAndIntersected) {
  const DocId deleted[] = {1, 2, 64};
  AliveBitSet set = AliveBitSet::for_test_from_deleted_docs(deleted, 100);
  EXPECT_EQ(set.num_alive_docs(), 97u);
  const DocId also[] = {0, 2};
  AliveBitSet both = set.intersect(AliveBitSet::for_test_from_deleted_docs(also, 100));
  // The two deleted lists together hold 0, 1, 2 and 64; document 2 is in both and counts once, so
  // 100 - 4 = 96 remain.
  EXPECT_EQ(both.num_alive_docs(), 96u);
  std::vector<uint32_t> first;
  auto it = both.bitset().iter();
  for (int i = 0; i < 3; ++i) first.push_back(*it.next());
  EXPECT_EQ(first, (std::vector<uint32_t>{3, 4, 5}));
}

}  // namespace
}  // namespace kestrix::fastfield
