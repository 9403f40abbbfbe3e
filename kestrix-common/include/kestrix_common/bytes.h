// Reading stored bytes: fixed-width little-endian loads and stores, and checked
// views that turn a read past the end into an InvalidData error instead of an
// out-of-bounds access. Every decoder of stored integers goes through these.
// Pure functions; thread-safe.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kestrix_common/file_slice.h"
#include "kx/assert.h"
#include "kx/io_error.h"

namespace kestrix_common {

namespace detail {
template <class U>
U byteswap(U u) {
  if constexpr (sizeof u == 1) {
    return u;
  } else if constexpr (sizeof u == 2) {
    return __builtin_bswap16(u);
  } else if constexpr (sizeof u == 4) {
    return __builtin_bswap32(u);
  } else {
    static_assert(sizeof u == 8);
    return __builtin_bswap64(u);
  }
}
}  // namespace detail

// The bytes of a text, viewed without copying; valid as long as the text.
inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The integer stored little-endian in the sizeof(T) bytes at p. The caller
// knows the bytes are there (a fixed-size header already checked, say); for
// offsets read from the data, use read_le.
template <std::integral T>
T load_le(const uint8_t* p) {
  std::make_unsigned_t<T> u;
  std::memcpy(&u, p, sizeof u);
  if constexpr (std::endian::native == std::endian::big) u = detail::byteswap(u);
  return static_cast<T>(u);
}

// The low `n` bytes (n <= 8) of a little-endian value, as 64 bits.
inline uint64_t load_le_n(const uint8_t* p, size_t n) {
  KX_ASSERT(n <= 8);
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// Stores the sizeof(T) bytes of v little-endian at p.
template <std::integral T>
void store_le(T v, uint8_t* p) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  if constexpr (std::endian::native == std::endian::big) u = detail::byteswap(u);
  std::memcpy(p, &u, sizeof u);
}

// Appends the low `n` bytes (n <= 8) of v, little-endian.
inline void append_le(uint64_t v, size_t n, std::vector<uint8_t>& out) {
  KX_ASSERT(n <= 8);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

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
