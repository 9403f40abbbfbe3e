// The remove-long filter drops every token whose text is as long as the limit
// in bytes or longer. Dropped tokens keep their positions counted, so later
// tokens keep theirs. Settings only; nothing allocated.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "kestrix/tokenizer/tokenizer.h"

namespace kestrix::tokenizer {

template <class S>
class RemoveLongFilterStream final : public TokenStream {
 public:
  RemoveLongFilterStream(uint64_t limit, S inner) : limit_(limit), inner_(std::move(inner)) {}

  bool advance() override {
    while (inner_.advance()) {
      if (inner_.token().text.size() < limit_) return true;
    }
    return false;
  }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }

 private:
  uint64_t limit_;
  S inner_;
};

template <Tokenizer T>
class RemoveLongFilterWrapper {
 public:
  RemoveLongFilterWrapper(T inner, uint64_t limit) : inner_(std::move(inner)), limit_(limit) {}

  RemoveLongFilterStream<StreamOf<T>> token_stream(std::string_view text) {
    return RemoveLongFilterStream<StreamOf<T>>(limit_, inner_.token_stream(text));
  }

 private:
  T inner_;
  uint64_t limit_;
};

class RemoveLongFilter {
 public:
  // Keeps the tokens shorter than length_limit bytes.
  static RemoveLongFilter limit(uint64_t length_limit) { return RemoveLongFilter(length_limit); }

  template <Tokenizer T>
  RemoveLongFilterWrapper<T> wrap(T inner) const {
    return RemoveLongFilterWrapper<T>(std::move(inner), limit_);
  }

 private:
  explicit RemoveLongFilter(uint64_t length_limit) : limit_(length_limit) {}

  uint64_t limit_;
};

}  // namespace kestrix::tokenizer
