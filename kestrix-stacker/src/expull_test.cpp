#include "kestrix_stacker/expull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kx/testkit/seed.h"

namespace kestrix_stacker {
namespace {

std::vector<uint8_t> iota_bytes(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + i);
  return bytes;
}

std::vector<uint8_t> read_all(const ExpUnrolledLinkedList& list, const MemoryArena& arena) {
  std::vector<uint8_t> out = {0xEE};  // read_to_end appends
  list.read_to_end(arena, out);
  out.erase(out.begin());
  return out;
}

TEST(ExpUnrolledLinkedListTest, BlocksDoubleFromEightBytes) {
  struct Case {
    size_t len;
    uint16_t block_counter;  // after the write
    uint16_t free_in_block;
  };
  const Case cases[] = {
      {0, 2, 0}, {1, 3, 7}, {8, 3, 0}, {9, 4, 15}, {24, 4, 0}, {100, 6, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    MemoryArena arena;
    ExpUnrolledLinkedList list;
    ExpUnrolledLinkedListWriter(list, arena).extend_from_slice(iota_bytes(c.len));
    EXPECT_EQ(list.block_counter, c.block_counter);
    EXPECT_EQ(list.free_in_block, c.free_in_block);
    EXPECT_EQ(read_all(list, arena), iota_bytes(c.len));
    if (c.len == 0) {
      EXPECT_EQ(list.first_block, NULL_ADDR);
    }
  }
}

TEST(ExpUnrolledLinkedListTest, HundredBytesInOneCallFillBlocksOf8_16_32And44Of64) {
  MemoryArena arena;
  ExpUnrolledLinkedList list;
  ExpUnrolledLinkedListWriter(list, arena).extend_from_slice(iota_bytes(100));
  // Blocks of 8, 16, 32 and 64 data bytes, each with its 4 link bytes, laid
  // out one after the other in the fresh arena.
  const ArenaAddr b8 = list.first_block;
  EXPECT_EQ(arena.copy_out<ArenaAddr>(b8 + 8), b8 + 12);
  EXPECT_EQ(arena.copy_out<ArenaAddr>(b8 + 12 + 16), b8 + 32);
  EXPECT_EQ(arena.copy_out<ArenaAddr>(b8 + 32 + 32), b8 + 68);
  EXPECT_EQ(list.write_pos, b8 + 68 + 44);
  EXPECT_EQ(arena.bytes_at(b8 + 68, 1)[0], 56);  // 8 + 16 + 32 bytes before it
}

TEST(ExpUnrolledLinkedListTest, ManyInterleavedListsReadBackInOrder) {
  // Lists grown piecewise and interleaved in one arena, past the 32 KiB
  // blocks and across pages, against plain vectors. Values of up to 5 bytes
  // go in through extend_with half of the time, with blocks that have room
  // for 5 bytes and blocks that do not.
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  MemoryArena arena;
  std::vector<ExpUnrolledLinkedList> lists(7);
  std::vector<std::vector<uint8_t>> expected(lists.size());
  for (int step = 0; step < 4000; ++step) {
    const size_t i = rng() % lists.size();
    const size_t len = i == 0 ? 1 + rng() % 8000 : rng() % 40;
    const std::vector<uint8_t> bytes = iota_bytes(len, static_cast<uint8_t>(rng()));
    ExpUnrolledLinkedListWriter writer(lists[i], arena);
    if (len <= 5 && rng() % 2 == 0) {
      writer.extend_with<5>([&bytes](uint8_t* out) {
        std::copy(bytes.begin(), bytes.end(), out);
        return bytes.size();
      });
    } else {
      writer.extend_from_slice(bytes);
    }
    expected[i].insert(expected[i].end(), bytes.begin(), bytes.end());
  }
  EXPECT_GT(expected[0].size(), 1u << 20);
  EXPECT_GT(arena.num_pages(), 1u);
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_all(lists[i], arena), expected[i]);
  }
  EXPECT_EQ(expull_block_size(13), 8192u);
  EXPECT_EQ(expull_block_size(15), 32768u);
  EXPECT_EQ(expull_block_size(200), 32768u);
}

}  // namespace
}  // namespace kestrix_stacker
