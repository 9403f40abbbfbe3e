// The simple tokenizer: maximal runs of alphanumeric characters (ASCII letters
// and digits, and characters at or above U+0080 that are Alphabetic or of a
// numeric category Nd, Nl, No), with their byte offsets and positions 0, 1, ...
// Everything else separates tokens; so do bytes that are not valid UTF-8, so
// every token's text is valid UTF-8. ASCII is classified by a table.
#pragma once

#include <string_view>

#include "kestrix/tokenizer/text_token_stream.h"

namespace kestrix::tokenizer {

// Whether the simple tokenizer keeps the character in a token.
bool is_alphanumeric(char32_t c);

class SimpleTokenStream final : public TextTokenStream {
 public:
  SimpleTokenStream(std::string_view text, Token& token) : TextTokenStream(text, token) {}

  bool advance() override;
};

using SimpleTokenizer = TextTokenizer<SimpleTokenStream>;

}  // namespace kestrix::tokenizer
