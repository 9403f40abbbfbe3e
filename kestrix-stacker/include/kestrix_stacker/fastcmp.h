// Equality of two short byte strings with overlapping word loads: the hash
// table compares keys with it once their stored hashes agree. Pure function.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace kestrix_stacker {

namespace fastcmp_detail {
template <class W>
inline W load(const uint8_t* p) {
  W w;
  std::memcpy(&w, p, sizeof(W));
  return w;
}
// The first and the last sizeof(W) bytes of two strings of length n, with
// sizeof(W) <= n <= 2 * sizeof(W): together they cover every byte.
template <class W>
inline bool double_check(const uint8_t* a, const uint8_t* b, size_t n) {
  return load<W>(a) == load<W>(b) && load<W>(a + n - sizeof(W)) == load<W>(b + n - sizeof(W));
}
}  // namespace fastcmp_detail

inline bool fast_short_slice_compare(std::span<const uint8_t> left,
                                     std::span<const uint8_t> right) {
  using namespace fastcmp_detail;
  const size_t n = left.size();
  if (n != right.size()) return false;
  const uint8_t* a = left.data();
  const uint8_t* b = right.data();
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  if (n < 8) return double_check<uint32_t>(a, b, n);
  if (n <= 16) return double_check<uint64_t>(a, b, n);
  // 16-byte steps, then the last 16 bytes (overlapping the last step).
  size_t i = 0;
  for (; i + 16 < n; i += 16) {
    if (std::memcmp(a + i, b + i, 16) != 0) return false;
  }
  return std::memcmp(a + n - 16, b + n - 16, 16) == 0;
}

}  // namespace kestrix_stacker
