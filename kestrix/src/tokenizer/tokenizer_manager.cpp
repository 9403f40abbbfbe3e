#include "kestrix/tokenizer/tokenizer_manager.h"

#include <string>
#include <unordered_map>

#include "kestrix/tokenizer/lower_caser.h"
#include "kestrix/tokenizer/raw_tokenizer.h"
#include "kestrix/tokenizer/remove_long.h"
#include "kestrix/tokenizer/simple_tokenizer.h"
#include "kestrix/tokenizer/stemmer.h"
#include "kestrix/tokenizer/whitespace_tokenizer.h"
#include "kx/mutex.h"

namespace kestrix::tokenizer {
namespace {

// Longer tokens are dropped by "default" and "en_stem" (before lower-casing).
constexpr uint64_t DEFAULT_LENGTH_LIMIT = 40;

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};

}  // namespace

struct TokenizerManager::State {
  // A lock that cannot be taken (a deadlock detected by the system) is
  // fatal: "Acquiring the lock should never fail".
  kx::SharedMutex mutex;  // guards analyzers
  std::unordered_map<std::string, TextAnalyzer, NameHash, std::equal_to<>> analyzers
      KX_GUARDED_BY(mutex);
};

TokenizerManager::TokenizerManager() : state_(std::make_shared<State>()) {
  register_tokenizer("raw", TextAnalyzer(RawTokenizer()));
  register_tokenizer(
      "default",
      TextAnalyzer(SimpleTokenizer(), RemoveLongFilter::limit(DEFAULT_LENGTH_LIMIT), LowerCaser()));
  register_tokenizer("en_stem",
                     TextAnalyzer(SimpleTokenizer(), RemoveLongFilter::limit(DEFAULT_LENGTH_LIMIT),
                                  LowerCaser(), Stemmer(Language::English)));
  register_tokenizer("whitespace", TextAnalyzer(WhitespaceTokenizer()));
}

void TokenizerManager::register_tokenizer(std::string_view name, TextAnalyzer analyzer) {
  {
    kx::WriterLock lock(state_->mutex);
    auto it = state_->analyzers.find(name);
    if (it == state_->analyzers.end()) {
      state_->analyzers.emplace(std::string(name), std::move(analyzer));
      return;
    }
    std::swap(it->second, analyzer);
  }
  // The replaced analyzer (now in `analyzer`) is released after the lock.
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  kx::ReaderLock lock(state_->mutex);
  auto it = state_->analyzers.find(name);
  if (it == state_->analyzers.end()) return std::nullopt;
  return it->second;  // box_clone under the read lock
}

}  // namespace kestrix::tokenizer
