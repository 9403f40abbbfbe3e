// The whitespace tokenizer: maximal runs of characters other than the five
// ASCII whitespace characters tab, line feed, form feed, carriage return and
// space, with their byte offsets and positions 0, 1, ... No case folding and
// no length limit; a vertical tab or any character at or above U+0080 (the
// no-break space included) is a token character.
#pragma once

#include <cstddef>
#include <string_view>

#include "kestrix/tokenizer/tokenizer.h"

namespace kestrix::tokenizer {

class WhitespaceTokenStream final : public TokenStream {
 public:
  WhitespaceTokenStream(std::string_view text, Token& token) : text_(text), token_(&token) {}

  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  size_t cursor_ = 0;  // byte offset of the next unread character
  Token* token_;
};

class WhitespaceTokenizer {
 public:
  WhitespaceTokenStream token_stream(std::string_view text);

 private:
  Token token_;
};

}  // namespace kestrix::tokenizer
