// The common part of the tokenizers that cut a text into maximal runs of
// token characters (simple, whitespace): the state of a stream over the
// borrowed text and token, and the tokenizer that owns the token its streams
// fill.
#pragma once

#include <cstddef>
#include <string_view>

#include "kestrix/tokenizer/tokenizer.h"

namespace kestrix::tokenizer {

// A final stream derived from it implements advance(): it reads from
// cursor_ on and leaves cursor_ past the separator that ends the token.
class TextTokenStream : public TokenStream {
 public:
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 protected:
  TextTokenStream(std::string_view text, Token& token) : text_(text), token_(&token) {}

  std::string_view text_;
  size_t cursor_ = 0;  // byte offset of the next unread character
  Token* token_;
};

// token_stream(text) resets the owned token and returns a Stream over the
// text that fills it.
template <class Stream>
class TextTokenizer {
 public:
  Stream token_stream(std::string_view text) {
    token_.reset();
    return Stream(text, token_);
  }

 private:
  Token token_;
};

}  // namespace kestrix::tokenizer
