#include "kestrix/tokenizer/tokenizer_manager.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "kestrix/tokenizer/lower_caser.h"
#include "kestrix/tokenizer/raw_tokenizer.h"
#include "kestrix/tokenizer/remove_long.h"
#include "kestrix/tokenizer/simple_tokenizer.h"
#include "kestrix/tokenizer/stemmer.h"
#include "kestrix/tokenizer/whitespace_tokenizer.h"
#include "kx/assert.h"

namespace kestrix::tokenizer {
namespace {

// Longer tokens are dropped by "default" and "en_stem" (before lower-casing).
constexpr uint64_t DEFAULT_LENGTH_LIMIT = 40;

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
};

constexpr const char* LOCK_FAILED = "Acquiring the lock should never fail";

}  // namespace

struct TokenizerManager::State {
  // Locks of a shared_mutex fail only on a broken invariant (a deadlock
  // detected by the system): fatal, with a fixed text.
  std::unique_lock<std::shared_mutex> write_lock() {
    try {
      return std::unique_lock<std::shared_mutex>(mutex);
    } catch (const std::system_error&) {
      KX_PANIC(LOCK_FAILED);
    }
  }
  std::shared_lock<std::shared_mutex> read_lock() {
    try {
      return std::shared_lock<std::shared_mutex>(mutex);
    } catch (const std::system_error&) {
      KX_PANIC(LOCK_FAILED);
    }
  }

  std::shared_mutex mutex;  // guards analyzers
  std::unordered_map<std::string, TextAnalyzer, NameHash, std::equal_to<>> analyzers;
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
    auto lock = state_->write_lock();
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
  auto lock = state_->read_lock();
  auto it = state_->analyzers.find(name);
  if (it == state_->analyzers.end()) return std::nullopt;
  return it->second;  // box_clone under the read lock
}

}  // namespace kestrix::tokenizer
