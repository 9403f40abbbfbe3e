/*
 * Runs jobs on a fixed set of named threads that share one queue under a mutex. Submitting appends
 * a job and wakes a worker, and workers take jobs from the front. A scope wraps its jobs so that
 * shared state counts the pending ones and keeps the first exception. Stopping lets the queue run
 * dry before the threads are joined.
 */
#include "kx/thread_pool.h"

#include <system_error>

#include "kx/assert.h"
#include "kx/thread.h"

namespace kx {

void PoolScope::spawn(std::function<void()> job) {
  {
    MutexLock lock(state_->mutex);
    // Counted before the job is queued, because a worker may finish it and decrement before
    // execute returns.
    ++state_->pending;
  }
  pool_.execute([state = state_, job = std::move(job)]() mutable {
    std::exception_ptr failure;
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    // What the job holds goes before its scope can end.
    job = nullptr;
    MutexLock lock(state->mutex);
    // The first exception to get the lock is kept and later ones are dropped. It is stored before
    // the count can reach zero, so whoever waits on done finds it there.
    if (failure && !state->failure) state->failure = std::move(failure);
    if (--state->pending == 0) state->done.notify_all();
  });
}

Result<ThreadPool, std::string> ThreadPool::create(size_t num_threads, std::string_view prefix) {
  ThreadPool pool;
  const size_t n = num_threads == 0 ? 1 : num_threads;
  pool.threads_.reserve(n);
  // Workers point at the Queue itself and not at the pool, so the pool object can move while they
  // run.
  Queue* queue = pool.queue_.get();
  for (size_t i = 0; i < n; ++i) {
    try {
      pool.threads_.push_back(
          spawn_named(std::string(prefix) + std::to_string(i), [queue] { work(*queue); }));
    } catch (const std::system_error& e) {
      // The threads already started are waiting on the queue, so they are stopped and joined
      // before the error is returned.
      pool.stop_and_join();
      return Err(std::string(e.what()));
    }
  }
  return pool;
}

ThreadPool& ThreadPool::operator=(ThreadPool&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    queue_ = std::move(other.queue_);
    threads_ = std::move(other.threads_);
  }
  return *this;
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::execute(std::function<void()> job) {
  KX_ASSERT_MSG(queue_ != nullptr, "execute on a moved-from thread pool");
  MutexLock lock(queue_->mutex);
  queue_->jobs.push_back(std::move(job));
  queue_->changed.notify_one();
}

void ThreadPool::stop_and_join() {
  if (queue_ == nullptr) return;
  {
    MutexLock lock(queue_->mutex);
    queue_->is_stopping = true;
    queue_->changed.notify_all();
  }
  // The join has to come before the queue is freed, since the workers use it through a plain
  // pointer until they return.
  threads_.clear();  // joins
  queue_.reset();
}

void ThreadPool::work(Queue& queue) {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(queue.mutex);
      while (queue.jobs.empty() && !queue.is_stopping) lock.wait(queue.changed);
      if (queue.jobs.empty()) return;  // stopping, and nothing left to run
      job = std::move(queue.jobs.front());
      queue.jobs.pop_front();
    }
    // Runs outside the lock so that other workers can take jobs meanwhile. An exception leaving
    // the job here would end the process; jobs from a scope catch theirs in the wrapper.
    job();
  }
}

}  // namespace kx
