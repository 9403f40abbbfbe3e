// The facet tokenizer: over a facet's encoded path (segments joined by the
// byte 0) it yields the root (empty text), then each ancestor's encoded path,
// then the whole path, all at position 0 with offsets 0 and 0. The token's
// text grows from token to token and is never cleared in between.
#pragma once

#include <cstddef>
#include <string_view>

#include "kestrix/tokenizer/tokenizer.h"

namespace kestrix::tokenizer {

class FacetTokenStream final : public TokenStream {
 public:
  FacetTokenStream(std::string_view text, Token& token) : text_(text), token_(&token) {}

  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  enum class State { RootNotGiven, UpToPosition, Finished };

  std::string_view text_;
  State state_ = State::RootNotGiven;
  size_t given_up_to_ = 0;  // with UpToPosition: the separator (or 0) reached so far
  Token* token_;
};

class FacetTokenizer {
 public:
  // The text is a facet's encoded path.
  FacetTokenStream token_stream(std::string_view text);

 private:
  Token token_;
};

}  // namespace kestrix::tokenizer
