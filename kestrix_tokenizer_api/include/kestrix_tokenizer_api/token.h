// One token of an analysed text: its byte offsets in that text, its position
// counted in tokens and its text as the last filter left it. Plain value; a
// tokenizer owns one and reuses its text storage from token to token.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace kestrix_tokenizer_api {

struct Token {
  // Byte offset in the analysed text of the token's first byte.
  uint64_t offset_from = 0;
  // Byte offset just past the token's last byte.
  uint64_t offset_to = 0;
  // Counted in tokens from 0. All bits are set before the first token: streams
  // add 1 with wrap-around before they look for the next token.
  uint64_t position = UINT64_MAX;
  std::string text;
  // The number of positions the token covers.
  uint64_t position_length = 1;

  // Back to the default values; the text keeps its storage.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = UINT64_MAX;
    text.clear();
    position_length = 1;
  }

  bool operator==(const Token&) const = default;

  // Token { offset_from: 0, offset_to: 5, position: 0, text: "hello", position_length: 1 }
  std::string debug() const;
};

// Prints the debug form (for test failure messages).
std::ostream& operator<<(std::ostream& out, const Token& token);

}  // namespace kestrix_tokenizer_api
