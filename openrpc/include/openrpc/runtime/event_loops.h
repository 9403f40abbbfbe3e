// Event loops for long-lived tasks such as connections: a fixed set of
// io_contexts, each run by one named thread of its own, so that a task and
// the I/O objects made on its loop's executor run every step on that thread,
// with no hand-off to another thread between a read, the work it starts and
// the write of its answer. A loop's thread that ran work keeps polling for
// more for a few tens of microseconds before it sleeps, so that a client's
// next request finds it awake. Thread-safe: leases and spawns from any
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "openrpc/asio.h"
#include "openrpc/runtime/droppable_context.h"

namespace openrpc {

class EventLoops {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // A task's place on one loop, held for as long as the task lives; the
  // next lease goes to the loop with the fewest held.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : count_(std::exchange(other.count_, nullptr)), executor_(std::move(other.executor_)) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    const Executor& executor() const { return executor_; }
    // Whether other tasks hold leases on the same loop now: a step of this
    // task that runs long would hold theirs up.
    bool is_shared() const {
      return count_ != nullptr && count_->load(std::memory_order_relaxed) > 1;
    }

   private:
    friend class EventLoops;
    Lease(std::atomic<std::size_t>& count, Executor executor);
    std::atomic<std::size_t>* count_;
    Executor executor_;
  };

  // Starts `loops` loops (at least one) named "<name>-<n>".
  EventLoops(std::size_t loops, const std::string& name);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  // Stops the loops, then drops every task that has not finished (their
  // frames are destroyed, not resumed, and give their leases back).
  ~EventLoops();

  std::size_t size() const { return loops_.size(); }

  // A lease on the loop holding the fewest leases (the first such loop).
  Lease lease();

  // Ends the loops' threads and joins them; what is left queued stays
  // queued, unrun, until drop_tasks() or destruction. Further calls do
  // nothing.
  void stop();

  // After stop(): drops every task that the loops and `others` (contexts no
  // thread runs) hold, while all of them exist, since a task dropped on one
  // may hand a lock over to a waiter on any other (drop_all_queued).
  void drop_tasks(std::span<DroppableContext* const> others = {});

 private:
  struct Loop {
    // Told that one thread runs it: a handler that completes at once is
    // queued for the same thread, and no other thread is woken for it.
    DroppableContext io{1};
    std::optional<boost::asio::executor_work_guard<Executor>> work{io.get_executor()};
  };

  // Leases held per loop; declared first, so that the frames the loops drop
  // at destruction can still give theirs back.
  std::vector<std::atomic<std::size_t>> leases_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::jthread> threads_;
};

}  // namespace openrpc
