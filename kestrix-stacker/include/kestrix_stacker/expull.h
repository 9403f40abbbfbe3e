// Append-only byte lists in a MemoryArena: a 12-byte record kept inside its
// owner's arena record, pointing at a chain of blocks of 8, 16, ... up to
// 32,768 data bytes, each followed by 4 bytes that link the next block.
// A list costs nothing in the arena until its first byte; one owner thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kestrix_stacker/memory_arena.h"

namespace kestrix_stacker {

// The data bytes of the block made when the counter reaches block_counter.
inline constexpr uint32_t expull_block_size(uint16_t block_counter) {
  return uint32_t{1} << std::min<uint16_t>(block_counter, 15);
}

struct ExpUnrolledLinkedList {
  ArenaAddr first_block = NULL_ADDR;  // NULL_ADDR while empty
  ArenaAddr write_pos = NULL_ADDR;    // next byte to write; NULL_ADDR while empty
  uint16_t free_in_block = 0;         // bytes still free in the last block
  uint16_t block_counter = 2;         // grows by one per block

  // Appends the list's bytes, in order, to out.
  void read_to_end(const MemoryArena& arena, std::vector<uint8_t>& out) const {
    if (first_block == NULL_ADDR) return;
    ArenaAddr block = first_block;
    for (uint16_t i = 3; i < block_counter; ++i) {
      const uint32_t size = expull_block_size(i);
      const uint8_t* p = arena.ptr(block);
      out.insert(out.end(), p, p + size);
      std::memcpy(&block, p + size, sizeof(ArenaAddr));
    }
    const uint8_t* p = arena.ptr(block);
    out.insert(out.end(), p, p + (expull_block_size(block_counter) - free_in_block));
  }
};
static_assert(sizeof(ExpUnrolledLinkedList) == 12);

// Writes to one list whose blocks live in the given arena.
class ExpUnrolledLinkedListWriter {
 public:
  ExpUnrolledLinkedListWriter(ExpUnrolledLinkedList& list, MemoryArena& arena)
      : list_(&list), arena_(&arena) {}

  void extend_from_slice(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      if (list_->free_in_block == 0) add_block();
      const size_t n = std::min<size_t>(list_->free_in_block, bytes.size());
      std::memcpy(arena_->ptr_mut(list_->write_pos), bytes.data(), n);
      list_->write_pos += static_cast<uint32_t>(n);
      list_->free_in_block = static_cast<uint16_t>(list_->free_in_block - n);
      bytes = bytes.subspan(n);
    }
  }

  // Appends the bytes that write(uint8_t* out) stores at out, at most
  // MaxLen, returning their count: straight into the current block when it
  // has MaxLen bytes free, which spares the copy of every short value but a
  // few per block, and through extend_from_slice otherwise.
  template <size_t MaxLen, class F>
  void extend_with(F&& write) {
    if (list_->free_in_block >= MaxLen) {
      const size_t n = write(arena_->ptr_mut(list_->write_pos));
      KX_ASSERT(n <= MaxLen);
      list_->write_pos += static_cast<uint32_t>(n);
      list_->free_in_block = static_cast<uint16_t>(list_->free_in_block - n);
      return;
    }
    uint8_t buf[MaxLen];
    const size_t n = write(buf);
    KX_ASSERT(n <= MaxLen);
    extend_from_slice(std::span<const uint8_t>(buf, n));
  }

 private:
  void add_block() {
    // 65,535 blocks hold about 2 GiB; a segment flushes long before.
    KX_ASSERT(list_->block_counter < UINT16_MAX);
    ++list_->block_counter;
    const uint32_t size = expull_block_size(list_->block_counter);
    const ArenaAddr block = arena_->allocate(size + sizeof(ArenaAddr));
    if (list_->first_block == NULL_ADDR) {
      list_->first_block = block;
    } else {
      // write_pos is at the 4 spare bytes behind the full previous block.
      arena_->copy_in(list_->write_pos, block);
    }
    list_->write_pos = block;
    list_->free_in_block = static_cast<uint16_t>(size);
  }

  ExpUnrolledLinkedList* list_;
  MemoryArena* arena_;
};

}  // namespace kestrix_stacker
