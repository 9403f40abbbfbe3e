// Bounded channel: a queue of at most `capacity` values between threads. A
// send waits while the queue is full, a receive while it is empty. Each side
// sees when the other is gone: a receive ends once every sender is destroyed
// and the queue is drained, a send fails once every receiver is destroyed.
// Ends are move-only; clone() adds another end of the same side. One mutex
// per channel guards the queue and the counts of ends; a thread is woken only
// when it waits for what changed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kx/assert.h"
#include "kx/mutex.h"
#include "kx/result.h"
#include "kx/thread_annotations.h"

namespace kx::channel {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  explicit State(size_t cap) : capacity(cap) {}

  // Wakes a waiting receiver: a value came, or the last sender left.
  void wake_receivers(bool all) KX_REQUIRES(mutex) {
    if (waiting_receivers == 0) return;
    all ? not_empty.notify_all() : not_empty.notify_one();
  }
  // Wakes a waiting sender: room was made, or the last receiver left.
  void wake_senders(bool all) KX_REQUIRES(mutex) {
    if (waiting_senders == 0) return;
    all ? not_full.notify_all() : not_full.notify_one();
  }

  // The front value, if any, making room for a waiting sender.
  std::optional<T> pop() KX_REQUIRES(mutex) {
    if (queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue.front()));
    queue.pop_front();
    wake_senders(false);
    return value;
  }

  const size_t capacity;
  Mutex mutex;  // guards the six fields below
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue KX_GUARDED_BY(mutex);
  size_t senders KX_GUARDED_BY(mutex) = 1;
  size_t receivers KX_GUARDED_BY(mutex) = 1;
  size_t waiting_senders KX_GUARDED_BY(mutex) = 0;
  size_t waiting_receivers KX_GUARDED_BY(mutex) = 0;
};

}  // namespace detail

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity);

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

  // Another sender of the same channel.
  Sender clone() const {
    KX_ASSERT_MSG(state_ != nullptr, "clone of a closed sender");
    MutexLock lock(state_->mutex);
    ++state_->senders;
    return Sender(state_);
  }

  // Queues the value, waiting while the channel is full. When no receiver is
  // left the value comes back as the error.
  Result<void, T> send(T value) {
    KX_ASSERT_MSG(state_ != nullptr, "send on a closed sender");
    MutexLock lock(state_->mutex);
    ++state_->waiting_senders;
    while (state_->receivers != 0 && state_->queue.size() >= state_->capacity) {
      lock.wait(state_->not_full);
    }
    --state_->waiting_senders;
    if (state_->receivers == 0) return Err(std::move(value));
    state_->queue.push_back(std::move(value));
    state_->wake_receivers(false);
    return {};
  }

  // Gives up this sender now (the destructor does the same).
  void close() {
    if (state_ == nullptr) return;
    {
      MutexLock lock(state_->mutex);
      if (--state_->senders == 0) state_->wake_receivers(true);
    }
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(size_t);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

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

  Receiver clone() const {
    KX_ASSERT_MSG(state_ != nullptr, "clone of a closed receiver");
    MutexLock lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_);
  }

  // The next value, waiting while the channel is empty; none once the queue
  // is empty and every sender is gone.
  std::optional<T> recv() {
    KX_ASSERT_MSG(state_ != nullptr, "recv on a closed receiver");
    MutexLock lock(state_->mutex);
    ++state_->waiting_receivers;
    while (state_->queue.empty() && state_->senders != 0) lock.wait(state_->not_empty);
    --state_->waiting_receivers;
    return state_->pop();
  }

  // Appends the next value to `out`, waiting while the channel is empty, and
  // with it the values queued behind it, up to `max` in all; the senders
  // waiting for room are woken once for all of them. How many were taken:
  // none once the queue is empty and every sender is gone (or `max` is 0).
  size_t recv_up_to(size_t max, std::vector<T>& out) {
    KX_ASSERT_MSG(state_ != nullptr, "recv on a closed receiver");
    if (max == 0) return 0;
    MutexLock lock(state_->mutex);
    ++state_->waiting_receivers;
    while (state_->queue.empty() && state_->senders != 0) lock.wait(state_->not_empty);
    --state_->waiting_receivers;
    size_t taken = 0;
    for (; taken < max && !state_->queue.empty(); ++taken) {
      out.push_back(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    if (taken > 0) state_->wake_senders(taken > 1);
    return taken;
  }

  // The next value if one is queued, without waiting.
  std::optional<T> try_recv() {
    KX_ASSERT_MSG(state_ != nullptr, "recv on a closed receiver");
    MutexLock lock(state_->mutex);
    return state_->pop();
  }

  // The number of values queued now (another thread may change it at once).
  size_t len() const {
    KX_ASSERT_MSG(state_ != nullptr, "len of a closed receiver");
    MutexLock lock(state_->mutex);
    return state_->queue.size();
  }

  // Gives up this receiver now. When it was the last one, the queued values
  // are destroyed and waiting senders fail.
  void close() {
    if (state_ == nullptr) return;
    std::deque<T> dropped;
    {
      MutexLock lock(state_->mutex);
      if (--state_->receivers == 0) {
        dropped.swap(state_->queue);
        state_->wake_senders(true);
      }
    }
    state_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(size_t);
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  KX_ASSERT_MSG(capacity > 0, "assertion failed: a bounded channel holds at least one value");
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kx::channel
