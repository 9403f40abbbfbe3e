// The one place where the column value codecs decode stored bytes and name
// their errors: every refusal of damaged input is built here.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kestrix_common/binary.h"
#include "kestrix_common/bytes.h"
#include "kx/io_error.h"

namespace kestrix_columnar::column_values::stored {

using kestrix_common::ByteReader;

inline kx::IoError invalid_data(std::string message) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(message));
}
inline kx::IoError codec_type_error() { return invalid_data("Failed to read codec type"); }
inline kx::IoError gcd_zero_error() { return invalid_data("GCD of 0 is forbidden"); }
inline kx::IoError short_body_error(const char* what) {
  return invalid_data(std::string(what) + " shorter than its rows need");
}

// A VInt (fails with "Reach end of buffer while reading VInt").
inline kx::IoResult<uint64_t> read_vint(ByteReader& in) {
  KX_TRY(kestrix_common::VInt v, kestrix_common::VInt::deserialize(in));
  return v.value;
}

inline kx::IoResult<kestrix_common::u128> read_vint_u128(ByteReader& in) {
  KX_TRY(kestrix_common::VIntU128 v, kestrix_common::VIntU128::deserialize(in));
  return v.value;
}

// A fixed-width little-endian field at the front, consumed (fails with
// "failed to fill whole buffer", UnexpectedEof, as the formats ask).
template <class T>
kx::IoResult<T> read_field(ByteReader& in) {
  return kestrix_common::deserialize<T>(in);
}

// A stored bit width: 0 to 56 or 64.
inline kx::IoResult<uint8_t> check_width(uint8_t num_bits) {
  if (num_bits > 56 && num_bits != 64) {
    return kx::Err(invalid_data("invalid bit width " + std::to_string(num_bits)));
  }
  return num_bits;
}

// The bytes n values of the width take.
inline uint64_t packed_len(uint64_t num_values, uint8_t num_bits) {
  return (num_values * num_bits + 7) / 8;
}

// The trailing little-endian u32 length of a block and the bytes before it,
// checked against each other: (body, tail) where tail holds the last `length`
// bytes before the length field. what names the block in errors.
struct TrailingSplit {
  std::span<const uint8_t> head;
  std::span<const uint8_t> tail;
};
inline kx::IoResult<TrailingSplit> split_trailing_length(std::span<const uint8_t> bytes,
                                                         const char* what) {
  if (bytes.size() < 4) return kx::Err(invalid_data(std::string(what) + " shorter than 4 bytes"));
  const size_t before = bytes.size() - 4;
  KX_TRY(uint32_t length, kestrix_common::read_le<uint32_t>(bytes, before));
  if (length > before) {
    return kx::Err(invalid_data(std::string(what) + " length runs past the bytes"));
  }
  return TrailingSplit{bytes.subspan(0, before - length), bytes.subspan(before - length, length)};
}

}  // namespace kestrix_columnar::column_values::stored
