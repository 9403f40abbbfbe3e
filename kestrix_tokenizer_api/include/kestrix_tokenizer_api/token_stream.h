// The interface through which tokens are pulled one at a time from an
// analysed text. A stream borrows its tokenizer's token and buffers: it
// belongs to one thread and never outlives its tokenizer or its text.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "kestrix_tokenizer_api/token.h"

namespace kestrix_tokenizer_api {

// A borrowed callable that receives each token; valid for the call it is
// passed to. Costs one indirect call per token and never allocates.
class TokenSink {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, TokenSink> &&
                                              std::is_invocable_v<F&, const Token&>>>
  TokenSink(F&& sink)  // NOLINT: implicit from any callable, like a function parameter
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(sink)))),
        call_([](void* object, const Token& token) {
          (*static_cast<std::remove_reference_t<F>*>(object))(token);
        }) {}

  void operator()(const Token& token) const { call_(object_, token); }

 private:
  void* object_;
  void (*call_)(void*, const Token&);
};

class TokenStream {
 public:
  virtual ~TokenStream() = default;

  // Moves to the next token; true if there is one.
  virtual bool advance() = 0;
  // The current token. Only after advance() returned true.
  virtual const Token& token() const = 0;
  // Write access to the current token (filters rewrite its text through it).
  // Only after advance() returned true.
  virtual Token& token_mut() = 0;

  // advance(), then the current token, or null once the stream is exhausted.
  // The token stays valid until the next call on the stream.
  virtual const Token* next() {
    if (advance()) return &token();
    return nullptr;
  }

  // Calls the sink with each remaining token in order.
  virtual void process(TokenSink sink) {
    while (advance()) sink(token());
  }
};

// A stream whose concrete type is hidden.
using BoxTokenStream = std::unique_ptr<TokenStream>;

}  // namespace kestrix_tokenizer_api
