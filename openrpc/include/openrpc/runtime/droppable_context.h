// An io_context whose queued handlers can be dropped while it still exists,
// for the runtime's stop. Contexts that hand work to one another (a lock
// released by a task dropped on one loop grants the next waiter, whose
// hand-off is queued on its own loop) must drop everything while all of them
// exist, and only then be freed. Dropping is for a context whose threads
// have been joined; counting hand-offs is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "openrpc/asio.h"

namespace openrpc {

namespace detail {

// Lock waiters handed over to one execution context, or dropped with their
// lock while they waited there: each may have queued a handler on it, even
// after a drop. A context gets its count at its first hand-off.
class HandOffCount final : public boost::asio::execution_context::service {
 public:
  using key_type = HandOffCount;
  static inline boost::asio::execution_context::id id;

  explicit HandOffCount(boost::asio::execution_context& context) : service(context) {}

  void add() { count_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t value() const { return count_.load(std::memory_order_relaxed); }

 private:
  void shutdown() override {}

  std::atomic<std::uint64_t> count_{0};
};

// Counts a lock waiter handed over to the executor's context.
template <class Executor>
void count_hand_off(const Executor& executor) {
  boost::asio::use_service<HandOffCount>(
      boost::asio::query(executor, boost::asio::execution::context))
      .add();
}

}  // namespace detail

class DroppableContext : public boost::asio::io_context {
 public:
  using io_context::io_context;

  // Destroys, unrun, every handler queued and every operation pending (what
  // the destructor would drop). No thread may be running the context. It can
  // still be posted to: what comes keeps until the next drop or the
  // destruction.
  void drop_queued() { shutdown(); }

  // Lock waiters handed over to this context so far.
  std::uint64_t hand_offs() {
    return boost::asio::use_service<detail::HandOffCount>(*this).value();
  }
};

// Drops what the contexts hold, all of them again, until a round in which
// no lock waiter was handed to any of them: a dropped task may release a
// lock whose next waiter lives on a context already dropped. Frees nothing;
// the contexts may then be destroyed in any order. No thread may be running
// any of them.
void drop_all_queued(std::span<DroppableContext* const> contexts);

}  // namespace openrpc
