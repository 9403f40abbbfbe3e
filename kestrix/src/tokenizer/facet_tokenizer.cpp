/*
 * Yields one token for each prefix of a facet path whose segments are joined by NUL bytes, from
 * the empty root to the whole path. The text grows by appending, so a caller must not change it
 * between calls to advance.
 */
#include "kestrix/tokenizer/facet_tokenizer.h"

namespace kestrix::tokenizer {

FacetTokenStream FacetTokenizer::token_stream(std::string_view text) {
  token_.reset();
  token_.position = 0;
  return FacetTokenStream(text, token_);
}

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::RootNotGiven:
      // The root facet: the token's text is still empty.
      state_ = text_.empty() ? State::Finished : State::UpToPosition;
      given_up_to_ = 0;
      return true;
    case State::UpToPosition: {
      const size_t from = given_up_to_;
      // The search starts past from, which after the first cut is the previous separator itself:
      // "a\0b" appends "a", then "\0b". A NUL at index 0 therefore never cuts.
      const size_t separator = text_.find('\0', from + 1);
      if (separator != std::string_view::npos) {
        token_->text.append(text_.substr(from, separator - from));
        given_up_to_ = separator;
      } else {
        token_->text.append(text_.substr(from));
        state_ = State::Finished;
      }
      return true;
    }
    case State::Finished: return false;
  }
  return false;
}

}  // namespace kestrix::tokenizer
