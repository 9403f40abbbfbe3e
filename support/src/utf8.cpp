/*
 * Decodes, checks, encodes and repairs UTF-8. The strict decoder sets the rule for what is well
 * formed, and the length and validity checks are built on it, with a length of 0 meaning
 * ill-formed. The lossy conversion checks byte ranges itself, because it also needs to know how
 * many bytes of a broken sequence were still acceptable.
 */
#include "kx/utf8.h"

#include <cstdint>
#include <cstring>

namespace kx {

// Needs i < s.size(), as the first byte is read unchecked. On failure it returns 0 and leaves c as
// it was.
size_t decode_utf8(std::string_view s, size_t i, char32_t& c) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // The mask keeps the lead byte's payload bits: for length 2 it is 0x7F >> 2 = 0x1F. The bytes C3
  // A9 give 3 from the lead, then (3 << 6) | 0x29 = 0xE9.
  uint32_t cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum turns away overlong forms: C0 AF yields 0x2F, below the 0x80 where two bytes
  // begin. Surrogates and values above 0x10FFFF fit the bit pattern but are not scalar values.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  c = cp;
  return len;
}

size_t utf8_sequence_len(std::string_view s, size_t i) {
  char32_t c;
  return decode_utf8(s, i, c);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes, so byte order does not matter. If
      // one is set, a single sequence is decoded and the fast test is tried again after it.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t len = utf8_sequence_len(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Returns the number of bytes written. The caller must pass a scalar value, since surrogates and
// values above 0x10FFFF are not refused here.
size_t encode_utf8(char32_t c, uint8_t out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      // Narrowing the second byte shuts out overlong forms after E0 and F0, surrogates after ED
      // and values above 0x10FFFF after F4. Later bytes then need only the general range.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // Counts the bytes accepted so far, starting at 1 so that the loop moves on even past a stray
    // byte. In E2 82 78 the 82 fits and the 78 does not, so one replacement covers two bytes and
    // 78 is read afresh.
    size_t len = 1;
    bool complete = need > 0;
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= text.size()) {
        complete = false;
        break;
      }
      const auto c = static_cast<uint8_t>(text[i + k]);
      const bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!fits) {
        complete = false;
        break;
      }
      ++len;
    }
    if (complete) {
      out.append(text.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

void append_utf8(char32_t c, std::string& out) {
  uint8_t bytes[4];
  const size_t n = encode_utf8(c, bytes);
  out.append(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace kx
