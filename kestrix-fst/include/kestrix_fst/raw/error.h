// Errors of the transducer itself: a refused key order while building, and
// bytes that are not a transducer this library reads. Plain values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrix_fst::raw {

// Bytes as text where they are valid UTF-8, else as a list of decimal values
// such as [255, 0].
std::string format_bytes(std::span<const uint8_t> bytes);

class Error {
 public:
  enum class Kind { UnsupportedVersion, Malformed, DuplicateKey, OutOfOrderKey };

  static Error unsupported_version(uint64_t expected, uint64_t got) {
    Error e(Kind::UnsupportedVersion);
    e.expected_ = expected;
    e.got_version_ = got;
    return e;
  }
  static Error malformed() { return Error(Kind::Malformed); }
  static Error duplicate_key(std::span<const uint8_t> got) {
    Error e(Kind::DuplicateKey);
    e.got_.assign(got.begin(), got.end());
    return e;
  }
  static Error out_of_order_key(std::span<const uint8_t> previous, std::span<const uint8_t> got) {
    Error e(Kind::OutOfOrderKey);
    e.previous_.assign(previous.begin(), previous.end());
    e.got_.assign(got.begin(), got.end());
    return e;
  }

  Kind kind() const { return kind_; }
  // UnsupportedVersion: the version read and the one this library writes.
  uint64_t expected() const { return expected_; }
  uint64_t got_version() const { return got_version_; }
  // DuplicateKey and OutOfOrderKey: the refused key; OutOfOrderKey: the key before it.
  const std::vector<uint8_t>& got() const { return got_; }
  const std::vector<uint8_t>& previous() const { return previous_; }

  std::string to_string() const;
  // The debug form is the display text.
  std::string debug() const { return to_string(); }

  bool operator==(const Error&) const = default;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint64_t expected_ = 0;
  uint64_t got_version_ = 0;
  std::vector<uint8_t> previous_;
  std::vector<uint8_t> got_;
};

}  // namespace kestrix_fst::raw
