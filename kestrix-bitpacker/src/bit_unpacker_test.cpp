#include "kestrix_bitpacker/bit_unpacker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "block_unpack_impl.h"
#include "kestrix_bitpacker/bit_packer.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_bitpacker {
namespace bit_unpacker_test {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t MAX_U32 = 0xFFFF'FFFF;

std::vector<uint8_t> pack(const std::vector<uint64_t>& values, unsigned num_bits) {
  std::vector<uint8_t> out;
  kestrix_common::VecWriter writer(out);
  BitPacker packer;
  for (uint64_t v : values)
    EXPECT_THAT(packer.write(v, static_cast<uint8_t>(num_bits), writer), IsOk());
  EXPECT_THAT(packer.flush(writer), IsOk());
  return out;
}

BitUnpacker unpacker(uint32_t num_bits) {
  auto r = BitUnpacker::create(num_bits);
  EXPECT_THAT(r, IsOk());
  return r.value_or(BitUnpacker());
}

uint64_t max_of_width(unsigned num_bits) {
  return num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
}

// The plain answer of the bulk search, from the values themselves.
std::vector<uint32_t> reference_ids(const std::vector<uint64_t>& values, uint64_t low,
                                    uint64_t high, uint32_t first, uint32_t end) {
  std::vector<uint32_t> ids;
  for (uint32_t i = first; i < end; ++i) {
    if (low <= values[i] && values[i] <= high) ids.push_back(i);
  }
  return ids;
}

TEST(BitUnpackerTest, RefusesWidthsItCannotRead) {
  for (uint32_t w : {57u, 58u, 63u, 65u, 255u, 256u, 100000u}) {
    SCOPED_TRACE(w);
    EXPECT_THAT(BitUnpacker::create(w),
                IsErrWithText("assertion failed: num_bits <= 7 * 8 || num_bits == 64"));
  }
  for (uint32_t w : {0u, 1u, 32u, 56u, 64u}) {
    SCOPED_TRACE(w);
    EXPECT_THAT(BitUnpacker::create(w), IsOk());
  }
}

// Out of contract, but reads stay inside the data: missing bytes read as 0.
TEST(BitUnpackerTest, GetPastTheDataReadsZeros) {
  const std::vector<uint8_t> bytes = pack({0x1234, 0x5678}, 16);
  const BitUnpacker reader = unpacker(16);
  EXPECT_EQ(reader.get(2, bytes), 0u);
  EXPECT_EQ(reader.get(uint64_t{1} << 40, bytes), 0u);
  EXPECT_EQ(reader.get(1, std::span<const uint8_t>(bytes).first(3)), 0x78u);
  EXPECT_EQ(reader.get(5, {}), 0u);
}

// Values of two widths packed in turn, read back at their bit positions: the
// early ones through the 8-byte load, the last ones through the tail path.
TEST(BitUnpackerTest, ReadsAtAnyBitOfAStreamOfMixedWidths) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  for (const auto& [wa, wb] : {std::pair{1u, 56u}, {7u, 13u}, {56u, 3u}, {0u, 9u}}) {
    SCOPED_TRACE(testing::Message() << wa << "+" << wb);
    std::vector<uint64_t> values;
    std::vector<uint8_t> bytes;
    kestrix_common::VecWriter writer(bytes);
    BitPacker packer;
    for (size_t i = 0; i < 40; ++i) {
      const unsigned w = i % 2 == 0 ? wa : wb;
      values.push_back(rng() & max_of_width(w));
      ASSERT_THAT(packer.write(values.back(), static_cast<uint8_t>(w), writer), IsOk());
    }
    ASSERT_THAT(packer.flush(writer), IsOk());
    const BitUnpacker a = unpacker(wa);
    const BitUnpacker b = unpacker(wb);
    uint64_t bit = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      const BitUnpacker& reader = i % 2 == 0 ? a : b;
      EXPECT_EQ(reader.get_at_bit(bit, bytes), values[i]) << "value " << i;
      bit += reader.num_bits();
    }
    EXPECT_EQ(b.get_at_bit(bit, bytes), 0u);  // past the stream
  }
}

// Every block decoder against get() over the same bytes.
TEST(BitUnpackerTest, BlockDecoderMatchesGet) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  for (unsigned w = 0; w <= 32; ++w) {
    SCOPED_TRACE(w);
    std::vector<uint64_t> values(96);
    for (uint64_t& v : values) v = rng() & max_of_width(w);
    const std::vector<uint8_t> bytes = pack(values, w);
    ASSERT_EQ(bytes.size(), 4u * w * 3);
    std::vector<uint32_t> decoded(96);
    unpack32_blocks_for(w)(bytes.data(), 3, decoded.data());
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(decoded[i], values[i]) << "index " << i;
  }
}

TEST(BitUnpackerTest, FindsExactlyTheIndexesHoldingAValue) {
  const std::vector<uint64_t> values = {5, 3, 5, 7, 0, 5, 6, 4, 5};
  const std::vector<uint8_t> bytes = pack(values, 3);
  std::vector<uint32_t> ids = {99, 98};  // previous contents are discarded
  ASSERT_THAT(unpacker(3).get_ids_for_value_range(5, 5, 0, 9, bytes, ids), IsOk());
  EXPECT_THAT(ids, ElementsAre(0, 2, 5, 8));
  ASSERT_THAT(unpacker(3).get_ids_for_value_range(4, 6, 3, 8, bytes, ids), IsOk());
  EXPECT_THAT(ids, ElementsAre(5, 6, 7));
}

TEST(BitUnpackerTest, RangeSearchEdgeCases) {
  const std::vector<uint64_t> values(100, 7);
  const std::vector<uint8_t> bytes = pack(values, 3);
  const BitUnpacker reader = unpacker(3);
  std::vector<uint32_t> ids = {1, 2, 3};
  // No value of 32 bits or less lies above 2^32 - 1.
  ASSERT_THAT(reader.get_ids_for_value_range(MAX_U32 + 1, ~uint64_t{0}, 0, 100, bytes, ids),
              IsOk());
  EXPECT_THAT(ids, IsEmpty());
  // An empty index range, and an empty value range.
  ids = {1};
  ASSERT_THAT(reader.get_ids_for_value_range(0, 10, 50, 50, bytes, ids), IsOk());
  EXPECT_THAT(ids, IsEmpty());
  ASSERT_THAT(reader.get_ids_for_value_range(0, 10, 60, 40, bytes, ids), IsOk());
  EXPECT_THAT(ids, IsEmpty());
  ASSERT_THAT(reader.get_ids_for_value_range(8, 6, 0, 100, bytes, ids), IsOk());
  EXPECT_THAT(ids, IsEmpty());
  // Width 0: every value is 0.
  ASSERT_THAT(unpacker(0).get_ids_for_value_range(0, 0, 3, 7, {}, ids), IsOk());
  EXPECT_THAT(ids, ElementsAre(3, 4, 5, 6));
  ASSERT_THAT(unpacker(0).get_ids_for_value_range(1, 5, 3, 7, {}, ids), IsOk());
  EXPECT_THAT(ids, IsEmpty());
}

// The index range must lie inside the data, for every width; the refusal
// leaves the vector empty.
TEST(BitUnpackerTest, RefusesARangePastTheData) {
  struct Case {
    unsigned num_bits;
    uint32_t num_values;
  };
  const Case cases[] = {{1, 8}, {3, 96}, {13, 64}, {32, 10}, {33, 10}, {56, 3}, {64, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_bits);
    const std::vector<uint64_t> values(c.num_values, 1);
    const std::vector<uint8_t> bytes = pack(values, c.num_bits);
    const BitUnpacker reader = unpacker(c.num_bits);
    std::vector<uint32_t> ids = {42};
    // end one past the last whole value needs one more byte than is stored
    // whenever the stream ends on a byte, as it does in every case here.
    EXPECT_THAT(reader.get_ids_for_value_range(0, 1, 0, c.num_values + 1, bytes, ids),
                IsErrWithText("Requested index is out of bounds."));
    EXPECT_THAT(ids, IsEmpty());
    EXPECT_THAT(reader.get_ids_for_value_range(0, 1, c.num_values, 0xFFFF'FFFF, bytes, ids),
                IsErrWithText("Requested index is out of bounds."));
    ASSERT_THAT(reader.get_ids_for_value_range(0, 1, 0, c.num_values, bytes, ids), IsOk());
    EXPECT_EQ(ids.size(), c.num_values);
  }
}

// The bulk search against the plain reference, across widths, unaligned starts
// and ends, and value ranges below, across and above 2^32 - 1.
TEST(BitUnpackerTest, RangeSearchMatchesReference) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const unsigned widths[] = {0, 1, 2, 3, 5, 7, 8, 9, 13, 16, 17, 24, 31, 32, 33, 40, 55, 56, 64};
  constexpr uint32_t N = 1000;
  for (unsigned w : widths) {
    std::vector<uint64_t> values(N);
    // Few distinct values at small widths, so that ranges hit and miss.
    for (uint64_t& v : values) v = rng() & max_of_width(w);
    const std::vector<uint8_t> bytes = pack(values, w);
    const BitUnpacker reader = unpacker(w);
    std::vector<uint32_t> ids;
    for (int trial = 0; trial < 200; ++trial) {
      uint32_t first = static_cast<uint32_t>(rng() % (N + 1));
      uint32_t end = static_cast<uint32_t>(rng() % (N + 1));
      if (first > end && trial % 4 != 0) std::swap(first, end);
      uint64_t low;
      uint64_t high;
      switch (trial % 5) {
        case 0:  // around two stored values
          low = values[rng() % N];
          high = values[rng() % N];
          if (low > high && trial % 3 != 0) std::swap(low, high);
          break;
        case 1:  // everything
          low = 0;
          high = ~uint64_t{0};
          break;
        case 2:  // low above 2^32 - 1
          low = MAX_U32 + 1 + (rng() % 1000);
          high = low + (rng() >> 1);
          break;
        case 3:  // high above 2^32 - 1
          low = values[rng() % N];
          high = MAX_U32 + (rng() % 3);
          break;
        default:  // a single value
          low = high = values[rng() % N];
      }
      SCOPED_TRACE(testing::Message() << "width " << w << " first " << first << " end " << end
                                      << " low " << low << " high " << high);
      ids = {7, 7, 7};
      ASSERT_THAT(reader.get_ids_for_value_range(low, high, first, end, bytes, ids), IsOk());
      ASSERT_EQ(ids, reference_ids(values, low, high, first, end));
    }
  }
}

}  // namespace
}  // namespace bit_unpacker_test
}  // namespace kestrix_bitpacker
