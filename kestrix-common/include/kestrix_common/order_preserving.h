// The engine's order-preserving unsigned 64-bit form of signed integers and
// floats, and the inverses: comparing two forms as unsigned numbers (or their
// big-endian bytes) compares the values. Terms, stored documents and fast
// fields share these maps. Pure functions.
#pragma once

#include <bit>
#include <cstdint>

namespace kestrix_common {

inline constexpr uint64_t U64_SIGN_BIT = uint64_t{1} << 63;

// The sign bit flipped: negative values below non-negative ones.
constexpr uint64_t i64_to_u64(int64_t v) { return static_cast<uint64_t>(v) ^ U64_SIGN_BIT; }
constexpr int64_t u64_to_i64(uint64_t v) { return static_cast<int64_t>(v ^ U64_SIGN_BIT); }

// The bits with the sign bit flipped when it is clear, all bits inverted when
// it is set. The test is on the sign bit, not a comparison: -0.0 maps below
// +0.0, and NaNs with the sign bit clear above +inf.
constexpr uint64_t f64_to_u64(double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  return (bits & U64_SIGN_BIT) == 0 ? bits ^ U64_SIGN_BIT : ~bits;
}
constexpr double u64_to_f64(uint64_t v) {
  return std::bit_cast<double>((v & U64_SIGN_BIT) != 0 ? v ^ U64_SIGN_BIT : ~v);
}

}  // namespace kestrix_common
