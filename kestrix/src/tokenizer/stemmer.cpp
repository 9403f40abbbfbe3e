/*
 * Reduces words to their stems with the Snowball library and keeps recent results in a small
 * two-way cache. Both stemming entry points try the cache first and go to the library when the
 * word or its stem is too long for a slot. A returned view points into a cache slot, into
 * Snowball's own buffer or at the input word, so it must be used or copied before the next call on
 * the same object. Even a cache hit writes to the cache, so one object cannot serve two threads at
 * once.
 */
#include "kestrix/tokenizer/stemmer.h"

#include <libstemmer.h>

#include <climits>
#include <cstring>
#include <string>

#include "kx/assert.h"

namespace kestrix::tokenizer {
namespace {

// Indexed by the Language value.
constexpr std::string_view ALGORITHMS[18] = {
    "arabic",   "danish",  "dutch",     "english", "finnish",   "french",
    "german",   "greek",   "hungarian", "italian", "norwegian", "portuguese",
    "romanian", "russian", "spanish",   "swedish", "tamil",     "turkish",
};

}  // namespace

std::string_view algorithm_name(Language language) {
  const auto index = static_cast<size_t>(language);
  KX_ASSERT(index < 18);
  return ALGORITHMS[index];
}

void SnowballStemmer::Deleter::operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }

SnowballStemmer::SnowballStemmer(Language language) : language_(language) {
  // Snowball wants a NUL-terminated name, which a string_view does not promise, hence the copy.
  const std::string name(algorithm_name(language));
  stemmer_.reset(sb_stemmer_new(name.c_str(), "UTF_8"));
  if (stemmer_ == nullptr) {
    KX_PANIC("the Snowball stemmer for \"" + name + "\" cannot be created");
  }
}

SnowballStemmer& SnowballStemmer::operator=(const SnowballStemmer& other) {
  // Only the language is taken over: a new stemmer is built for it and moved in. The temporary
  // selects move assignment; assigning from other here would recurse.
  if (this != &other) *this = SnowballStemmer(other.language_);
  return *this;
}

// Packs a word of at most 16 bytes into two lanes that may overlap but together cover each byte.
// With the length added, equal keys mean equal words, so a slot need not store the word. For 10
// bytes, first holds bytes 0 to 7 and last bytes 2 to 9.
SnowballStemmer::CacheKey SnowballStemmer::cache_key(std::string_view word) {
  static_assert(MAX_CACHED_LEN <= 16, "two 8-byte lanes cover at most 16 bytes");
  const char* p = word.data();
  const size_t n = word.size();
  CacheKey key;
  key.len = n;
  if (n >= 8) {
    std::memcpy(&key.first, p, 8);
    std::memcpy(&key.last, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    key.first = first;
    key.last = last;
  } else if (n > 0) {
    // For 1 to 3 bytes the first, middle and last cover the word: length 2 reads indexes 0, 1, 1
    // and length 3 reads 0, 1, 2.
    key.first = static_cast<uint8_t>(p[0]) | static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2]))
                                                 << 8;
    key.last = static_cast<uint8_t>(p[n - 1]);
  } else {
    key.first = 0;
    key.last = 0;
  }
  return key;
}

const SnowballStemmer::CacheSlot* SnowballStemmer::cached(std::string_view word) {
  if (word.size() > MAX_CACHED_LEN) return nullptr;
  if (cache_ == nullptr) cache_ = std::make_unique<CacheSet[]>(CACHE_SETS);
  const CacheKey key = cache_key(word);
  uint64_t h = key.first * 0x9E3779B97F4A7C15ull + key.last * 0xC2B2AE3D27D4EB4Full + key.len;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  // The mask picks a valid set only while CACHE_SETS is a power of two.
  CacheSet& set = cache_[(h ^ (h >> 32)) & (CACHE_SETS - 1)];
  for (uint8_t way = 0; way < 2; ++way) {
    if (set.ways[way].key == key) {
      set.recent = way;
      return &set.ways[way];
    }
  }
  const std::string_view stem = stem_uncached(word);
  if (stem.size() > MAX_CACHED_LEN) return nullptr;
  // Evicts the way that was not used last: if recent is 0, way 1 is overwritten and becomes the
  // recent one.
  set.recent = static_cast<uint8_t>(1 - set.recent);
  CacheSlot& slot = set.ways[set.recent];
  slot.key = key;
  slot.stem_len = static_cast<uint8_t>(stem.size());
  // Lets stem_in_place just shorten the word, as for "running" to "run"; "häuser" to "haus"
  // changes a letter and needs a real copy.
  slot.stem_is_prefix = stem.size() <= word.size() && word.substr(0, stem.size()) == stem;
  std::memcpy(slot.stem, stem.data(), stem.size());
  return &slot;
}

std::string_view SnowballStemmer::stem(std::string_view word) {
  if (const CacheSlot* slot = cached(word)) return std::string_view(slot->stem, slot->stem_len);
  return stem_uncached(word);
}

void SnowballStemmer::stem_in_place(std::string& word) {
  if (const CacheSlot* slot = cached(word)) {
    if (slot->stem_is_prefix) {
      word.resize(slot->stem_len);
    } else {
      word.assign(slot->stem, slot->stem_len);
    }
    return;
  }
  const std::string_view stem = stem_uncached(word);
  // The stem lives in the stemmer's buffer, or is the word itself.
  if (stem.data() != word.data()) word.assign(stem);
}

std::string_view SnowballStemmer::stem_uncached(std::string_view word) {
  KX_ASSERT(stemmer_ != nullptr);
  // The library takes the length as an int, so a longer word is returned unstemmed.
  if (word.size() > static_cast<size_t>(INT_MAX)) return word;
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                      static_cast<int>(word.size()));
  // Null only when the stemmer runs out of memory: keep the word as it is.
  if (stem == nullptr) return word;
  return std::string_view(reinterpret_cast<const char*>(stem),
                          static_cast<size_t>(sb_stemmer_length(stemmer_.get())));
}

}  // namespace kestrix::tokenizer
