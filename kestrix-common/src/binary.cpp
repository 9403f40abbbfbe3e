/*
 * Encodes integers in a variable number of bytes, and strings as a byte count in that form
 * followed by their UTF-8 text. Integers go out seven bits at a time, lowest group first, and the
 * high bit marks the last byte, not a continuation. The readers advance the caller's span past
 * what they consumed, or to its end when the data runs out early.
 */
#include "kestrix_common/binary.h"

#include <string_view>

#include "kx/utf8.h"

namespace kestrix_common {

// Returns the bytes used; buf needs room for 10. For example, 300 gives 0x2C (300 & 0x7F), then 2
// | 0x80 = 0x82; zero still takes one byte, 0x80.
size_t VInt::serialize_into(uint8_t* buf) const {
  uint64_t v = value;
  size_t n = 0;
  while (v >= 128) {
    buf[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v | 0x80);
  return n;
}

void VInt::serialize_into_vec(std::vector<uint8_t>& out) const {
  uint8_t buf[10];
  const size_t n = serialize_into(buf);
  out.insert(out.end(), buf, buf + n);
}

kx::IoResult<void> VInt::serialize(Write& out) const {
  uint8_t buf[10];
  const size_t n = serialize_into(buf);
  return out.write_all(std::span<const uint8_t>(buf, n));
}

kx::IoResult<VInt> VInt::deserialize(ByteReader& in) {
  uint64_t value = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t b = in[i];
    // Shifting by 64 or more is undefined, so from the eleventh byte on only the stop bit counts.
    if (shift < 64) {
      value |= static_cast<uint64_t>(b & 0x7F) << shift;
      shift += 7;  // stops growing once past the width: damaged input may run on
    }
    if ((b & 0x80) != 0) {
      in = in.subspan(i + 1);
      return VInt{value};
    }
  }
  in = in.subspan(in.size());
  return kx::Err(
      kx::IoError(kx::IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"));
}

kx::IoError invalid_u32_vint() {
  return kx::IoError(kx::IoErrorKind::InvalidData, "Corrupted data. Invalid VInt 32");
}

kx::IoResult<void> VIntU128::serialize(Write& out) const {
  // 128 bits in groups of seven need at most 19 bytes.
  uint8_t buf[19];
  size_t n = 0;
  u128 v = value;
  while (v >= 128) {
    buf[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(v | 0x80);
  return out.write_all(std::span<const uint8_t>(buf, n));
}

kx::IoResult<VIntU128> VIntU128::deserialize(ByteReader& in) {
  u128 value = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const uint8_t b = in[i];
    if (shift < 128) {
      value |= static_cast<u128>(b & 0x7F) << shift;
      shift += 7;  // stops growing once past the width: damaged input may run on
    }
    if ((b & 0x80) != 0) {
      in = in.subspan(i + 1);
      return VIntU128{value};
    }
  }
  in = in.subspan(in.size());
  return kx::Err(
      kx::IoError(kx::IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"));
}

// The prefix counts bytes, not characters: "é" is written as 0x82 0xC3 0xA9.
kx::IoResult<void> BinarySerializer<std::string>::serialize(const std::string& value, Write& out) {
  KX_TRY(VInt{value.size()}.serialize(out));
  return out.write_all(std::string_view(value));
}

kx::IoResult<std::string> BinarySerializer<std::string>::deserialize(ByteReader& in) {
  KX_TRY(VInt len, VInt::deserialize(in));
  // The count comes from stored data: never reserve more than the input holds.
  if (len.value > in.size()) {
    in = in.subspan(in.size());
    return kx::Err(unexpected_eof());
  }
  // The length check above keeps first() within the span and the cast to size_t lossless.
  std::string text(as_text(in.first(static_cast<size_t>(len.value))));
  in = in.subspan(static_cast<size_t>(len.value));
  // Checked after the reader has moved, so a refused text is already consumed.
  if (!kx::is_valid_utf8(text)) {
    return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace kestrix_common
