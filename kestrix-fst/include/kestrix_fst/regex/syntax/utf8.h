// Splits a range of Unicode scalar values into sequences of byte ranges that
// match exactly the UTF-8 encodings of its scalars (surrogates excluded), in
// increasing scalar order. A sequence has one to four byte ranges, one per
// encoded byte. Plain values; the generator holds a few ranges on a fixed stack.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrix_fst::regex::syntax {

struct Utf8Range {
  uint8_t start;
  uint8_t end;
  bool matches(uint8_t b) const { return start <= b && b <= end; }
  bool operator==(const Utf8Range&) const = default;
};

class Utf8Sequence {
 public:
  Utf8Sequence() = default;
  // Byte i of the sequence spans start[i]..end[i]; 1 <= len <= 4.
  static Utf8Sequence from_encoded(std::span<const uint8_t> start, std::span<const uint8_t> end);

  std::span<const Utf8Range> ranges() const { return {ranges_.data(), len_}; }
  size_t len() const { return len_; }
  // Whether the bytes are of the same length and each byte is in its range.
  bool matches(std::span<const uint8_t> bytes) const;
  // "[E0][A0-BF][80-BF]", bytes in upper-case hexadecimal.
  std::string debug() const;

  bool operator==(const Utf8Sequence& other) const {
    return len_ == other.len_ &&
           std::equal(ranges().begin(), ranges().end(), other.ranges().begin());
  }

 private:
  std::array<Utf8Range, 4> ranges_{};
  size_t len_ = 0;
};

// Yields the sequences of one scalar range [start, end], start <= end. A range
// made only of surrogates yields nothing; every other range yields at least
// one sequence.
class Utf8Sequences {
 public:
  Utf8Sequences(uint32_t start, uint32_t end);
  std::optional<Utf8Sequence> next();

 private:
  struct ScalarRange {
    uint32_t start;
    uint32_t end;
  };
  void push(uint32_t start, uint32_t end);

  // Each split pushes the upper part and goes on with the lower one; at most
  // one push per boundary kind and level, so a few entries suffice (the
  // bound is asserted).
  std::array<ScalarRange, 32> stack_{};
  size_t len_ = 0;
};

}  // namespace kestrix_fst::regex::syntax
