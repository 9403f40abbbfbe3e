// The paged bump allocator that a segment is built in while its documents
// are indexed: 1 MiB zero-filled pages addressed by 32-bit arena addresses,
// nothing freed until the arena is dropped. Holds plain fixed-size records
// at unaligned addresses, in the machine's byte order (never written to a
// file). One owner thread; memory is counted page by page without a walk.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "kestrix_stacker/zeroed_region.h"
#include "kx/assert.h"

namespace kestrix_stacker {

// Page number in the upper 12 bits, offset within the page in the lower 20.
using ArenaAddr = uint32_t;

// Marks an empty bucket or an empty list; no allocation ever starts there,
// since none is smaller than 12 bytes.
inline constexpr ArenaAddr NULL_ADDR = 0xFFFFFFFF;

inline constexpr unsigned NUM_BITS_PAGE_ADDR = 20;
inline constexpr size_t PAGE_SIZE = size_t{1} << NUM_BITS_PAGE_ADDR;  // 1,048,576 bytes
inline constexpr size_t MAX_NUM_PAGES = 4096;                         // 4 GiB in all

inline constexpr uint32_t page_of(ArenaAddr addr) { return addr >> NUM_BITS_PAGE_ADDR; }
inline constexpr uint32_t offset_of(ArenaAddr addr) { return addr & (PAGE_SIZE - 1); }
inline constexpr ArenaAddr make_addr(uint32_t page, uint32_t offset) {
  return page << NUM_BITS_PAGE_ADDR | offset;
}

class MemoryArena {
 public:
  // One empty page.
  MemoryArena() { add_page(0); }
  MemoryArena(MemoryArena&&) noexcept = default;
  MemoryArena& operator=(MemoryArena&&) noexcept = default;

  // Reserves len contiguous bytes (at most PAGE_SIZE) within one page: the
  // rest of the last page when they fit there, else a new page, leaving the
  // rest of the last page unused. A 4097th page stops the program.
  ArenaAddr allocate(size_t len) {
    KX_ASSERT(len <= PAGE_SIZE);
    Page& last = pages_.back();
    if (last.len + len <= PAGE_SIZE) {
      const ArenaAddr addr = make_addr(last.page_id, static_cast<uint32_t>(last.len));
      last.len += len;
      return addr;
    }
    const auto page_id = static_cast<uint32_t>(pages_.size());
    KX_ASSERT_MSG(page_id < MAX_NUM_PAGES, "assertion failed: page_id < 4096");
    add_page(len);
    return make_addr(page_id, 0);
  }

  // A fixed-size record copied out of or into the arena at an address
  // given out by allocate (the record lies within its allocation).
  template <class T>
  T copy_out(ArenaAddr addr) const {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, ptr(addr), sizeof(T));
    return value;
  }
  template <class T>
  void copy_in(ArenaAddr addr, const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(ptr_mut(addr), &value, sizeof(T));
  }

  // The len bytes from the address, which lie within one allocation. Valid
  // as long as the arena: pages never move.
  std::span<const uint8_t> bytes_at(ArenaAddr addr, size_t len) const { return {ptr(addr), len}; }
  std::span<uint8_t> bytes_at_mut(ArenaAddr addr, size_t len) { return {ptr_mut(addr), len}; }

  const uint8_t* ptr(ArenaAddr addr) const { return pages_[page_of(addr)].data + offset_of(addr); }
  uint8_t* ptr_mut(ArenaAddr addr) { return pages_[page_of(addr)].data + offset_of(addr); }

  size_t num_pages() const { return pages_.size(); }
  // Every page counts whole, however full.
  size_t memory_usage() const { return pages_.size() * PAGE_SIZE; }

 private:
  struct Page {
    uint8_t* data = nullptr;  // within regions_
    uint32_t page_id = 0;
    size_t len = 0;  // bytes used so far
  };

  // Pages come in pairs from one 2 MiB region (see zeroed_region.h), zero
  // and untouched until used; past the first two, with huge pages: only an
  // arena that grew beyond them pays whole huge pages for its memory.
  void add_page(size_t len) {
    const size_t in_region = pages_.size() % 2;
    if (in_region == 0) regions_.emplace_back(2 * PAGE_SIZE, !pages_.empty());
    pages_.push_back(Page{regions_.back().data() + in_region * PAGE_SIZE,
                          static_cast<uint32_t>(pages_.size()), len});
  }

  std::vector<ZeroedRegion> regions_;
  std::vector<Page> pages_;
};

}  // namespace kestrix_stacker
