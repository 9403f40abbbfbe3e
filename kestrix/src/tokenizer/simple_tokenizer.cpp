/*
 * Cuts UTF-8 text into maximal runs of alphanumeric characters, copied unchanged and given with
 * byte offsets. A table classifies ASCII and ICU the rest. Each advance resumes at the cursor the
 * previous one left and overwrites the same token.
 */
#include "kestrix/tokenizer/simple_tokenizer.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>

#include "kx/utf8.h"

namespace kestrix::tokenizer {
namespace {

constexpr std::array<bool, 128> make_ascii_table() {
  std::array<bool, 128> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  return table;
}

constexpr std::array<bool, 128> ASCII_ALPHANUMERIC = make_ascii_table();

// Whether the character at text[i] belongs to a token; sets its length.
inline bool token_char_at(std::string_view text, size_t i, size_t& len) {
  // Unsigned, so that a byte from 0x80 up cannot become a negative index.
  const auto b = static_cast<uint8_t>(text[i]);
  if (b < 0x80) {
    len = 1;
    return ASCII_ALPHANUMERIC[b];
  }
  char32_t c;
  const size_t decoded = kx::decode_utf8(text, i, c);
  len = decoded == 0 ? 1 : decoded;  // an invalid byte separates tokens
  return decoded != 0 && is_alphanumeric(c);
}

}  // namespace

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return ASCII_ALPHANUMERIC[c];
  if (c > 0x10FFFF) return false;
  const auto cp = static_cast<UChar32>(c);
  return u_isUAlphabetic(cp) ||
         (U_GET_GC_MASK(cp) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool SimpleTokenStream::advance() {
  Token& token = *token_;
  token.text.clear();
  ++token.position;  // wraps from all bits set to 0 on the first call

  const size_t size = text_.size();
  size_t i = cursor_;
  size_t len = 0;
  while (true) {
    if (i >= size) {
      // Parking the cursor at the end makes later calls fail at once.
      cursor_ = size;
      return false;
    }
    if (token_char_at(text_, i, len)) break;
    i += len;
  }
  const size_t start = i;
  i += len;
  // Assumes the run reaches the end of the text; the loop corrects both values if it meets a
  // separator.
  size_t end = size;
  cursor_ = size;
  while (i < size) {
    if (!token_char_at(text_, i, len)) {
      end = i;
      // In "a b" the separator at 1 sets the cursor to 2, so the next call need not classify it
      // again.
      cursor_ = i + len;  // the separator is consumed
      break;
    }
    i += len;
  }
  token.offset_from = start;
  token.offset_to = end;
  token.text.assign(text_.data() + start, end - start);
  return true;
}

}  // namespace kestrix::tokenizer
