// An asynchronous mutex around a value, for coroutines on the runtime: one
// holder at a time, requests granted strictly in the order they were made.
// A request can be taken without waiting (request()) and awaited later, which
// fixes its turn before the caller goes on. Thread-safe. A mutex with waiters
// must be destroyed before their runtime.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "openrpc/runtime/fifo_lock.h"

namespace openrpc {

template <class T>
class AsyncMutex {
 public:
  using Guard = LockGuard<T, LockMode::Exclusive>;
  using Ticket = LockTicket<Guard>;

  template <class... Args>
  explicit AsyncMutex(Args&&... args)
      : state_(std::make_shared<detail::LockState<T>>(std::forward<Args>(args)...)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes a place in line now, without waiting; await it later with
  // `co_await std::move(ticket).async_wait()`.
  Ticket request() { return Ticket(state_, state_->enqueue(LockMode::Exclusive)); }

  // `co_await mutex.lock()`; any Asio completion token with the signature
  // void(Guard) works too.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto lock(Token&& token = {}) {
    return request().async_wait(std::forward<Token>(token));
  }

  // The guard now, or nothing when the mutex is held or anybody waits.
  std::optional<Guard> try_lock() {
    if (!state_->try_acquire(LockMode::Exclusive)) return std::nullopt;
    return Guard(state_);
  }

  // Requests waiting in line (for tests and diagnostics).
  std::size_t queued() const { return state_->queued(); }

 private:
  std::shared_ptr<detail::LockState<T>> state_;
};

}  // namespace openrpc
