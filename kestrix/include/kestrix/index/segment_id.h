// SegmentId: the random 128-bit name of a segment (a version-4 UUID), shared by
// all of its files. Its text forms are the file form (32 lower-case hex digits,
// in file names), the meta form (8-4-4-4-12 digits joined by "-", in
// "meta.json") and the debug form "Seg(\"xxxxxxxx\")". Plain value; generating
// one reads the system's random source.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kx/result.h"

namespace kestrix::index {

class SegmentId {
 public:
  // 16 bytes from the system's random source, with the version nibble set to
  // 4 (byte 6) and the variant bits to 10 (byte 8). A random source that fails
  // stops the process: without it no id is unique.
  static SegmentId generate_random();
  static SegmentId from_bytes(const std::array<uint8_t, 16>& bytes) { return SegmentId(bytes); }

  // Reads the forms a UUID is written in: 32 hex digits; 36 characters with
  // "-" after the 8th, 12th, 16th and 20th digit; those 36 in braces; or
  // "urn:uuid:" followed by the 36. Digits in either case. The error is the
  // text "UUID parsing failed: " and the reason.
  [[nodiscard]] static kx::Result<SegmentId, std::string> parse(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  // 32 lower-case hex digits, the bytes in order.
  std::string uuid_string() const;
  // 36 lower-case characters, 8-4-4-4-12 digits joined by "-".
  std::string hyphenated() const;
  // Seg("<first 8 digits of the file form>")
  std::string debug() const;

  auto operator<=>(const SegmentId&) const = default;

 private:
  explicit SegmentId(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<uint8_t, 16> bytes_;
};

}  // namespace kestrix::index

template <>
struct std::hash<kestrix::index::SegmentId> {
  size_t operator()(const kestrix::index::SegmentId& id) const noexcept;
};
