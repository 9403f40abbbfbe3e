// labels: threaded
#include "openrpc/runtime/event_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kx/scope_guard.h"
#include "kx/thread.h"
#include "openrpc/runtime/async_rw_lock.h"
#include "openrpc/runtime/runtime.h"

namespace openrpc {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

TEST(EventLoopsTest, LeasesGoToTheLoopHoldingFewest) {
  EventLoops loops(3, "lease");
  std::optional<EventLoops::Lease> first = loops.lease();
  std::optional<EventLoops::Lease> second = loops.lease();
  const EventLoops::Lease third = loops.lease();
  EXPECT_NE(first->executor(), second->executor());
  EXPECT_NE(first->executor(), third.executor());
  EXPECT_NE(second->executor(), third.executor());
  // All hold one: the first loop again.
  const EventLoops::Lease fourth = loops.lease();
  EXPECT_EQ(fourth.executor(), first->executor());
  // The second loop's lease goes back, moved ones count once.
  const EventLoops::Executor freed = second->executor();
  EventLoops::Lease moved = std::move(*second);
  second.reset();
  moved = std::move(*first);  // gives the second loop's back, keeps the first's
  first.reset();
  EXPECT_EQ(loops.lease().executor(), freed);
}

// Every step of a task on a loop resumes on that loop's one thread: posts,
// a socket read completed by a write from another thread, a timer and a
// function run on the runtime's pool for blocking work.
TEST(EventLoopsTest, ATaskRunsEveryStepOnItsLoopsThread) {
  Runtime runtime(2, "steps", 2, 3);
  const EventLoops::Lease lease = runtime.loops().lease();
  Socket ours(lease.executor());
  Socket theirs(runtime.executor());
  asio::local::connect_pair(ours, theirs);
  std::promise<std::vector<std::string>> seen;
  // Named: the coroutine refers to the lambda's captures while it runs.
  auto steps = [&]() -> asio::awaitable<void> {
    std::vector<std::string> names{kx::current_thread_name()};
    for (int i = 0; i < 3; ++i) {
      co_await asio::post(asio::use_awaitable);
      names.push_back(kx::current_thread_name());
    }
    char byte = 0;
    co_await asio::async_read(ours, asio::buffer(&byte, 1), asio::use_awaitable);
    names.push_back(kx::current_thread_name());
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    names.push_back(kx::current_thread_name());
    auto ran = co_await run_blocking(runtime.blocking(), [] { return 1; });
    EXPECT_TRUE(ran.is_ok());
    names.push_back(kx::current_thread_name());
    seen.set_value(std::move(names));
  };
  asio::co_spawn(lease.executor(), steps(), asio::detached);
  std::thread writer([&] { asio::write(theirs, asio::buffer("x", 1)); });
  const std::vector<std::string> names = seen.get_future().get();
  writer.join();
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names[0].rfind("steps-loop-", 0), 0u) << names[0];
  for (const std::string& name : names) EXPECT_EQ(name, names[0]);
}

// A loop whose thread never gets to sleep, since another thread keeps
// posting to it, still runs every post and ends when stopped; a post made
// while the loop's thread is looking for more work runs too.
TEST(EventLoopsTest, ALoopKeptBusyRunsEveryPostAndStops) {
  EventLoops loops(1, "busy");
  const EventLoops::Lease lease = loops.lease();
  constexpr int POSTS = 20000;
  std::atomic<int> ran{0};
  std::atomic<bool> posting{true};
  std::thread poster([&] {
    for (int i = 0; i < POSTS; ++i) asio::post(lease.executor(), [&ran] { ++ran; });
    // Keeps the loop busy until it has been stopped.
    while (posting.load()) asio::post(lease.executor(), [] {});
  });
  while (ran.load() < POSTS) std::this_thread::yield();
  loops.stop();
  posting = false;
  poster.join();
  EXPECT_EQ(ran.load(), POSTS);
}

// A handler stuck during a step on a loop that two tasks share: the loop's
// other task runs all the same, on a helper, and the loop's own thread takes
// over again once the handler ends.
TEST(EventLoopsTest, AHandlerStuckInAStepOnASharedLoopGetsTheLoopAHelper) {
  EventLoops loops(1, "stuck");
  const EventLoops::Lease slow = loops.lease();
  const EventLoops::Lease other = loops.lease();
  std::promise<void> stuck;
  std::promise<void> release;
  asio::post(slow.executor(), [&] {
    const EventLoops::Lease::Step step = slow.step();
    stuck.set_value();
    release.get_future().wait();
  });
  stuck.get_future().wait();
  std::promise<std::string> helped;
  asio::post(other.executor(), [&] { helped.set_value(kx::current_thread_name()); });
  const std::string helper = helped.get_future().get();
  EXPECT_EQ(helper.rfind("stuck-help-0-", 0), 0u) << helper;
  EXPECT_GE(loops.rescues(), 1u);
  release.set_value();
  // The loop's own thread runs what comes next (the helper left, or runs
  // beside it until it does).
  std::promise<std::string> again;
  auto ask = [&] {
    asio::post(other.executor(), [&] { again.set_value(kx::current_thread_name()); });
  };
  ask();
  std::string name = again.get_future().get();
  while (name != "stuck-0") {
    again = std::promise<std::string>();
    ask();
    name = again.get_future().get();
  }
}

// Destruction drops a waiting task unresumed and gives its lease back
// before the counts go.
TEST(EventLoopsTest, DestructionDropsWaitingTasks) {
  std::optional<EventLoops> loops(std::in_place, 2, "drop");
  bool dropped = false;
  bool resumed = false;
  std::promise<void> waiting;
  EventLoops::Lease lease = loops->lease();
  const EventLoops::Executor executor = lease.executor();
  auto wait = [&](EventLoops::Lease held) -> asio::awaitable<void> {
    const kx::ScopeGuard on_drop([&] { dropped = true; });
    const EventLoops::Lease kept = std::move(held);
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    waiting.set_value();
    boost::system::error_code ec;
    co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    resumed = true;
  };
  asio::co_spawn(executor, wait(std::move(lease)), asio::detached);
  waiting.get_future().wait();
  loops.reset();
  EXPECT_TRUE(dropped);
  EXPECT_FALSE(resumed);
}

// Returns once what the executor was given before has run (its context has
// one thread).
template <class Executor>
void run_through(const Executor& executor) {
  std::promise<void> reached;
  asio::post(executor, [&reached] { reached.set_value(); });
  reached.get_future().wait();
}

struct Guarded {
  AsyncRwLock<int> lock{0};
};

// What the dropped tasks did: ended unresumed, or went on.
struct Ends {
  std::atomic<int> dropped{0};
  std::atomic<int> resumed{0};
};

asio::awaitable<void> hold_forever([[maybe_unused]] std::shared_ptr<Guarded> guarded,
                                   [[maybe_unused]] AsyncRwLock<int>::WriteGuard guard,
                                   Ends& ends) {
  const kx::ScopeGuard on_drop([&ends] { ++ends.dropped; });
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ++ends.resumed;
}

template <class Ticket>
asio::awaitable<void> wait_in_line([[maybe_unused]] std::shared_ptr<Guarded> guarded, Ticket ticket,
                                   Ends& ends) {
  const kx::ScopeGuard on_drop([&ends] { ++ends.dropped; });
  auto guard = co_await std::move(ticket).async_wait();
  ++ends.resumed;
}

// A runtime stopped while a task on its last loop holds a lock and tasks on
// a context outside it, on its other loops and on its workers wait in line,
// each holding the object the lock is in. Dropping the holder hands the lock
// to a waiter elsewhere, and each dropped waiter to the next: every one of
// them ends unresumed while every context still exists (a hand-off to a
// loop already freed is what ASan would catch), and with the last frame
// the object goes.
TEST(EventLoopsTest, StoppingDropsLockWaitersOnEveryContextBeforeFreeingAny) {
  auto guarded = std::make_shared<Guarded>();
  const std::weak_ptr<Guarded> watched = guarded;
  Ends ends;
  DroppableContext outside(1);
  {
    std::optional<asio::executor_work_guard<DroppableContext::executor_type>> busy(
        outside.get_executor());
    std::jthread outside_thread([&outside] { outside.run(); });
    Runtime runtime(1, "stopping", 1, 3);
    std::vector<EventLoops::Lease> leases;
    for (int i = 0; i < 3; ++i) leases.push_back(runtime.loops().lease());
    std::optional<AsyncRwLock<int>::WriteGuard> held = guarded->lock.try_write();
    ASSERT_TRUE(held.has_value());
    asio::co_spawn(leases[2].executor(), hold_forever(guarded, std::move(*held), ends),
                   asio::detached);
    asio::co_spawn(outside, wait_in_line(guarded, guarded->lock.request_write(), ends),
                   asio::detached);
    asio::co_spawn(leases[0].executor(), wait_in_line(guarded, guarded->lock.request_write(), ends),
                   asio::detached);
    asio::co_spawn(leases[1].executor(), wait_in_line(guarded, guarded->lock.request_read(), ends),
                   asio::detached);
    asio::co_spawn(runtime.executor(), wait_in_line(guarded, guarded->lock.request_read(), ends),
                   asio::detached);
    for (const EventLoops::Lease& lease : leases) run_through(lease.executor());
    run_through(outside.get_executor());
    run_through(runtime.executor());
    EXPECT_EQ(guarded->lock.queued(), 4u);
    guarded.reset();
    busy.reset();
    outside.stop();
    outside_thread.join();
    DroppableContext* const others[] = {&outside};
    runtime.stop(others);
    EXPECT_EQ(ends.dropped.load(), 5);
  }
  EXPECT_EQ(ends.resumed.load(), 0);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace openrpc
