// An asynchronous reader-writer lock around a value, for coroutines on the
// runtime: readers share it, a writer holds it alone, and requests are
// granted strictly in the order they were made, so a waiting writer holds back
// every reader that asks after it. Waiting suspends the task, never a thread.
// Thread-safe. A lock with waiters must be destroyed before their runtime.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "openrpc/runtime/fifo_lock.h"

namespace openrpc {

template <class T>
class AsyncRwLock {
 public:
  using ReadGuard = LockGuard<T, LockMode::Shared>;
  using WriteGuard = LockGuard<T, LockMode::Exclusive>;
  using ReadTicket = LockTicket<ReadGuard>;
  using WriteTicket = LockTicket<WriteGuard>;

  template <class... Args>
  explicit AsyncRwLock(Args&&... args)
      : state_(std::make_shared<detail::LockState<T>>(std::forward<Args>(args)...)) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Takes a place in line now, without waiting; await it later with
  // `co_await std::move(ticket).async_wait()`.
  ReadTicket request_read() { return ReadTicket(state_, state_->enqueue(LockMode::Shared)); }
  WriteTicket request_write() { return WriteTicket(state_, state_->enqueue(LockMode::Exclusive)); }

  // `co_await lock.read()` / `co_await lock.write()`; any Asio completion
  // token with the signature void(Guard) works too.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto read(Token&& token = {}) {
    return request_read().async_wait(std::forward<Token>(token));
  }
  template <class Token = boost::asio::use_awaitable_t<>>
  auto write(Token&& token = {}) {
    return request_write().async_wait(std::forward<Token>(token));
  }

  // A guard now, or nothing when the lock is held against it or anybody is
  // waiting in line (a try never jumps the queue).
  std::optional<ReadGuard> try_read() {
    if (!state_->try_acquire(LockMode::Shared)) return std::nullopt;
    return ReadGuard(state_);
  }
  std::optional<WriteGuard> try_write() {
    if (!state_->try_acquire(LockMode::Exclusive)) return std::nullopt;
    return WriteGuard(state_);
  }

  // Requests waiting in line (for tests and diagnostics).
  std::size_t queued() const { return state_->queued(); }

 private:
  std::shared_ptr<detail::LockState<T>> state_;
};

}  // namespace openrpc
