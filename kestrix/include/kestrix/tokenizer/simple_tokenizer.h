// The simple tokenizer: maximal runs of alphanumeric characters (ASCII letters
// and digits, and characters at or above U+0080 that are Alphabetic or of a
// numeric category Nd, Nl, No), with their byte offsets and positions 0, 1, ...
// Everything else separates tokens; so do bytes that are not valid UTF-8, so
// every token's text is valid UTF-8. ASCII is classified by a table.
#pragma once

#include <cstddef>
#include <string_view>

#include "kestrix/tokenizer/tokenizer.h"

namespace kestrix::tokenizer {

// Whether the simple tokenizer keeps the character in a token.
bool is_alphanumeric(char32_t c);

class SimpleTokenStream final : public TokenStream {
 public:
  SimpleTokenStream(std::string_view text, Token& token) : text_(text), token_(&token) {}

  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  size_t cursor_ = 0;  // byte offset of the next unread character
  Token* token_;
};

class SimpleTokenizer {
 public:
  SimpleTokenStream token_stream(std::string_view text);

 private:
  Token token_;
};

}  // namespace kestrix::tokenizer
