// labels: threaded
#include "openrpc/runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include "kx/thread.h"
#include "openrpc/runtime/runtime.h"

namespace openrpc {
namespace {

namespace asio = boost::asio;

using Outcome = kx::Result<std::string, kx::IoError>;

// Where a task's function ran and where its caller was resumed.
struct Threads {
  std::string ran_on;
  std::string resumed_on;
  Outcome outcome = std::string();
};

TEST(BlockingPoolTest, RunsOnThePoolAndResumesTheCallerOnItsRuntime) {
  // The pool outlives the runtime: a runtime thread that handed a function
  // over may still be inside the pool's wake-up call when the caller is
  // resumed, so the runtime's threads are joined before the pool goes.
  BlockingPool pool(3, "blocker");
  Runtime runtime(2, "caller");
  EXPECT_EQ(pool.num_threads(), 3u);
  Threads seen = runtime.block_on([&]() -> asio::awaitable<Threads> {
    Threads threads;
    threads.outcome = co_await run_blocking(pool, [&] {
      threads.ran_on = kx::current_thread_name();
      return std::string("opened");
    });
    threads.resumed_on = kx::current_thread_name();
    co_return threads;
  }());
  ASSERT_TRUE(seen.outcome.is_ok());
  EXPECT_EQ(seen.outcome.value(), "opened");
  EXPECT_EQ(seen.ran_on.rfind("blocker-", 0), 0u) << seen.ran_on;
  EXPECT_EQ(seen.resumed_on.rfind("caller-", 0), 0u) << seen.resumed_on;
}

TEST(BlockingPoolTest, AThrowingFunctionGivesAnIoErrorOfKindOther) {
  Runtime runtime(1);
  Outcome outcome = runtime.block_on(run_blocking(
      runtime.blocking(), []() -> std::string { throw std::runtime_error("disk on fire"); }));
  ASSERT_TRUE(outcome.is_err());
  EXPECT_EQ(outcome.error().kind(), kx::IoErrorKind::Other);
  EXPECT_EQ(outcome.error().message(), std::string(BLOCKING_TASK_THREW) + "disk on fire");
}

// A function still queued when the pool shuts down never runs; its caller
// is resumed with the cancellation. The callers run on an io_context of the
// test thread, so that poll() tells when both have handed their function over.
TEST(BlockingPoolTest, AFunctionDroppedAtShutdownGivesTheCancellation) {
  asio::io_context callers;
  std::optional<BlockingPool> pool(std::in_place, 1, "one");
  std::promise<void> first_started;
  std::promise<void> release_first;
  std::optional<Outcome> first;
  std::optional<Outcome> second;
  bool second_ran = false;

  auto future = release_first.get_future();
  asio::co_spawn(
      callers,
      [&]() -> asio::awaitable<void> {
        first = co_await run_blocking(*pool, [&] {
          first_started.set_value();
          future.wait();
          return std::string("first");
        });
      },
      asio::detached);
  asio::co_spawn(
      callers,
      [&]() -> asio::awaitable<void> {
        second = co_await run_blocking(*pool, [&] {
          second_ran = true;
          return std::string("second");
        });
      },
      asio::detached);
  callers.poll();  // both functions are handed to the pool's one thread
  first_started.get_future().wait();
  pool->executor().context().stop();
  release_first.set_value();
  pool.reset();
  callers.run();

  ASSERT_TRUE(first.has_value() && first->is_ok());
  EXPECT_EQ(first->value(), "first");
  EXPECT_FALSE(second_ran);
  ASSERT_TRUE(second.has_value() && second->is_err());
  EXPECT_EQ(second->error().kind(), kx::IoErrorKind::Other);
  EXPECT_EQ(second->error().message(), BLOCKING_TASK_CANCELLED);
}

TEST(BlockingPoolTest, ThreadCountsAreClampedToThePoolsLimits) {
  EXPECT_EQ(BlockingPool(0).num_threads(), 1u);
  EXPECT_LE(BlockingPool::MAX_THREADS, 512u);
}

}  // namespace
}  // namespace openrpc
