/*
 * Checks the packed byte stream from both ends: exact bytes and lengths for small inputs, and
 * round trips in which values written by BitPacker are read back by BitUnpacker. The pack helper
 * drives the order the packer needs, which is all writes of a run and then one flush, since bits
 * short of a full word reach the sink only on flush. Two tests drive a packer by hand instead, one
 * to put two runs into one buffer and one to see how errors of the sink come back.
 */
#include "kestrix_bitpacker/bit_packer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "kestrix_bitpacker/bit_unpacker.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_bitpacker {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

std::vector<uint8_t> pack(const std::vector<uint64_t>& values, uint8_t num_bits) {
  std::vector<uint8_t> out;
  kestrix_common::VecWriter writer(out);
  BitPacker packer;
  for (uint64_t v : values) EXPECT_THAT(packer.write(v, num_bits, writer), IsOk());
  EXPECT_THAT(packer.flush(writer), IsOk());
  return out;
}

// A refused width is recorded as a failed expectation; the default-constructed reader merely gives
// the helper something to return.
BitUnpacker unpacker(uint32_t num_bits) {
  auto r = BitUnpacker::create(num_bits);
  EXPECT_THAT(r, IsOk());
  return r.value_or(BitUnpacker());
}

// Width 64 is a case of its own because shifting a 64-bit value by 64 is undefined.
uint64_t max_of_width(unsigned num_bits) {
  return num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
}

TEST(BitPackerTest, PacksLeastSignificantBitFirst) {
  // The first value takes the lowest bits: 1 + (2 << 2) + (3 << 4) = 1 + 8 + 48 = 57 = 0x39.
  EXPECT_EQ(pack({1, 2, 3}, 2), std::vector<uint8_t>{0x39});
  // 9 bits each: 0x1FF then 0x001 -> bits 0..8 set, bit 9 set.
  EXPECT_EQ(pack({0x1FF, 0x001}, 9), (std::vector<uint8_t>{0xFF, 0x03, 0x00}));
}

TEST(BitPackerTest, TenValuesOfSevenBitsTakeNineBytes) {
  const std::vector<uint64_t> values = {0, 1, 127, 64, 3, 99, 126, 5, 77, 113};
  // 10 values of 7 bits are 70 bits, which round up to 9 bytes with 2 bits of padding.
  const std::vector<uint8_t> bytes = pack(values, 7);
  ASSERT_EQ(bytes.size(), 9u);
  const BitUnpacker reader = unpacker(7);
  // Indexes 8 and 9 lie in the last 8 bytes: their window runs past the end.
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(reader.get(i, bytes), values[i]) << i;
}

TEST(BitPackerTest, WidthSixtyFourWritesWholeWords) {
  const std::vector<uint64_t> values = {0x0102030405060708, ~uint64_t{0}, 0x8000000000000001};
  const std::vector<uint8_t> bytes = pack(values, 64);
  ASSERT_EQ(bytes.size(), 24u);
  // The first byte is the low byte of the value, so the stream is little-endian whatever the
  // host's byte order.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
            (std::vector<uint8_t>{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  const BitUnpacker reader = unpacker(64);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(reader.get(i, bytes), values[i]);
}

TEST(BitPackerTest, WidthZeroWritesNothing) {
  EXPECT_TRUE(pack({0, 0, 0, 0, 0}, 0).empty());
  const BitUnpacker reader = unpacker(0);
  EXPECT_EQ(reader.get(0, {}), 0u);
  EXPECT_EQ(reader.get(123456789, {}), 0u);
  // Set bits in the data must not leak into a value of width 0.
  const std::vector<uint8_t> junk(16, 0xFF);
  EXPECT_EQ(reader.get(3, junk), 0u);
}

TEST(BitPackerTest, ComputeNumBits) {
  struct Case {
    uint64_t max_value;
    uint8_t num_bits;
  };
  // The result jumps from 56 to 64: 2^56 needs 57 bits, but BitUnpacker::create refuses widths 57
  // to 63.
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {2, 2},
                        {255, 8},
                        {256, 9},
                        {(uint64_t{1} << 56) - 1, 56},
                        {uint64_t{1} << 56, 64},
                        {~uint64_t{0}, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_value);
    EXPECT_EQ(compute_num_bits(c.max_value), c.num_bits);
  }
}

// Every width round-trips, for counts that end on and off word boundaries; the
// stream is exactly ceil(n * w / 8) bytes.
TEST(BitPackerTest, EveryWidthRoundTrips) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::vector<unsigned> widths;
  for (unsigned w = 0; w <= 56; ++w) widths.push_back(w);
  widths.push_back(64);
  for (unsigned w : widths) {
    // 64 values end on a 64-bit word at every width, while 7 values of width 3 are 21 bits and end
    // inside the third byte.
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{257}}) {
      SCOPED_TRACE(testing::Message() << "width " << w << ", " << n << " values");
      std::vector<uint64_t> values(n);
      for (uint64_t& v : values) v = rng() & max_of_width(w);
      if (n > 1) values[1] = max_of_width(w);  // all bits set at least once
      const std::vector<uint8_t> bytes = pack(values, static_cast<uint8_t>(w));
      ASSERT_EQ(bytes.size(), (n * w + 7) / 8);
      const BitUnpacker reader = unpacker(w);
      EXPECT_EQ(reader.num_bits(), w);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(reader.get(i, bytes), values[i]) << "index " << i;
    }
  }
}

// A flush pads to a byte, so a second run starts byte-aligned after the first.
TEST(BitPackerTest, FlushStartsTheNextRunOnAByte) {
  std::vector<uint8_t> out;
  kestrix_common::VecWriter writer(out);
  BitPacker packer;
  for (uint64_t v : {5u, 6u, 7u}) ASSERT_THAT(packer.write(v, 3, writer), IsOk());
  ASSERT_THAT(packer.flush(writer), IsOk());
  ASSERT_EQ(out.size(), 2u);  // 9 bits
  for (uint64_t v : {1000u, 2000u}) ASSERT_THAT(packer.write(v, 11, writer), IsOk());
  ASSERT_THAT(packer.flush(writer), IsOk());
  ASSERT_EQ(out.size(), 2u + 3u);             // 22 bits
  ASSERT_THAT(packer.flush(writer), IsOk());  // nothing pending: writes nothing
  ASSERT_EQ(out.size(), 5u);
  // The second run is read as a stream of its own, with indexes counted from its first byte,
  // because 11-bit positions do not line up with the 3-bit run before it.
  const std::span<const uint8_t> second = std::span<const uint8_t>(out).subspan(2);
  EXPECT_EQ(unpacker(11).get(0, second), 1000u);
  EXPECT_EQ(unpacker(11).get(1, second), 2000u);
  EXPECT_EQ(unpacker(3).get(2, out), 7u);
}

// Only write fails; flush succeeds, so an error seen by a test comes from an attempt to write
// bytes.
class FailingWriter final : public kestrix_common::Write {
 public:
  kx::IoResult<size_t> write(std::span<const uint8_t>) override {
    return kx::Err(kx::IoError(kx::IoErrorKind::StorageFull, "disk full"));
  }
  kx::IoResult<void> flush() override { return {}; }
};

TEST(BitPackerTest, PassesTheSinkErrorOn) {
  FailingWriter sink;
  BitPacker packer;
  EXPECT_THAT(packer.write(1, 32, sink), IsOk());  // still held in the buffer
  // The second 32-bit value completes the 64-bit buffer, which forces the first write to the sink.
  EXPECT_THAT(packer.write(2, 32, sink), IsErrWithText("disk full"));
  BitPacker other;
  // Five bits stay pending, so here the error can only surface in flush.
  EXPECT_THAT(other.write(3, 5, sink), IsOk());
  auto r = other.flush(sink);
  ASSERT_TRUE(r.is_err());
  EXPECT_EQ(r.error().kind(), kx::IoErrorKind::StorageFull);
}

}  // namespace
}  // namespace kestrix_bitpacker
