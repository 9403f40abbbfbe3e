// Reading stored bytes: checked views that turn a read past the end into an
// InvalidData error instead of an out-of-bounds access, over the loads of
// byte_order.h. Every decoder of stored integers goes through these. Pure
// functions; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "kestrix_common/byte_order.h"
#include "kestrix_common/file_slice.h"
#include "kx/io_error.h"

namespace kestrix_common {

// The error of a read that runs past the end of stored bytes (InvalidData).
kx::IoError read_past_end(uint64_t offset, uint64_t len, uint64_t size);

// True when [offset, offset + len) lies within `size` bytes (no overflow).
constexpr bool fits(uint64_t offset, uint64_t len, uint64_t size) {
  return offset <= size && len <= size - offset;
}

// The `len` bytes at `offset`, or read_past_end().
inline kx::IoResult<std::span<const uint8_t>> checked_slice(std::span<const uint8_t> bytes,
                                                            uint64_t offset, uint64_t len) {
  if (!fits(offset, len, bytes.size())) return kx::Err(read_past_end(offset, len, bytes.size()));
  return bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(len));
}

// The same for shared bytes: the slice shares their owner.
inline kx::IoResult<SharedBytes> checked_slice(const SharedBytes& bytes, uint64_t offset,
                                               uint64_t len) {
  if (!fits(offset, len, bytes.len())) return kx::Err(read_past_end(offset, len, bytes.len()));
  return bytes.slice(offset, offset + len);
}

// The bytes from `offset` to the end, or read_past_end().
inline kx::IoResult<std::span<const uint8_t>> checked_slice_from(std::span<const uint8_t> bytes,
                                                                 uint64_t offset) {
  if (offset > bytes.size()) return kx::Err(read_past_end(offset, 0, bytes.size()));
  return bytes.subspan(static_cast<size_t>(offset));
}
inline kx::IoResult<SharedBytes> checked_slice_from(const SharedBytes& bytes, uint64_t offset) {
  if (offset > bytes.len()) return kx::Err(read_past_end(offset, 0, bytes.len()));
  return bytes.slice_from(offset);
}

// The integer stored little-endian at `offset`, or read_past_end().
template <std::integral T>
kx::IoResult<T> read_le(std::span<const uint8_t> bytes, uint64_t offset) {
  if (!fits(offset, sizeof(T), bytes.size())) {
    return kx::Err(read_past_end(offset, sizeof(T), bytes.size()));
  }
  return load_le<T>(bytes.data() + offset);
}

}  // namespace kestrix_common
