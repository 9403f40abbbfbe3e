/*
 * Builds a token's debug text in one place and streams that same text, so a printed token and its
 * debug() result always agree.
 */
#include "kestrix_tokenizer_api/token.h"

#include "kx/debug.h"

namespace kestrix_tokenizer_api {

std::string Token::debug() const {
  return kx::DebugStruct("Token")
      .field("offset_from", offset_from)
      .field("offset_to", offset_to)
      .field("position", position)
      .field("text", text)
      .field("position_length", position_length)
      .finish();
}

std::ostream& operator<<(std::ostream& out, const Token& token) { return out << token.debug(); }

}  // namespace kestrix_tokenizer_api
