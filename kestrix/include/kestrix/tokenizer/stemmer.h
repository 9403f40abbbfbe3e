// The stemming filter: replaces each token's text by its Snowball stem in the
// filter's language. The Snowball stemmer object is not thread-safe, so each
// filter (each analyzer copy) owns its own; a copy creates a fresh one.
#pragma once

#include <cstddef>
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

// One Snowball stemmer for one language, with a small cache of the stems of
// recent short words in front of it (stemming is a pure function of the word,
// so the cache changes only the speed: word frequencies are skewed, and most
// tokens are words seen shortly before). The cache (about 210 KB) is made on
// the first call. Copying creates a new stemmer for the same language with an
// empty cache. Used by one thread at a time.
class SnowballStemmer {
 public:
  explicit SnowballStemmer(Language language);
  SnowballStemmer(const SnowballStemmer& other) : SnowballStemmer(other.language_) {}
  SnowballStemmer& operator=(const SnowballStemmer& other);
  SnowballStemmer(SnowballStemmer&&) noexcept = default;
  SnowballStemmer& operator=(SnowballStemmer&&) noexcept = default;
  ~SnowballStemmer() = default;

  Language language() const { return language_; }

  // The stem of a UTF-8 word. The view points into the stemmer's own buffers
  // (or at the word itself) and is valid until the next call.
  std::string_view stem(std::string_view word);
  // Replaces the word by its stem, reusing the string's storage.
  void stem_in_place(std::string& word);

 private:
  struct Deleter {
    void operator()(sb_stemmer* stemmer) const;
  };

  // Words and stems of at most this many bytes are cached (nearly every
  // English word), in a two-way set-associative cache. A word of at most 16
  // bytes is identified exactly by its length and two 8-byte lanes that
  // together cover all its bytes (see cache_key()).
  static constexpr size_t MAX_CACHED_LEN = 16;
  static constexpr size_t CACHE_SETS = 8192;  // a power of two
  struct CacheKey {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t len = 0xFF;  // 0xFF: an empty slot
    bool operator==(const CacheKey&) const = default;
  };
  struct CacheSlot {
    CacheKey key;
    uint8_t stem_len = 0;
    bool stem_is_prefix = false;  // the stem is the word's first stem_len bytes
    char stem[MAX_CACHED_LEN];
  };
  struct CacheSet {
    CacheSlot ways[2];
    uint8_t recent = 0;  // the way used last; a miss replaces the other
  };

  static CacheKey cache_key(std::string_view word);
  // The cached slot of the word, filled on a miss; null when the word or its
  // stem is too long to be cached.
  const CacheSlot* cached(std::string_view word);
  std::string_view stem_uncached(std::string_view word);

  Language language_;
  std::unique_ptr<sb_stemmer, Deleter> stemmer_;
  std::unique_ptr<CacheSet[]> cache_;
};

template <class S>
class StemmerTokenStream final : public TokenStream {
 public:
  StemmerTokenStream(SnowballStemmer& stemmer, S inner)
      : stemmer_(&stemmer), inner_(std::move(inner)) {}

  bool advance() override {
    if (!inner_.advance()) return false;
    stemmer_->stem_in_place(inner_.token_mut().text);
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
