#include "kestrix_stacker/memory_arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kestrix_stacker {
namespace {

TEST(MemoryArenaTest, AllocatesWithinAPageAndStartsANewOneWhenFull) {
  MemoryArena arena;
  EXPECT_EQ(arena.memory_usage(), PAGE_SIZE);
  EXPECT_EQ(arena.allocate(12), make_addr(0, 0));
  EXPECT_EQ(arena.allocate(100), make_addr(0, 12));
  // Fills page 0 up to 4 bytes short of its end.
  EXPECT_EQ(arena.allocate(PAGE_SIZE - 116), make_addr(0, 112));
  // 8 bytes do not fit in the 4 left: a new page, the 4 bytes stay unused,
  // and both pages count whole.
  EXPECT_EQ(arena.allocate(8), make_addr(1, 0));
  EXPECT_EQ(arena.memory_usage(), 2 * PAGE_SIZE);
  EXPECT_EQ(arena.allocate(4), make_addr(1, 8));
  EXPECT_EQ(arena.allocate(PAGE_SIZE), make_addr(2, 0));
  EXPECT_EQ(arena.num_pages(), 3u);
}

TEST(MemoryArenaTest, CopiesRecordsAtUnalignedAddressesAndPagesAreZeroed) {
  struct Record {
    uint32_t a;
    uint64_t b;
    uint16_t c;
  };
  MemoryArena arena;
  const ArenaAddr first = arena.allocate(3);
  const ArenaAddr addr = arena.allocate(sizeof(Record));
  EXPECT_EQ(addr, first + 3);
  for (uint8_t byte : arena.bytes_at(addr, sizeof(Record))) EXPECT_EQ(byte, 0);
  arena.copy_in(addr, Record{1, 0x0102030405060708, 9});
  const auto r = arena.copy_out<Record>(addr);
  EXPECT_EQ(r.a, 1u);
  EXPECT_EQ(r.b, 0x0102030405060708u);
  EXPECT_EQ(r.c, 9u);
  arena.bytes_at_mut(first, 3)[2] = 0xAB;
  EXPECT_EQ(arena.bytes_at(first, 3)[2], 0xAB);
}

TEST(MemoryArenaTest, PagesOfOneRegionAreApartAndSurviveAMove) {
  // Pages come two to a region, past the first two with huge pages: five
  // full pages, each zero before it is written and holding its own bytes
  // after the others are written and the arena moved.
  MemoryArena arena;
  std::vector<ArenaAddr> pages;
  for (uint8_t i = 0; i < 5; ++i) {
    pages.push_back(arena.allocate(PAGE_SIZE));
    const std::span<uint8_t> bytes = arena.bytes_at_mut(pages.back(), PAGE_SIZE);
    EXPECT_EQ(bytes.front(), 0);
    EXPECT_EQ(bytes.back(), 0);
    std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(i + 1));
  }
  const MemoryArena moved = std::move(arena);
  for (uint8_t i = 0; i < 5; ++i) {
    const std::span<const uint8_t> bytes = moved.bytes_at(pages[i], PAGE_SIZE);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), i + 1), static_cast<ptrdiff_t>(PAGE_SIZE));
  }
}

TEST(MemoryArenaDeathTest, RefusesA4097thPage) {
  // Pages come zeroed from the system and are never touched here, so the
  // 4 GiB are address space only.
  EXPECT_DEATH(
      {
        MemoryArena arena;
        for (size_t i = 0; i <= MAX_NUM_PAGES; ++i) (void)arena.allocate(PAGE_SIZE);
      },
      "assertion failed: page_id < 4096");
}

}  // namespace
}  // namespace kestrix_stacker
