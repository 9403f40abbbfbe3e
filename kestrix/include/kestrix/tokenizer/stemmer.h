// The stemming filter: replaces each token's text by its Snowball stem in the
// filter's language. The Snowball stemmer object is not thread-safe, so each
// filter (each analyzer copy) owns its own; a copy creates a fresh one.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "kestrix/tokenizer/tokenizer.h"

struct sb_stemmer;

namespace kestrix::tokenizer {

enum class Language : uint8_t {
  Arabic = 0,
  Danish = 1,
  Dutch = 2,
  English = 3,
  Finnish = 4,
  French = 5,
  German = 6,
  Greek = 7,
  Hungarian = 8,
  Italian = 9,
  Norwegian = 10,
  Portuguese = 11,
  Romanian = 12,
  Russian = 13,
  Spanish = 14,
  Swedish = 15,
  Tamil = 16,
  Turkish = 17,
};

// The Snowball algorithm name of the language ("english", ...).
std::string_view algorithm_name(Language language);

// One Snowball stemmer for one language. Copying creates a new stemmer for
// the same language. Used by one thread at a time.
class SnowballStemmer {
 public:
  explicit SnowballStemmer(Language language);
  SnowballStemmer(const SnowballStemmer& other) : SnowballStemmer(other.language_) {}
  SnowballStemmer& operator=(const SnowballStemmer& other);
  SnowballStemmer(SnowballStemmer&&) noexcept = default;
  SnowballStemmer& operator=(SnowballStemmer&&) noexcept = default;
  ~SnowballStemmer() = default;

  Language language() const { return language_; }

  // The stem of a UTF-8 word. The view points into the stemmer's own buffer
  // (or at the word itself) and is valid until the next call.
  std::string_view stem(std::string_view word);

 private:
  struct Deleter {
    void operator()(sb_stemmer* stemmer) const;
  };

  Language language_;
  std::unique_ptr<sb_stemmer, Deleter> stemmer_;
};

template <class S>
class StemmerTokenStream final : public TokenStream {
 public:
  StemmerTokenStream(SnowballStemmer& stemmer, S inner)
      : stemmer_(&stemmer), inner_(std::move(inner)) {}

  bool advance() override {
    if (!inner_.advance()) return false;
    std::string& text = inner_.token_mut().text;
    const std::string_view stem = stemmer_->stem(text);
    // The stem never aliases the text (it lives in the stemmer's buffer) unless
    // it is the text itself; assign() reuses the text's storage.
    if (stem.data() != text.data()) text.assign(stem);
    return true;
  }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }

 private:
  SnowballStemmer* stemmer_;  // the filter's, borrowed
  S inner_;
};

template <Tokenizer T>
class StemmerFilter {
 public:
  StemmerFilter(T inner, Language language) : inner_(std::move(inner)), stemmer_(language) {}

  StemmerTokenStream<StreamOf<T>> token_stream(std::string_view text) {
    return StemmerTokenStream<StreamOf<T>>(stemmer_, inner_.token_stream(text));
  }

 private:
  T inner_;
  SnowballStemmer stemmer_;
};

class Stemmer {
 public:
  explicit Stemmer(Language language = Language::English) : language_(language) {}

  template <Tokenizer T>
  StemmerFilter<T> wrap(T inner) const {
    return StemmerFilter<T>(std::move(inner), language_);
  }

 private:
  Language language_;
};

}  // namespace kestrix::tokenizer
