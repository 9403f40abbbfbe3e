// Zero-filled memory straight from the system for the large, randomly
// accessed buffers of indexing (arena pages, the term table's buckets).
// Regions of 2 MiB and more start on a 2 MiB boundary, and when asked the
// kernel is told to back them with huge pages where it offers them, so that
// the accesses miss the TLB far less often; the contents are the same either
// way. Huge pages are whole once touched: they suit buffers that fill up.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kx/assert.h"

namespace kestrix_stacker {

inline constexpr size_t HUGE_PAGE_SIZE = size_t{2} << 20;

class ZeroedRegion {
 public:
  ZeroedRegion() = default;
  // len > 0 bytes, with huge pages when huge_pages and len >= 2 MiB;
  // running out of memory stops the program.
  ZeroedRegion(size_t len, bool huge_pages) : len_(len) {
    KX_ASSERT(len > 0);
    if (!huge_pages || len < HUGE_PAGE_SIZE) {
      data_ = map(len);
      return;
    }
    // Mapped with one huge page of slack, then cut to the aligned run.
    const size_t mapped = round_up(len) + HUGE_PAGE_SIZE;
    uint8_t* const raw = map(mapped);
    const auto addr = reinterpret_cast<uintptr_t>(raw);
    const size_t head = (HUGE_PAGE_SIZE - addr % HUGE_PAGE_SIZE) % HUGE_PAGE_SIZE;
    data_ = raw + head;
    const size_t kept = round_up(len);
    if (head > 0) ::munmap(raw, head);
    if (mapped - head - kept > 0) ::munmap(data_ + kept, mapped - head - kept);
    len_ = kept;
    // Advice only: without huge pages the region works the same.
    (void)::madvise(data_, len_, MADV_HUGEPAGE);
  }
  ZeroedRegion(ZeroedRegion&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), len_(std::exchange(other.len_, 0)) {}
  ZeroedRegion& operator=(ZeroedRegion&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      len_ = std::exchange(other.len_, 0);
    }
    return *this;
  }
  ZeroedRegion(const ZeroedRegion&) = delete;
  ZeroedRegion& operator=(const ZeroedRegion&) = delete;
  ~ZeroedRegion() { release(); }

  uint8_t* data() const { return data_; }

 private:
  static size_t round_up(size_t len) {
    return (len + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
  }
  static uint8_t* map(size_t len) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    KX_ASSERT_MSG(p != MAP_FAILED, "out of memory: cannot map an indexing buffer");
    return static_cast<uint8_t*>(p);
  }
  void release() {
    if (data_ != nullptr) ::munmap(data_, len_);
    data_ = nullptr;
  }

  uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

}  // namespace kestrix_stacker
