#include "kestrix/tokenizer/stemmer.h"

#include <libstemmer.h>

#include <climits>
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
  const std::string name(algorithm_name(language));
  stemmer_.reset(sb_stemmer_new(name.c_str(), "UTF_8"));
  if (stemmer_ == nullptr) {
    KX_PANIC("the Snowball stemmer for \"" + name + "\" cannot be created");
  }
}

SnowballStemmer& SnowballStemmer::operator=(const SnowballStemmer& other) {
  if (this != &other) *this = SnowballStemmer(other.language_);
  return *this;
}

std::string_view SnowballStemmer::stem(std::string_view word) {
  KX_ASSERT(stemmer_ != nullptr);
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
