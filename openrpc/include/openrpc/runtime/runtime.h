// The asynchronous runtime of the service: one io_context run by a fixed set
// of named worker threads that it owns and joins, event loops of one thread
// each for connections (event_loops.h) and its pool for blocking work
// (blocking_pool.h). Destroying it stops the workers, the loops and the pool
// and drops every task that has not finished (their frames are destroyed,
// not resumed) before it frees any of them. Thread-safe: tasks may be
// spawned from any thread.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kx/assert.h"
#include "openrpc/asio.h"
#include "openrpc/runtime/blocking_pool.h"
#include "openrpc/runtime/droppable_context.h"
#include "openrpc/runtime/event_loops.h"

namespace openrpc {

class Runtime {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // Threads of the pool for blocking work unless a runtime asks for others.
  static constexpr std::size_t DEFAULT_BLOCKING_THREADS = 8;

  // Starts `threads` workers (at least one) named "<name>-<n>", `loops`
  // event loops (at least one) named "<name>-loop-<n>" and a pool of
  // `blocking_threads` threads (1 to BlockingPool::MAX_THREADS) for blocking
  // work, named "<name>-blocking-<n>".
  explicit Runtime(std::size_t threads, const std::string& name = "velk-runtime",
                   std::size_t blocking_threads = DEFAULT_BLOCKING_THREADS, std::size_t loops = 1);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Stops the workers, the loops and the pool, then drops every task that
  // they and `others` hold: contexts that no thread runs any more and that
  // outlive the runtime, whose tasks may wait for a lock that the runtime's
  // tasks hold, or the other way round. Only destruction may follow; the
  // destructor calls it with no others. Further calls do nothing.
  void stop(std::span<DroppableContext* const> others = {});

  Executor executor() { return io_.get_executor(); }
  boost::asio::io_context& context() { return io_; }
  // Where run_blocking hands work; lives as long as the runtime.
  BlockingPool& blocking() { return *blocking_; }
  // Where connections run; lives as long as the runtime.
  EventLoops& loops() { return *loops_; }

  // Runs the task on the workers and blocks the calling thread, which must
  // not be a worker, until it completes. Tasks do not throw; one that does
  // is a fault of ours and ends the process.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    std::future<T> result = done->get_future();
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(task), [done](std::exception_ptr error) {
        KX_ASSERT(error == nullptr);
        done->set_value();
      });
    } else {
      boost::asio::co_spawn(io_, as_optional(std::move(task)),
                            [done](std::exception_ptr error, std::optional<T> value) {
                              KX_ASSERT(error == nullptr && value.has_value());
                              done->set_value(std::move(*value));
                            });
    }
    return result.get();
  }

 private:
  DroppableContext io_;  // first: outlives the loops and the pool, which post to it
  // Outlive the pool, which posts completions to them; their tasks are
  // dropped with io_'s and the pool's once the pool's threads are joined,
  // and they are freed after the pool and before io_.
  std::optional<EventLoops> loops_;
  std::optional<BlockingPool> blocking_;
  std::optional<boost::asio::executor_work_guard<Executor>> work_;
  std::vector<std::jthread> workers_;
  bool is_stopped_ = false;  // on the thread that stops the runtime
};

}  // namespace openrpc
