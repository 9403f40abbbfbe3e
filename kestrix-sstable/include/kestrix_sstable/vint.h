// LEB128, the variable-length integer of the sorted string table: 7 bits a
// byte, lowest group first, bit 7 set on every byte but the last (0 is the
// single byte 0x00). Not the engine's VInt, which marks the last byte instead.
// See docs/formats/sstable.md. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrix_sstable::vint {

// The longest encoding of a 64-bit value.
inline constexpr size_t MAX_LEN = 10;

// Encodes into buf (at least MAX_LEN bytes) and returns the number of bytes.
inline size_t serialize(uint64_t value, uint8_t* buf) {
  size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(value);
  return n;
}

inline void serialize_into_vec(uint64_t value, std::vector<uint8_t>& out) {
  uint8_t buf[MAX_LEN];
  const size_t n = serialize(value, buf);
  out.insert(out.end(), buf, buf + n);
}

// Reads one value and advances the span past it. Answers none, leaving the
// span empty, when the bytes end before the last byte of the value. Groups
// past the 64th bit are dropped.
inline std::optional<uint64_t> deserialize_read(std::span<const uint8_t>& in) {
  uint64_t value = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t b = in[i];
    if (shift < 64) value |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if ((b & 0x80) == 0) {
      in = in.subspan(i + 1);
      return value;
    }
  }
  in = in.subspan(in.size());
  return std::nullopt;
}

}  // namespace kestrix_sstable::vint
