// Fixed-width little-endian loads and stores over bytes the caller has
// already checked, and the views between texts and their bytes. Nothing here
// reads past what it is given; bytes.h has the checked readers for offsets
// read from stored data. Pure functions; thread-safe.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kx/assert.h"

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

// Bytes viewed as a text, without copying or checking that they are UTF-8;
// valid as long as the bytes.
inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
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

}  // namespace kestrix_common
