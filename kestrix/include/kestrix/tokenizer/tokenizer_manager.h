// The registry of analyzers by name. Copies of a TokenizerManager share one
// map behind a reader-writer lock; get() hands out a copy of the analyzer, so
// analysis itself never takes the lock and no analyzer is shared between
// threads. Copy an analyzer once per segment, not once per text.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestrix/tokenizer/tokenizer.h"

namespace kestrix::tokenizer {

class TokenizerManager {
 public:
  // Registers "raw", "default", "en_stem" and "whitespace".
  TokenizerManager();

  // Stores the analyzer under the name (compared byte for byte), replacing
  // and releasing the one stored there before.
  void register_tokenizer(std::string_view name, TextAnalyzer analyzer);
  template <class T>
  requires(!std::is_same_v<T, TextAnalyzer>) && Tokenizer<T> void register_tokenizer(
                                                    std::string_view name, T tokenizer) {
    register_tokenizer(name, TextAnalyzer(std::move(tokenizer)));
  }

  // A copy of the analyzer stored under the name, owned by the caller; none
  // when the name is not registered.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kestrix::tokenizer
