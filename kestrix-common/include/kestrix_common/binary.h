// The engine's binary encodings: fixed-width little-endian integers, the
// variable-length VInt (7 bits a byte, lowest group first, the last byte
// marked with bit 7; see docs/formats/vint.md), VIntU128 and length-prefixed
// strings, tied together by BinarySerializer<T>. Readers take a ByteReader
// (a span) and advance it past what they consumed. Pure functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrix_common/byte_order.h"
#include "kestrix_common/io.h"
#include "kx/io_error.h"

namespace kestrix_common {

__extension__ using u128 = unsigned __int128;

// Records that write and read themselves: specialise BinarySerializer<T>, or
// give T the members `kx::IoResult<void> serialize(Write&) const` and
// `static kx::IoResult<T> deserialize(ByteReader&)`.
template <class T, class = void>
struct BinarySerializer {
  static kx::IoResult<void> serialize(const T& value, Write& out) { return value.serialize(out); }
  static kx::IoResult<T> deserialize(ByteReader& in) { return T::deserialize(in); }
};

template <class T>
kx::IoResult<void> serialize(const T& value, Write& out) {
  return BinarySerializer<T>::serialize(value, out);
}

template <class T>
kx::IoResult<T> deserialize(ByteReader& in) {
  return BinarySerializer<T>::deserialize(in);
}

// The number of bytes serialize() writes for the value.
template <class T>
uint64_t num_bytes(const T& value) {
  ByteCounter counter;
  KX_ASSERT(serialize(value, counter).is_ok());
  return counter.count();
}

// The error of a fixed-width read cut short.
inline kx::IoError unexpected_eof() {
  return kx::IoError(kx::IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

// Fixed-width integers: the full width, little-endian.
template <class T>
struct BinarySerializer<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static kx::IoResult<void> serialize(T value, Write& out) {
    uint8_t bytes[sizeof(T)];
    store_le(value, bytes);
    return out.write_all(std::span<const uint8_t>(bytes, sizeof(T)));
  }
  static kx::IoResult<T> deserialize(ByteReader& in) {
    if (in.size() < sizeof(T)) return kx::Err(unexpected_eof());
    const T value = load_le<T>(in.data());
    in = in.subspan(sizeof(T));
    return value;
  }
};

// A 64-bit value in the variable-length form: 1 byte below 128, 10 bytes for
// 2^63 and above.
struct VInt {
  uint64_t value = 0;

  // Appends the encoding to the vector (one reservation per value).
  void serialize_into_vec(std::vector<uint8_t>& out) const;
  // Encodes into buf (at least 10 bytes); returns the number of bytes.
  size_t serialize_into(uint8_t* buf) const;
  kx::IoResult<void> serialize(Write& out) const;
  // Fails with "Reach end of buffer while reading VInt" when the input ends
  // before a byte with bit 7 set. Bits past the 64th are dropped.
  static kx::IoResult<VInt> deserialize(ByteReader& in);
  bool operator==(const VInt&) const = default;
};

inline void serialize_vint_into_vec(uint64_t value, std::vector<uint8_t>& out) {
  VInt{value}.serialize_into_vec(out);
}

// The error of read_u32_vint.
[[gnu::cold]] kx::IoError invalid_u32_vint();

// Reads a VInt of at most 5 bytes as 32 bits and advances the span; fails with
// "Corrupted data. Invalid VInt 32" when none of the first 5 bytes ends it.
// Inline: postings tails read one per document.
inline kx::IoResult<uint32_t> read_u32_vint(std::span<const uint8_t>& data) {
  const size_t limit = data.size() < 5 ? data.size() : 5;
  uint64_t value = 0;
  for (size_t i = 0; i < limit; ++i) {
    const uint8_t b = data[i];
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) != 0) {
      data = data.subspan(i + 1);
      return static_cast<uint32_t>(value);
    }
  }
  return kx::Err(invalid_u32_vint());
}

// A 128-bit value in the same variable-length form (at most 19 bytes).
struct VIntU128 {
  u128 value = 0;

  kx::IoResult<void> serialize(Write& out) const;
  static kx::IoResult<VIntU128> deserialize(ByteReader& in);
  bool operator==(const VIntU128&) const = default;
};

// Strings: a VInt byte count, then the UTF-8 bytes. A count running past the
// input fails with "failed to fill whole buffer" (UnexpectedEof); invalid
// UTF-8 with "stream did not contain valid UTF-8" (InvalidData).
template <>
struct BinarySerializer<std::string> {
  static kx::IoResult<void> serialize(const std::string& value, Write& out);
  static kx::IoResult<std::string> deserialize(ByteReader& in);
};

}  // namespace kestrix_common
