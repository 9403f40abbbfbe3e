// The lower-casing filter. ASCII texts (tested eight bytes at a time) are
// lower-cased in place; other texts get each character's full Unicode
// lower-case mapping, without context rules (capital sigma is always U+03C3,
// U+0130 becomes U+0069 U+0307), written into a buffer that is then exchanged
// with the token's text, so no token allocates once the buffers have grown.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kestrix/tokenizer/tokenizer.h"

namespace kestrix::tokenizer {

// Whether every byte of the text is below 0x80.
bool is_ascii(std::string_view text);
// "A" to "Z" become "a" to "z", in place.
void ascii_to_lowercase(std::string& text);
// Replaces out with the full lower-case mapping of each character of the text.
// Bytes that are not valid UTF-8 are copied unchanged.
void to_lowercase_unicode(std::string_view text, std::string& out);

// Lower-cases one token's text; `buffer` is scratch storage that may be
// exchanged with the text.
inline void lowercase_token_text(std::string& text, std::string& buffer) {
  if (is_ascii(text)) {
    ascii_to_lowercase(text);
    return;
  }
  to_lowercase_unicode(text, buffer);
  text.swap(buffer);
}

template <class S>
class LowerCaserTokenStream final : public TokenStream {
 public:
  LowerCaserTokenStream(std::string& buffer, S inner)
      : buffer_(&buffer), inner_(std::move(inner)) {}

  bool advance() override {
    if (!inner_.advance()) return false;
    lowercase_token_text(inner_.token_mut().text, *buffer_);
    return true;
  }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }

 private:
  std::string* buffer_;  // the filter's, borrowed
  S inner_;
};

template <Tokenizer T>
class LowerCaserFilter {
 public:
  explicit LowerCaserFilter(T inner) : inner_(std::move(inner)) {}

  LowerCaserTokenStream<StreamOf<T>> token_stream(std::string_view text) {
    buffer_.clear();
    return LowerCaserTokenStream<StreamOf<T>>(buffer_, inner_.token_stream(text));
  }

 private:
  T inner_;
  std::string buffer_;
};

class LowerCaser {
 public:
  template <Tokenizer T>
  LowerCaserFilter<T> wrap(T inner) const {
    return LowerCaserFilter<T>(std::move(inner));
  }
};

}  // namespace kestrix::tokenizer
