// ThreadPool: a fixed set of named worker threads taking jobs from one FIFO
// queue, owned and joined by the pool. scope() runs a group of jobs and waits
// for all of them, so jobs may borrow the caller's data. Thread-safe; one
// mutex guards the queue, and each scope counts its own jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kx/mutex.h"
#include "kx/result.h"
#include "kx/thread_annotations.h"

namespace kx {

class ThreadPool;

// The jobs of one ThreadPool::scope call.
class PoolScope {
 public:
  // Queues a job on the pool; the scope waits for it.
  void spawn(std::function<void()> job);

 private:
  friend class ThreadPool;
  struct State {
    Mutex mutex;  // guards the two fields below
    std::condition_variable done;
    size_t pending KX_GUARDED_BY(mutex) = 0;
    std::exception_ptr failure KX_GUARDED_BY(mutex);  // the first job that threw
  };
  PoolScope(ThreadPool& pool, std::shared_ptr<State> state)
      : pool_(pool), state_(std::move(state)) {}

  ThreadPool& pool_;
  std::shared_ptr<State> state_;
};

class ThreadPool {
 public:
  // Starts `num_threads` threads (at least 1) named `prefix` followed by their
  // index, counting from 0. When the OS refuses a thread the threads started
  // so far are stopped and joined, and the error is the OS error's text.
  [[nodiscard]] static Result<ThreadPool, std::string> create(size_t num_threads,
                                                              std::string_view prefix);

  ThreadPool(ThreadPool&&) noexcept = default;
  ThreadPool& operator=(ThreadPool&& other) noexcept;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Runs the jobs still queued, then joins every thread.
  ~ThreadPool();

  size_t num_threads() const { return threads_.size(); }

  // Queues a job. A job must not throw (a thrown exception ends the process),
  // except inside scope(), which carries it back.
  void execute(std::function<void()> job);

  // Runs body(scope) on the calling thread; the jobs it spawns on the scope
  // run on the pool. Returns once every one of them has ended; when one threw,
  // the first exception caught is thrown again here, after all have ended.
  // Never call it from a job of the same pool: the pool may have no free
  // thread left to run the scope's jobs.
  template <class F>
  void scope(F&& body) {
    auto state = std::make_shared<PoolScope::State>();
    PoolScope scope(*this, state);
    std::forward<F>(body)(scope);
    std::exception_ptr failure;
    {
      MutexLock lock(state->mutex);
      while (state->pending != 0) lock.wait(state->done);
      failure = std::move(state->failure);  // the caller alone owns it from here
    }
    if (failure) std::rethrow_exception(failure);
  }

 private:
  struct Queue {
    Mutex mutex;  // guards the two fields below
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs KX_GUARDED_BY(mutex);
    bool is_stopping KX_GUARDED_BY(mutex) = false;
  };
  ThreadPool() : queue_(std::make_unique<Queue>()) {}
  void stop_and_join();
  static void work(Queue& queue);

  std::unique_ptr<Queue> queue_;  // threads refer to it: its address never moves
  std::vector<std::jthread> threads_;
};

}  // namespace kx
