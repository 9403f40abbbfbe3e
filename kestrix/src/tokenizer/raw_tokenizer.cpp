#include "kestrix/tokenizer/raw_tokenizer.h"

namespace kestrix::tokenizer {

RawTokenStream RawTokenizer::token_stream(std::string_view text) {
  token_.reset();
  token_.position = 0;
  token_.position_length = 1;
  token_.offset_from = 0;
  token_.offset_to = text.size();
  token_.text.assign(text);
  return RawTokenStream(token_);
}

}  // namespace kestrix::tokenizer
