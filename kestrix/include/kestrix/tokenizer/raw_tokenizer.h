// The raw tokenizer: the whole text as one token at position 0, also when the
// text is empty. Copies the text once per stream.
#pragma once

#include <string_view>

#include "kestrix/tokenizer/tokenizer.h"

namespace kestrix::tokenizer {

class RawTokenStream final : public TokenStream {
 public:
  explicit RawTokenStream(Token& token) : token_(&token) {}

  bool advance() override {
    const bool has_token = has_token_;
    has_token_ = false;
    return has_token;
  }
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  Token* token_;
  bool has_token_ = true;  // the one token is still to be given
};

class RawTokenizer {
 public:
  RawTokenStream token_stream(std::string_view text);

 private:
  Token token_;
};

}  // namespace kestrix::tokenizer
