#include "kestrix/tokenizer/whitespace_tokenizer.h"

#include <cstdint>

namespace kestrix::tokenizer {
namespace {

// Only these five ASCII characters separate tokens; every other byte
// (continuation bytes of multi-byte characters included) is part of a token,
// so the scan needs no decoding and offsets stay on character boundaries.
inline bool is_whitespace(uint8_t b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

}  // namespace

bool WhitespaceTokenStream::advance() {
  Token& token = *token_;
  token.text.clear();
  ++token.position;  // wraps from all bits set to 0 on the first call

  const size_t size = text_.size();
  const auto* bytes = reinterpret_cast<const uint8_t*>(text_.data());
  size_t i = cursor_;
  while (i < size && is_whitespace(bytes[i])) ++i;
  if (i >= size) {
    cursor_ = size;
    return false;
  }
  const size_t start = i;
  while (i < size && !is_whitespace(bytes[i])) ++i;
  const size_t end = i;
  cursor_ = i < size ? i + 1 : size;  // the whitespace character is consumed
  token.offset_from = start;
  token.offset_to = end;
  token.text.assign(text_.data() + start, end - start);
  return true;
}

}  // namespace kestrix::tokenizer
