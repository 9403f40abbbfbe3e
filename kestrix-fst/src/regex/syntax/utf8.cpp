#include "kestrix_fst/regex/syntax/utf8.h"

#include <fmt/format.h>

#include "kx/assert.h"
#include "kx/utf8.h"

namespace kestrix_fst::regex::syntax {

namespace {

// The largest scalar whose encoding takes n bytes, n = 1..3.
constexpr uint32_t max_scalar_of_len(int n) {
  switch (n) {
    case 1: return 0x7F;
    case 2: return 0x7FF;
    default: return 0xFFFF;
  }
}

}  // namespace

Utf8Sequence Utf8Sequence::from_encoded(std::span<const uint8_t> start,
                                        std::span<const uint8_t> end) {
  KX_ASSERT(start.size() == end.size() && !start.empty() && start.size() <= 4);
  Utf8Sequence seq;
  seq.len_ = start.size();
  for (size_t i = 0; i < start.size(); ++i) {
    KX_ASSERT(start[i] <= end[i]);
    seq.ranges_[i] = {start[i], end[i]};
  }
  return seq;
}

bool Utf8Sequence::matches(std::span<const uint8_t> bytes) const {
  if (bytes.size() != len_) return false;
  for (size_t i = 0; i < len_; ++i) {
    if (!ranges_[i].matches(bytes[i])) return false;
  }
  return true;
}

std::string Utf8Sequence::debug() const {
  std::string out;
  for (const Utf8Range& r : ranges()) {
    if (r.start == r.end) {
      out += fmt::format("[{:02X}]", r.start);
    } else {
      out += fmt::format("[{:02X}-{:02X}]", r.start, r.end);
    }
  }
  return out;
}

Utf8Sequences::Utf8Sequences(uint32_t start, uint32_t end) {
  KX_ASSERT(start <= end);
  push(start, end);
}

void Utf8Sequences::push(uint32_t start, uint32_t end) {
  KX_ASSERT_MSG(len_ < stack_.size(), "UTF-8 sequence stack overflow");
  stack_[len_++] = {start, end};
}

// Ranges are taken from the stack; a range that spans a boundary is cut there,
// the upper part goes back on the stack and the lower part is examined again,
// so sequences come out in increasing order. The cuts, in this order:
// around the surrogates, at the last scalar of each encoding length, and at
// the points where a continuation byte wraps (multiples of 64, 4096, 262144),
// until start and end differ only in bytes that each span a full run. Then the
// encodings of start and end give the byte ranges position by position.
std::optional<Utf8Sequence> Utf8Sequences::next() {
  while (len_ > 0) {
    ScalarRange r = stack_[--len_];
    bool restart = true;
    while (restart) {
      restart = false;
      if (r.start > r.end) break;
      if (r.start < 0xE000 && r.end > 0xD7FF) {
        // Drop the surrogates: keep [start, D7FF] and [E000, end].
        if (r.end >= 0xE000) push(0xE000, r.end);
        if (r.start > 0xD7FF) break;
        r.end = 0xD7FF;
        restart = true;
        continue;
      }
      if (r.end > 0x10FFFF) r.end = 0x10FFFF;
      for (int n = 1; n <= 3; ++n) {
        uint32_t max = max_scalar_of_len(n);
        if (r.start <= max && max < r.end) {
          push(max + 1, r.end);
          r.end = max;
          restart = true;
          break;
        }
      }
      if (restart) continue;
      if (r.end <= 0x7F) {
        const uint8_t s = static_cast<uint8_t>(r.start);
        const uint8_t e = static_cast<uint8_t>(r.end);
        return Utf8Sequence::from_encoded(std::span(&s, 1), std::span(&e, 1));
      }
      for (int i = 1; i <= 3; ++i) {
        const uint32_t m = (uint32_t{1} << (6 * i)) - 1;
        if ((r.start & ~m) != (r.end & ~m)) {
          if ((r.start & m) != 0) {
            push((r.start | m) + 1, r.end);
            r.end = r.start | m;
            restart = true;
            break;
          }
          if ((r.end & m) != m) {
            push(r.end & ~m, r.end);
            r.end = (r.end & ~m) - 1;
            restart = true;
            break;
          }
        }
      }
      if (restart) continue;
      uint8_t s[4];
      uint8_t e[4];
      const size_t n = kx::encode_utf8(r.start, s);
      const size_t n2 = kx::encode_utf8(r.end, e);
      KX_ASSERT(n == n2);
      return Utf8Sequence::from_encoded(std::span(s, n), std::span(e, n));
    }
  }
  return std::nullopt;
}

}  // namespace kestrix_fst::regex::syntax
