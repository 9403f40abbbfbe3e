// One-shot channel: a sender delivers at most one value to a receiver on
// another thread. Each end knows when the other is gone: the receiver stops
// waiting when the sender is destroyed without sending, the sender can ask
// whether anyone still listens. Both ends are move-only; one mutex per channel.
#pragma once

#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kx/assert.h"
#include "kx/mutex.h"
#include "kx/result.h"

namespace kx::oneshot {

// The sender went away without sending.
struct RecvError {
  std::string to_string() const { return "the sending end was dropped without sending"; }
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  Mutex mutex;  // guards the three fields below
  std::condition_variable changed;
  std::optional<T> value KX_GUARDED_BY(mutex);
  bool sender_gone KX_GUARDED_BY(mutex) = false;
  bool receiver_gone KX_GUARDED_BY(mutex) = false;
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel();

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Delivers the value and gives up the sender. When the receiver is already
  // gone the value comes back as the error.
  Result<void, T> send(T value) && {
    KX_ASSERT_MSG(state_ != nullptr, "send on a used oneshot sender");
    std::shared_ptr<detail::State<T>> state = std::move(state_);
    MutexLock lock(state->mutex);
    if (state->receiver_gone) return Err(std::move(value));
    state->value.emplace(std::move(value));
    state->sender_gone = true;
    state->changed.notify_all();
    return {};
  }

  // Whether the receiver was destroyed (nobody would see a value).
  bool is_closed() const {
    if (state_ == nullptr) return true;
    MutexLock lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void close() {
    if (state_ == nullptr) return;
    MutexLock lock(state_->mutex);
    state_->sender_gone = true;
    state_->changed.notify_all();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until the value arrives or the sender is destroyed without
  // sending, and gives up the receiver.
  Result<T, RecvError> recv() && {
    KX_ASSERT_MSG(state_ != nullptr, "recv on a used oneshot receiver");
    std::shared_ptr<detail::State<T>> state = std::move(state_);
    MutexLock lock(state->mutex);
    while (!state->value.has_value() && !state->sender_gone) lock.wait(state->changed);
    state->receiver_gone = true;
    if (!state->value.has_value()) return Err(RecvError{});
    return std::move(*state->value);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void close() {
    if (state_ == nullptr) return;
    MutexLock lock(state_->mutex);
    state_->receiver_gone = true;
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kx::oneshot
