// The whitespace tokenizer: maximal runs of characters other than the five
// ASCII whitespace characters tab, line feed, form feed, carriage return and
// space, with their byte offsets and positions 0, 1, ... No case folding and
// no length limit; a vertical tab or any character at or above U+0080 (the
// no-break space included) is a token character.
#pragma once

#include <string_view>

#include "kestrix/tokenizer/text_token_stream.h"

namespace kestrix::tokenizer {

class WhitespaceTokenStream final : public TextTokenStream {
 public:
  WhitespaceTokenStream(std::string_view text, Token& token) : TextTokenStream(text, token) {}

  bool advance() override;
};

using WhitespaceTokenizer = TextTokenizer<WhitespaceTokenStream>;

}  // namespace kestrix::tokenizer
