// FutureResult<T>: the awaited outcome of work handed to another thread. The
// producer keeps the sending end and sends once; wait() blocks the caller
// until then, and never forever: a producer that goes away without sending
// turns into SystemError with the creator's message. Consumed by wait().
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kestrix/error.h"
#include "kx/oneshot.h"

namespace kestrix {

template <class T>
class FutureResult {
 public:
  // The end that the producing thread keeps; it delivers the outcome once.
  using Sender = kx::oneshot::Sender<KestrixResult<T>>;

  // A pending result and its sending end. The message is what wait() reports
  // if the sender is destroyed without sending.
  static std::pair<FutureResult, Sender> create(std::string_view failure_message) {
    auto [sender, receiver] = kx::oneshot::channel<KestrixResult<T>>();
    return {FutureResult(Pending{std::move(receiver), std::string(failure_message)}),
            std::move(sender)};
  }

  // A result that failed before any work started.
  static FutureResult from_error(KestrixError error) { return FutureResult(std::move(error)); }

  FutureResult(FutureResult&&) noexcept = default;
  FutureResult& operator=(FutureResult&&) noexcept = default;

  // Blocks until the outcome is known and returns it unchanged.
  KestrixResult<T> wait() && {
    if (auto* failed = std::get_if<KestrixError>(&state_)) return kx::Err(std::move(*failed));
    Pending& pending = std::get<Pending>(state_);
    // The producer went away without sending: the creator's failure message.
    KX_TRY(KestrixResult<T> delivered, std::move(pending.receiver).recv(), [&pending](auto&&) {
      return KestrixError(KestrixError::SystemError{std::move(pending.failure_message)});
    });
    return delivered;
  }

 private:
  struct Pending {
    kx::oneshot::Receiver<KestrixResult<T>> receiver;
    std::string failure_message;
  };

  explicit FutureResult(KestrixError error) : state_(std::move(error)) {}
  explicit FutureResult(Pending pending) : state_(std::move(pending)) {}

  std::variant<KestrixError, Pending> state_;
};

}  // namespace kestrix
