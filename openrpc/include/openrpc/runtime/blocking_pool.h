// The pool for blocking work (file-system and engine calls that would stall a
// worker or an event loop) and the bridge that runs one function there and
// resumes the waiting coroutine on its own executor. A fixed set of named
// threads, owned and joined by the pool; tasks may also run on it, or on a
// strand of it, to make blocking calls between their waits. Thread-safe:
// work may be handed over from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kx/io_error.h"
#include "kx/result.h"
#include "openrpc/asio.h"
#include "openrpc/runtime/droppable_context.h"

namespace openrpc {

class BlockingPool {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // The most threads a pool may have; more are not started.
  static constexpr std::size_t MAX_THREADS = 512;

  // Starts `threads` threads (clamped to 1..MAX_THREADS) named "<name>-<n>".
  explicit BlockingPool(std::size_t threads, const std::string& name = "velk-blocking");
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops the pool (stop()), then drops what is still queued: functions that
  // never ran (their waiters get the "cancelled" failure) and tasks waiting
  // to go on here.
  ~BlockingPool();

  Executor executor() { return io_.get_executor(); }
  std::size_t num_threads() const { return threads_.size(); }

  // Lets the functions already running end and joins the threads; what is
  // still queued stays, unrun, until the context drops it or the pool goes.
  // Further calls do nothing.
  void stop();
  // For the runtime's stop, which drops what the pool holds together with
  // what the loops and the workers hold.
  DroppableContext& context() { return io_; }

 private:
  DroppableContext io_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
  std::vector<std::jthread> threads_;
};

// What a waiter reads when the function did not run to its end as a task.
inline constexpr const char* BLOCKING_TASK_CANCELLED =
    "the blocking task was cancelled: the runtime is shutting down";
inline constexpr const char* BLOCKING_TASK_THREW = "the blocking task failed: ";

namespace detail {

// One function handed to the pool with the waiter to resume. Completes the
// waiter exactly once: with the function's value, with the failure of a
// function that threw, or, when the pool drops it unrun, with the
// cancellation.
template <class F, class Handler, class Value>
class BlockingJob {
 public:
  BlockingJob(F fn, Handler handler)
      : fn_(std::move(fn)),
        handler_(std::move(handler)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}
  BlockingJob(const BlockingJob&) = delete;
  BlockingJob& operator=(const BlockingJob&) = delete;
  ~BlockingJob() {
    if (!completed_) {
      complete(kx::Err(kx::IoError(kx::IoErrorKind::Other, BLOCKING_TASK_CANCELLED)));
    }
  }

  void run() {
    try {
      complete(Value(fn_()));
    } catch (const std::exception& e) {
      complete(kx::Err(
          kx::IoError(kx::IoErrorKind::Other, std::string(BLOCKING_TASK_THREW) + e.what())));
    } catch (...) {
      complete(kx::Err(kx::IoError(kx::IoErrorKind::Other,
                                   std::string(BLOCKING_TASK_THREW) + "unknown exception")));
    }
  }

 private:
  void complete(Value value) {
    completed_ = true;
    auto executor = work_.get_executor();
    // Counted: a job dropped at the runtime's stop hands its waiter to a
    // context that may have been dropped already in the same round.
    count_hand_off(executor);
    boost::asio::post(executor, [handler = std::move(handler_),
                                 value = std::optional<Value>(std::move(value))]() mutable {
      std::move(handler)(std::move(value));
    });
    work_.reset();
  }

  F fn_;
  Handler handler_;
  // Keeps the waiter's runtime from running out of work while it waits.
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  bool completed_ = false;
};

template <class F>
using BlockingValue = kx::Result<std::invoke_result_t<F&>, kx::IoError>;

}  // namespace detail

// Runs `fn()` on the pool and resumes the caller on its own executor with
// fn's value. A function that throws, or one the pool drops at shutdown
// before it ran, gives an I/O error of kind Other. `fn` must not return void.
template <class F>
boost::asio::awaitable<detail::BlockingValue<F>> run_blocking(BlockingPool& pool, F fn) {
  using Value = detail::BlockingValue<F>;
  auto executor = pool.executor();
  std::optional<Value> value =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                           void(std::optional<Value>)>(
          [executor](auto handler, F task) {
            using Job = detail::BlockingJob<F, decltype(handler), Value>;
            auto job = std::make_unique<Job>(std::move(task), std::move(handler));
            boost::asio::post(executor, [job = std::move(job)]() mutable { job->run(); });
          },
          boost::asio::use_awaitable, std::move(fn));
  co_return std::move(*value);
}

}  // namespace openrpc
