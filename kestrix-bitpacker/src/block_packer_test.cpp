#include "kestrix_bitpacker/block_packer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "kx/testkit/seed.h"

namespace kestrix_bitpacker {
namespace {

using Block = std::array<uint32_t, BLOCK_LEN>;
using PackFn =
    std::function<void(std::span<const uint32_t, BLOCK_LEN>, unsigned, std::span<uint8_t>)>;
using UnpackFn =
    std::function<void(std::span<const uint8_t>, unsigned, std::span<uint32_t, BLOCK_LEN>)>;

using SumUnpackFn = std::function<void(std::span<const uint8_t>, unsigned, uint32_t, uint32_t,
                                       std::span<uint32_t, BLOCK_LEN>)>;
using PlusUnpackFn = std::function<void(std::span<const uint8_t>, unsigned, uint32_t,
                                        std::span<uint32_t, BLOCK_LEN>)>;

struct Path {
  const char* name;
  PackFn pack;
  UnpackFn unpack;
  SumUnpackFn unpack_sum;
  PlusUnpackFn unpack_plus;
};

std::vector<Path> paths() {
  std::vector<Path> all = {
      {"default", pack_block, unpack_block, unpack_block_running_sum, unpack_block_plus},
      {"scalar", scalar::pack_block, scalar::unpack_block, scalar::unpack_block_running_sum,
       scalar::unpack_block_plus}};
#if defined(KX_HAS_SSE2_BLOCK_PACKER)
  all.push_back({"sse2", sse2::pack_block, sse2::unpack_block, sse2::unpack_block_running_sum,
                 sse2::unpack_block_plus});
#endif
  return all;
}

std::vector<uint8_t> pack_with(const Path& path, const Block& block, unsigned num_bits) {
  // One byte more than the block: the packer must leave it alone.
  std::vector<uint8_t> out(packed_block_len(num_bits) + 1, 0xAA);
  path.pack(block, num_bits, out);
  EXPECT_EQ(out.back(), 0xAA) << path.name;
  out.pop_back();
  return out;
}

// A block of values of num_bits bits: all at the top of the width in the
// first round, to reach every bit, random in the others.
Block block_of_width(std::mt19937_64& rng, unsigned num_bits, int round) {
  const uint32_t mask = num_bits == 32 ? ~0u : (1u << num_bits) - 1;
  Block block;
  for (uint32_t& v : block) v = round == 0 ? mask : static_cast<uint32_t>(rng()) & mask;
  return block;
}

Block unpack_with(const Path& path, const std::vector<uint8_t>& bytes, unsigned num_bits) {
  // Exactly the block's bytes on the heap, so a read past them is caught.
  std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + packed_block_len(num_bits));
  Block block;
  block.fill(0xDEADBEEF);
  path.unpack(exact, num_bits, block);
  return block;
}

// Byte patterns worked out by hand from the layout.
struct HandCase {
  const char* what;
  unsigned num_bits;
  std::function<uint32_t(size_t)> value;  // of index i
  std::function<uint8_t(size_t)> byte;    // of byte offset b
};

const HandCase HAND_CASES[] = {
    {"width 0 stores nothing", 0, [](size_t) { return 0u; }, [](size_t) -> uint8_t { return 0; }},
    {"width 1, one bit in lane 0 and one in lane 1", 1,
     // value 0 is lane 0's first; value 5 is lane 1's second (bit 1 of
     // lane 1's word 0, byte 4).
     [](size_t i) { return i == 0 || i == 5 ? 1u : 0u; },
     [](size_t b) -> uint8_t { return b == 0   ? 0x01
                                      : b == 4 ? 0x02
                                               : 0; }},
    {"width 1, all ones", 1, [](size_t) { return 1u; }, [](size_t) -> uint8_t { return 0xFF; }},
    {"width 3, a value across two words", 3,
     // Value 40 is lane 0's value 10: bits 30 to 32 of the lane, so the top
     // two bits of word 0 (byte 3) and bit 0 of word 1 (byte 16).
     [](size_t i) { return i == 40 ? 7u : 0u; },
     [](size_t b) -> uint8_t { return b == 3    ? 0xC0
                                      : b == 16 ? 0x01
                                                : 0; }},
    {"width 4, every lane counting 0 to 31", 4,
     // Nibbles 0..7 fill word 0 of each lane (0x76543210), 8..15 word 1
     // (0xFEDCBA98); 16..31 repeat the pattern in words 2 and 3.
     [](size_t i) { return static_cast<uint32_t>(i / 4); },
     [](size_t b) -> uint8_t {
       static constexpr uint8_t even[] = {0x10, 0x32, 0x54, 0x76};
       static constexpr uint8_t odd[] = {0x98, 0xBA, 0xDC, 0xFE};
       return (b / 16) % 2 == 0 ? even[b % 4] : odd[b % 4];
     }},
    {"width 7, all ones, bits above the width dropped", 7, [](size_t) { return 0xFFFFFFFFu; },
     [](size_t) -> uint8_t { return 0xFF; }},
    {"width 32 is the values in order", 32,
     [](size_t i) { return static_cast<uint32_t>(0x01020300 + i); },
     [](size_t b) -> uint8_t {
       const size_t i = b / 4;
       return static_cast<uint8_t>((0x01020300 + i) >> (8 * (b % 4)));
     }},
};

TEST(BlockPackerTest, MatchesHandWorkedBytes) {
  for (const HandCase& c : HAND_CASES) {
    SCOPED_TRACE(c.what);
    Block block;
    for (size_t i = 0; i < BLOCK_LEN; ++i) block[i] = c.value(i);
    std::vector<uint8_t> expected(packed_block_len(c.num_bits));
    for (size_t b = 0; b < expected.size(); ++b) expected[b] = c.byte(b);
    Block masked = block;
    const uint32_t mask = c.num_bits == 32 ? ~0u : (1u << c.num_bits) - 1;
    for (uint32_t& v : masked) v &= mask;
    for (const Path& path : paths()) {
      SCOPED_TRACE(path.name);
      EXPECT_EQ(pack_with(path, block, c.num_bits), expected);
      EXPECT_EQ(unpack_with(path, expected, c.num_bits), masked);
    }
  }
}

TEST(BlockPackerTest, PathsAgreeOnRandomBlocksAtEveryWidth) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const std::vector<Path> all = paths();
  for (unsigned num_bits = 0; num_bits <= 32; ++num_bits) {
    SCOPED_TRACE(num_bits);
    for (int round = 0; round < 20; ++round) {
      Block block;
      const uint32_t mask = num_bits == 32 ? ~0u : (1u << num_bits) - 1;
      // Full-width values in some rounds, sparse ones in others.
      for (uint32_t& v : block) {
        v = static_cast<uint32_t>(rng()) & (round % 2 == 0 ? mask : mask & (1u << (rng() % 32)));
      }
      EXPECT_EQ(block_num_bits(block) <= num_bits, true);
      const std::vector<uint8_t> reference = pack_with(all[1], block, num_bits);
      for (const Path& path : all) {
        SCOPED_TRACE(path.name);
        ASSERT_EQ(pack_with(path, block, num_bits), reference);
        ASSERT_EQ(unpack_with(path, reference, num_bits), block);
      }
    }
  }
}

// The running sum against one computed here from the values packed: every
// width, steps 0 and 1, bases that make the sum start at 0 (all ones with
// step 1, as a term's first doc block decodes) and sums that wrap.
TEST(BlockPackerTest, RunningSumUnpackMatchesTheSumOfTheValues) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const std::vector<Path> all = paths();
  for (unsigned num_bits = 0; num_bits <= 32; ++num_bits) {
    SCOPED_TRACE(num_bits);
    for (int round = 0; round < 8; ++round) {
      const Block block = block_of_width(rng, num_bits, round);
      const std::vector<uint8_t> packed = pack_with(all[1], block, num_bits);
      for (const uint32_t base : {0u, 1u, 0xFFFFFFFFu, static_cast<uint32_t>(rng())}) {
        for (const uint32_t step : {0u, 1u}) {
          SCOPED_TRACE(testing::Message() << "base " << base << " step " << step);
          Block expected;
          uint32_t acc = base;
          for (size_t i = 0; i < BLOCK_LEN; ++i) expected[i] = acc += block[i] + step;
          std::vector<uint8_t> exact(packed);
          for (const Path& path : all) {
            SCOPED_TRACE(path.name);
            Block out;
            out.fill(0xDEADBEEF);
            path.unpack_sum(exact, num_bits, base, step, out);
            ASSERT_EQ(out, expected);
          }
        }
      }
    }
  }
}

// The values plus a constant, against the values packed: every width, adds
// of 0 and 1 (term frequencies stored one less) and ones that wrap.
TEST(BlockPackerTest, PlusUnpackAddsToEveryValue) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const std::vector<Path> all = paths();
  for (unsigned num_bits = 0; num_bits <= 32; ++num_bits) {
    SCOPED_TRACE(num_bits);
    for (int round = 0; round < 4; ++round) {
      const Block block = block_of_width(rng, num_bits, round);
      const std::vector<uint8_t> packed = pack_with(all[1], block, num_bits);
      for (const uint32_t add : {0u, 1u, 0xFFFFFFFFu, static_cast<uint32_t>(rng())}) {
        SCOPED_TRACE(testing::Message() << "add " << add);
        Block expected;
        for (size_t i = 0; i < BLOCK_LEN; ++i) expected[i] = block[i] + add;
        for (const Path& path : all) {
          SCOPED_TRACE(path.name);
          Block out;
          out.fill(0xDEADBEEF);
          path.unpack_plus(packed, num_bits, add, out);
          ASSERT_EQ(out, expected);
        }
      }
    }
  }
}

TEST(BlockPackerTest, SingleValuesReadFromThePackedBytesMatchTheBlock) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  for (unsigned num_bits = 0; num_bits <= 32; ++num_bits) {
    SCOPED_TRACE(num_bits);
    for (int round = 0; round < 4; ++round) {
      const Block block = block_of_width(rng, num_bits, round);
      // Exactly the block's bytes on the heap: the last values must not read
      // past them.
      const std::vector<uint8_t> packed = pack_with(paths()[1], block, num_bits);
      for (size_t i = 0; i < BLOCK_LEN; ++i) {
        ASSERT_EQ(unpack_value(packed, num_bits, i), block[i]) << "value " << i;
      }
    }
  }
}

TEST(BlockPackerTest, NumBitsIsTheBitLengthOfTheOr) {
  Block block{};
  EXPECT_EQ(block_num_bits(block), 0u);
  block[77] = 1;
  EXPECT_EQ(block_num_bits(block), 1u);
  block[3] = 0x100;
  EXPECT_EQ(block_num_bits(block), 9u);
  block[127] = 0x80000000u;
  EXPECT_EQ(block_num_bits(block), 32u);
}

}  // namespace
}  // namespace kestrix_bitpacker
