// Decoding of one UTF-8 character for the tokenizers' non-ASCII paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kx/utf8.h"

namespace kestrix::tokenizer {

// Marks a byte that does not start a valid UTF-8 sequence.
inline constexpr char32_t INVALID_CHAR = 0xFFFFFFFF;

// Decodes the character that starts at text[i] (i < text.size()) and returns
// its length in bytes; an invalid byte gives INVALID_CHAR and length 1.
inline size_t decode_utf8(std::string_view text, size_t i, char32_t& c) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  const size_t len = kx::utf8_sequence_len(text, i);
  if (len == 0) {
    c = INVALID_CHAR;
    return 1;
  }
  uint32_t value = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    value = (value << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
  }
  c = value;
  return len;
}

// Appends the UTF-8 form of a valid scalar value.
inline void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace kestrix::tokenizer
