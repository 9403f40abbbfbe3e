// The first-come-first-served lock behind AsyncMutex and AsyncRwLock: a queue
// of requests granted strictly in the order they were made (a waiting writer
// holds back every later reader), guards released by RAII, waiters resumed on
// their own executor. Thread-safe; one short std::mutex section per request,
// grant and release. Users include async_mutex.h or async_rw_lock.h.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx/mutex.h"
#include "openrpc/asio.h"
#include "openrpc/runtime/droppable_context.h"

namespace openrpc {

enum class LockMode { Shared, Exclusive };

namespace detail {

// The queue and the counts of holders. Shared by the lock object, its guards
// and its pending requests, so a guard may outlive the lock object itself.
class FifoLockCore : public std::enable_shared_from_this<FifoLockCore> {
 public:
  // Resumes a waiter once its request is granted; created by the initiating
  // function, which knows the waiter's handler type.
  class Completion {
   public:
    virtual ~Completion() = default;
    // Called once, outside the core's mutex, with the grant to hand over.
    virtual void complete(std::shared_ptr<FifoLockCore> core) = 0;
  };

  struct Request {
    explicit Request(LockMode m) : mode(m) {}
    const LockMode mode;
    bool granted = false;                    // guarded by the core's mutex
    std::unique_ptr<Completion> completion;  // guarded by the core's mutex; set while queued
  };

  FifoLockCore() = default;
  FifoLockCore(const FifoLockCore&) = delete;
  FifoLockCore& operator=(const FifoLockCore&) = delete;
  virtual ~FifoLockCore() = default;

  // Takes the request's place in the line; granted at once when nothing is
  // queued and the holders allow it.
  std::shared_ptr<Request> enqueue(LockMode mode);
  // Grants at once only when no request is queued and the holders allow it.
  bool try_acquire(LockMode mode);
  // Hands the waiter of a request over; completed now if already granted.
  void attach(const std::shared_ptr<Request>& request, std::unique_ptr<Completion> completion);
  // A holder of the given mode lets go; grants what the line allows next.
  void release(LockMode mode);
  // A request given up before it was awaited: leaves the line, or releases
  // its grant when it already had one.
  void abandon(const std::shared_ptr<Request>& request);

  // For tests and diagnostics: requests still waiting in line.
  std::size_t queued() const;

 private:
  bool can_grant(LockMode mode) const KX_REQUIRES(mutex_);
  void grant(LockMode mode) KX_REQUIRES(mutex_);
  // Grants from the front of the line while its head is compatible; returns
  // the waiters to resume once the mutex is released.
  std::vector<std::unique_ptr<Completion>> grant_from_front() KX_REQUIRES(mutex_);
  void resume(std::vector<std::unique_ptr<Completion>> ready);

  mutable kx::Mutex mutex_;  // guards the three fields below
  std::deque<std::shared_ptr<Request>> queue_ KX_GUARDED_BY(mutex_);
  std::uint64_t readers_ KX_GUARDED_BY(mutex_) = 0;
  bool writer_ KX_GUARDED_BY(mutex_) = false;
};

// A lock's core together with the value it guards.
template <class T>
struct LockState final : FifoLockCore {
  template <class... Args>
  explicit LockState(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;
};

}  // namespace detail

// One granted hold of a lock: shared (reads the value) or exclusive (may
// change it). Move-only; released on destruction or by unlock().
template <class T, LockMode Mode>
class LockGuard {
 public:
  using value_type = std::conditional_t<Mode == LockMode::Shared, const T, T>;

  // An empty guard, holding nothing.
  LockGuard() = default;
  // Adopts a grant already made by the core.
  explicit LockGuard(std::shared_ptr<detail::FifoLockCore> core) : core_(std::move(core)) {}
  LockGuard(LockGuard&& other) noexcept : core_(std::move(other.core_)) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { unlock(); }

  // Gives the lock up early; the guard is empty afterwards.
  void unlock() {
    if (core_) std::exchange(core_, nullptr)->release(Mode);
  }
  bool owns_lock() const { return core_ != nullptr; }

  value_type& operator*() const { return state().value; }
  value_type* operator->() const { return &state().value; }

 private:
  detail::LockState<T>& state() const {
    KX_ASSERT(core_ != nullptr);
    return static_cast<detail::LockState<T>&>(*core_);
  }

  std::shared_ptr<detail::FifoLockCore> core_;
};

namespace detail {

template <class Guard, class Handler>
class CompletionFor final : public FifoLockCore::Completion {
 public:
  explicit CompletionFor(Handler handler)
      : handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}
  CompletionFor(const CompletionFor&) = delete;
  CompletionFor& operator=(const CompletionFor&) = delete;
  // A waiter dropped in line (its lock went first): its handler's end queues
  // the unwinding of the waiter's frame on the waiter's executor.
  ~CompletionFor() override {
    if (work_.owns_work()) count_hand_off(work_.get_executor());
  }

  void complete(std::shared_ptr<FifoLockCore> core) override {
    // The guard travels with the posted call: if the runtime drops the call
    // without running it, the guard still releases the lock.
    auto executor = work_.get_executor();
    count_hand_off(executor);
    boost::asio::post(executor,
                      [handler = std::move(handler_), guard = Guard(std::move(core))]() mutable {
                        std::move(handler)(std::move(guard));
                      });
    work_.reset();
  }

 private:
  Handler handler_;
  // Keeps the waiter's runtime from running out of work while it waits.
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

}  // namespace detail

// A place in a lock's line, taken without waiting. Awaiting it yields the
// guard once every earlier request has had its turn. Dropping an unawaited
// ticket gives the place (or the grant it already got) up. Move-only.
template <class Guard>
class LockTicket {
 public:
  LockTicket(std::shared_ptr<detail::FifoLockCore> core,
             std::shared_ptr<detail::FifoLockCore::Request> request)
      : core_(std::move(core)), request_(std::move(request)) {}
  LockTicket(LockTicket&&) noexcept = default;
  LockTicket& operator=(LockTicket&& other) noexcept {
    if (this != &other) {
      abandon();
      core_ = std::move(other.core_);
      request_ = std::move(other.request_);
    }
    return *this;
  }
  LockTicket(const LockTicket&) = delete;
  LockTicket& operator=(const LockTicket&) = delete;
  ~LockTicket() { abandon(); }

  // Completes with the Guard (signature void(Guard)), resumed through the
  // handler's executor, never inside this call. Consumes the ticket.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) && {
    return boost::asio::async_initiate<Token, void(Guard)>(
        [](auto handler, LockTicket ticket) {
          using Handler = decltype(handler);
          auto core = std::move(ticket.core_);
          auto request = std::move(ticket.request_);
          core->attach(request,
                       std::make_unique<detail::CompletionFor<Guard, Handler>>(std::move(handler)));
        },
        token, std::move(*this));
  }

 private:
  void abandon() {
    if (request_) {
      core_->abandon(request_);
      request_.reset();
    }
  }

  std::shared_ptr<detail::FifoLockCore> core_;
  std::shared_ptr<detail::FifoLockCore::Request> request_;
};

}  // namespace openrpc
