// Event loops for long-lived tasks such as connections: a fixed set of
// io_contexts, each run by one named thread of its own, so that a task and
// the I/O objects made on its loop's executor run every step on that thread,
// with no hand-off to another thread between a read, the work it starts and
// the write of its answer. A loop's thread that ran work keeps polling for
// more for a few tens of microseconds before it sleeps, so that a client's
// next request finds it awake. A step that runs long (a slow search) would
// hold up the loop's other tasks: a watch looks at the loops every
// millisecond while some loop is shared (and rests otherwise, so that one
// task per loop costs no wake-ups), and a loop shared by several tasks
// whose thread has been inside one handler, with a step under way, for
// longer than that gets a helper thread that runs the loop's other
// handlers beside it until the loop's own thread is back. Tasks must
// therefore not rely on all their steps running on one thread, only on one
// step at a time. Thread-safe: leases and spawns from any thread. See
// docs/threads.md.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

  // How often the watch looks at the loops; a loop stuck in one handler gets
  // its helper two to three periods after the handler began.
  static constexpr std::chrono::microseconds WATCH_PERIOD{1000};
  // The most helpers one loop has at a time (a helper may get stuck too).
  static constexpr std::size_t MAX_HELPERS_PER_LOOP = 4;

  // What a loop's tasks tell the watch (the counts of leases and of steps
  // under way); shared by the loop and its leases. `wake` is called when a
  // second lease comes to the loop, so that a watch resting while no loop
  // was shared looks again.
  struct Presence {
    std::atomic<std::size_t> leases{0};
    std::atomic<std::size_t> steps{0};
    std::function<void()> wake;
  };

  // A task's place on one loop, held for as long as the task lives; the
  // next lease goes to the loop with the fewest held.
  class Lease {
   public:
    // A step of the task that may run long (a request being served), held
    // while it runs: while the loop's thread is stuck in a handler during
    // one, the watch rescues the loop's other tasks.
    class Step {
     public:
      Step(Step&& other) noexcept : presence_(std::exchange(other.presence_, nullptr)) {}
      Step& operator=(Step&&) = delete;
      Step(const Step&) = delete;
      Step& operator=(const Step&) = delete;
      ~Step() {
        if (presence_ != nullptr) presence_->steps.fetch_sub(1, std::memory_order_relaxed);
      }

     private:
      friend class Lease;
      explicit Step(Presence* presence) : presence_(presence) {
        presence_->steps.fetch_add(1, std::memory_order_relaxed);
      }
      Presence* presence_;
    };

    Lease(Lease&& other) noexcept
        : presence_(std::exchange(other.presence_, nullptr)),
          executor_(std::move(other.executor_)) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    const Executor& executor() const { return executor_; }
    // Marks a step under way on this lease's loop until the result goes.
    // Not on a moved-from lease.
    Step step() const { return Step(presence_); }

   private:
    friend class EventLoops;
    Lease(Presence& presence, Executor executor);
    Presence* presence_;
    Executor executor_;
  };

  // Starts `loops` loops (at least one) named "<name>-<n>" and their watch.
  EventLoops(std::size_t loops, const std::string& name);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  // Stops the loops, then drops every task that has not finished (their
  // frames are destroyed, not resumed, and give their leases back).
  ~EventLoops();

  std::size_t size() const { return loops_.size(); }

  // A lease on the loop holding the fewest leases (the first such loop).
  Lease lease();

  // Ends the watch, the loops' threads and their helpers and joins them;
  // what is left queued stays queued, unrun, until drop_tasks() or
  // destruction. Further calls do nothing.
  void stop();

  // After stop(): drops every task that the loops and `others` (contexts no
  // thread runs) hold, while all of them exist, since a task dropped on one
  // may hand a lock over to a waiter on any other (drop_all_queued).
  void drop_tasks(std::span<DroppableContext* const> others = {});

  // Helper threads started so far (for tests and diagnostics).
  std::uint64_t rescues() const { return rescues_.load(); }

 private:
  struct Loop;
  class Watch;

  // Leases held per loop; declared first, so that the frames the loops drop
  // at destruction can still give theirs back.
  std::vector<std::unique_ptr<Presence>> presence_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::jthread> threads_;
  std::atomic<std::uint64_t> rescues_{0};
  std::unique_ptr<Watch> watch_;  // last: it looks at everything above
};

}  // namespace openrpc
