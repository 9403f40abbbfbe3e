// The shapes from which analyzers are composed: a Tokenizer owns one Token and
// turns a text into a stream that fills it; a TokenFilter wraps a tokenizer
// into a new one; TextAnalyzer hides a whole chain behind BoxableTokenizer.
// An analyzer and its streams belong to one thread at a time; copies are
// independent and may move between threads. Nothing here allocates per token.
#pragma once

#include <concepts>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestrix_tokenizer_api/token.h"
#include "kestrix_tokenizer_api/token_stream.h"
#include "kx/assert.h"

namespace kestrix::tokenizer {

using kestrix_tokenizer_api::BoxTokenStream;
using kestrix_tokenizer_api::Token;
using kestrix_tokenizer_api::TokenSink;
using kestrix_tokenizer_api::TokenStream;

// A tokenizer: copyable (a copy is deep: token, settings and buffers), and
// `token_stream(text)` resets its token and returns a stream (a final class
// derived from TokenStream) that borrows the tokenizer and the text. One
// tokenizer serves one live stream at a time. Texts are UTF-8; invalid bytes
// never make a stream read out of bounds.
template <class T>
concept Tokenizer = std::copy_constructible<T> && requires(T& tokenizer, std::string_view text) {
  { tokenizer.token_stream(text) } -> std::derived_from<TokenStream>;
};

// The stream type of a tokenizer.
template <Tokenizer T>
using StreamOf = decltype(std::declval<T&>().token_stream(std::string_view()));

// A filter: a recipe whose `wrap(tokenizer)` returns the wrapping tokenizer.
template <class F, class T>
concept TokenFilter = Tokenizer<T> && std::copy_constructible<F> && requires(const F& f, T inner) {
  { f.wrap(std::move(inner)) } -> Tokenizer;
};

// A composed chain behind one table of operations.
class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;
  // The chain's stream over the text; borrows this object and the text.
  virtual BoxTokenStream box_token_stream(std::string_view text) = 0;
  // A deep copy: owned token, filter settings and filter buffers.
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
};

namespace detail {

// Forwards to the concrete stream; calls on it are direct, since every
// concrete stream is final. Marks the tokenizer free again when dropped.
template <class S>
class BoxedStream final : public TokenStream {
 public:
  BoxedStream(S inner, bool* live) : inner_(std::move(inner)), live_(live) { *live_ = true; }
  BoxedStream(const BoxedStream&) = delete;
  BoxedStream& operator=(const BoxedStream&) = delete;
  ~BoxedStream() override { *live_ = false; }

  bool advance() override { return inner_.advance(); }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }
  const Token* next() override { return inner_.advance() ? &inner_.token() : nullptr; }
  void process(TokenSink sink) override {
    while (inner_.advance()) sink(inner_.token());
  }

 private:
  S inner_;
  bool* live_;
};

}  // namespace detail

template <Tokenizer T>
class BoxedTokenizer final : public BoxableTokenizer {
 public:
  explicit BoxedTokenizer(T tokenizer) : tokenizer_(std::move(tokenizer)) {}
  BoxedTokenizer(const BoxedTokenizer& other) : tokenizer_(other.tokenizer_) {}

  BoxTokenStream box_token_stream(std::string_view text) override {
    KX_ASSERT_MSG(!stream_live_, "a tokenizer serves one stream at a time: drop the previous one");
    return std::make_unique<detail::BoxedStream<StreamOf<T>>>(tokenizer_.token_stream(text),
                                                              &stream_live_);
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<BoxedTokenizer>(*this);
  }

 private:
  T tokenizer_;
  bool stream_live_ = false;  // set while a boxed stream borrows tokenizer_
};

namespace detail {

template <Tokenizer T>
T chain(T tokenizer) {
  return tokenizer;
}

template <Tokenizer T, class F, class... Rest>
requires TokenFilter<F, T>
auto chain(T tokenizer, const F& filter, const Rest&... rest) {
  return chain(filter.wrap(std::move(tokenizer)), rest...);
}

}  // namespace detail

// A tokenizer with its filters applied in order (the last one outermost),
// owned as one boxed chain. Copying copies the whole chain (box_clone); a
// moved-from analyzer may only be destroyed or assigned to.
class TextAnalyzer {
 public:
  // TextAnalyzer(SimpleTokenizer(), RemoveLongFilter::limit(40), LowerCaser())
  // (TextAnalyzer itself is ruled out first, so that checking whether it is
  // copyable does not recurse into this constructor.)
  template <class T, class... Filters>
  requires(!std::is_same_v<std::remove_cvref_t<T>, TextAnalyzer>) &&
      Tokenizer<T> explicit TextAnalyzer(T tokenizer, const Filters&... filters)
      : tokenizer_(make_boxed(detail::chain(std::move(tokenizer), filters...))) {}
  explicit TextAnalyzer(std::unique_ptr<BoxableTokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {
    KX_ASSERT(tokenizer_ != nullptr);
  }

  TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) tokenizer_ = other.tokenizer_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // The chain's stream over the text. It borrows this analyzer and the text;
  // drop it before starting the next one. One allocation per text.
  BoxTokenStream token_stream(std::string_view text) {
    KX_ASSERT(tokenizer_ != nullptr);
    return tokenizer_->box_token_stream(text);
  }

 private:
  template <Tokenizer T>
  static std::unique_ptr<BoxableTokenizer> make_boxed(T tokenizer) {
    return std::make_unique<BoxedTokenizer<T>>(std::move(tokenizer));
  }

  std::unique_ptr<BoxableTokenizer> tokenizer_;
};

}  // namespace kestrix::tokenizer
