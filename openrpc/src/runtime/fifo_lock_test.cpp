// labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "openrpc/runtime/async_mutex.h"
#include "openrpc/runtime/async_rw_lock.h"
#include "openrpc/runtime/runtime.h"

namespace openrpc {
namespace {

namespace asio = boost::asio;
using Lock = AsyncRwLock<int>;

// Collects the guards that tasks obtained, in grant order, so the test thread
// can see who holds the lock and release holders one by one. Waits are for
// events; the time-out only turns a hang into a failure.
class Holders {
 public:
  template <class Guard>
  void granted(const std::string& name, Guard guard) {
    std::lock_guard lock(mutex_);
    order_.push_back(name);
    releases_[name] = [g = std::make_shared<Guard>(std::move(guard))] { g->unlock(); };
    changed_.notify_all();
  }

  // Waits until `count` grants have been seen in all.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return order_.size() >= count; });
  }

  void release(const std::string& name) {
    std::function<void()> release;
    {
      std::lock_guard lock(mutex_);
      release = std::move(releases_.at(name));
      releases_.erase(name);
    }
    release();
  }

  std::vector<std::string> order() {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> order_;
  std::map<std::string, std::function<void()>> releases_;
};

template <class Ticket>
void await_on(Runtime& runtime, Holders& holders, std::string name, Ticket ticket) {
  asio::co_spawn(
      runtime.executor(),
      [&holders, name, ticket = std::move(ticket)]() mutable -> asio::awaitable<void> {
        auto guard = co_await std::move(ticket).async_wait();
        holders.granted(name, std::move(guard));
      },
      asio::detached);
}

TEST(AsyncRwLockTest, GrantsInRequestOrderAndAWaitingWriterHoldsBackLaterReaders) {
  Runtime runtime(4);
  Lock lock(0);
  Holders holders;
  auto first = lock.try_write();
  ASSERT_TRUE(first.has_value());

  // The line, in request order: two readers, a writer, a reader, a writer.
  await_on(runtime, holders, "r1", lock.request_read());
  await_on(runtime, holders, "r2", lock.request_read());
  await_on(runtime, holders, "w3", lock.request_write());
  await_on(runtime, holders, "r4", lock.request_read());
  await_on(runtime, holders, "w5", lock.request_write());
  EXPECT_EQ(lock.queued(), 5u);
  EXPECT_FALSE(lock.try_read().has_value()) << "a try must not pass the queue";

  first.reset();
  ASSERT_TRUE(holders.wait_for(2));
  std::vector<std::string> readers = holders.order();
  std::sort(readers.begin(), readers.end());
  EXPECT_EQ(readers, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(lock.queued(), 3u) << "w3 waits for both readers, r4 waits behind w3";
  EXPECT_FALSE(lock.try_read().has_value()) << "a waiting writer holds back new readers";

  holders.release("r1");
  EXPECT_EQ(lock.queued(), 3u);
  holders.release("r2");
  ASSERT_TRUE(holders.wait_for(3));
  EXPECT_EQ(holders.order().back(), "w3");
  EXPECT_EQ(lock.queued(), 2u);

  holders.release("w3");
  ASSERT_TRUE(holders.wait_for(4));
  EXPECT_EQ(holders.order().back(), "r4");
  EXPECT_EQ(lock.queued(), 1u);

  holders.release("r4");
  ASSERT_TRUE(holders.wait_for(5));
  EXPECT_EQ(holders.order().back(), "w5");
  holders.release("w5");
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(AsyncRwLockTest, DroppedTicketsGiveUpTheirPlaceOrTheirGrant) {
  Runtime runtime(2);
  Lock lock(0);
  Holders holders;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader.has_value());

  // A writer that leaves the line lets the readers queued behind it in.
  {
    auto writer = lock.request_write();
    auto queued_reader = lock.request_read();
    EXPECT_EQ(lock.queued(), 2u);
    { auto dropped = std::move(writer); }
    EXPECT_EQ(lock.queued(), 0u) << "the reader behind the dropped writer joins the holders";
    await_on(runtime, holders, "r", std::move(queued_reader));
  }
  ASSERT_TRUE(holders.wait_for(1));
  holders.release("r");

  // A ticket granted at once but never awaited releases its grant.
  reader.reset();
  {
    auto granted = lock.request_write();
    EXPECT_FALSE(lock.try_read().has_value());
  }
  EXPECT_TRUE(lock.try_write().has_value());

  // An awaitable made from a ticket and dropped before it ran gives it up too.
  {
    auto never_awaited = lock.write();
    EXPECT_FALSE(lock.try_read().has_value());
  }
  EXPECT_TRUE(lock.try_read().has_value());
}

TEST(AsyncRwLockTest, WritersExcludeEveryoneUnderLoad) {
  constexpr int TASKS = 64;
  constexpr int ROUNDS = 50;
  Runtime runtime(8);
  struct Pair {
    long a = 0;
    long b = 0;
  };
  AsyncRwLock<Pair> lock;
  std::atomic<int> torn{0};

  runtime.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(TASKS);
    auto all_done = std::make_shared<AsyncMutex<int>>(0);
    auto finished = all_done->try_lock();  // held until the last task ends
    auto release = std::make_shared<std::optional<AsyncMutex<int>::Guard>>(std::move(finished));
    for (int t = 0; t < TASKS; ++t) {
      asio::co_spawn(
          executor,
          [&, t, left, release]() -> asio::awaitable<void> {
            for (int round = 0; round < ROUNDS; ++round) {
              if ((t + round) % 3 == 0) {
                auto guard = co_await lock.write();
                long a = guard->a;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                guard->a = a + 1;
                guard->b = guard->a;
              } else {
                auto guard = co_await lock.read();
                if (guard->a != guard->b) ++torn;
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                if (guard->a != guard->b) ++torn;
              }
            }
            if (--*left == 0) release->reset();
          },
          asio::detached);
    }
    auto done = co_await all_done->lock();
  }());

  auto guard = lock.try_read();
  ASSERT_TRUE(guard.has_value());
  long writes = 0;
  for (int t = 0; t < TASKS; ++t) {
    for (int round = 0; round < ROUNDS; ++round) writes += (t + round) % 3 == 0;
  }
  EXPECT_EQ((*guard)->a, writes);
  EXPECT_EQ(torn.load(), 0);
}

TEST(AsyncRwLockTest, DroppedTicketsAndTriesAmongWaitersLoseNoTurn) {
  // Awaited requests, tickets dropped before or after their grant, and tries,
  // mixed on eight threads. A lost wake-up hangs the test, a double resume
  // breaks a count, a leaked grant leaves the lock held at the end.
  constexpr int TASKS = 64;
  constexpr int ROUNDS = 40;
  Runtime runtime(8);
  Lock lock(0);
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> broken{0};
  auto yield = []() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };
  auto as_writer = [&]() -> asio::awaitable<void> {
    if (writers.fetch_add(1) != 0 || readers.load() != 0) ++broken;
    co_await yield();
    writers.fetch_sub(1);
  };
  auto as_reader = [&]() -> asio::awaitable<void> {
    readers.fetch_add(1);
    if (writers.load() != 0) ++broken;
    co_await yield();
    readers.fetch_sub(1);
  };

  runtime.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(TASKS);
    auto all_done = std::make_shared<AsyncMutex<int>>(0);
    auto release = std::make_shared<std::optional<AsyncMutex<int>::Guard>>(all_done->try_lock());
    for (int t = 0; t < TASKS; ++t) {
      asio::co_spawn(
          executor,
          [&, t, left, release]() -> asio::awaitable<void> {
            for (int round = 0; round < ROUNDS; ++round) {
              switch ((t * 7 + round) % 6) {
                case 0: {
                  auto guard = co_await lock.write();
                  co_await as_writer();
                  break;
                }
                case 1: {
                  auto guard = co_await lock.read();
                  co_await as_reader();
                  break;
                }
                case 2: {  // dropped after it may have been granted
                  auto ticket = lock.request_write();
                  co_await yield();
                  break;
                }
                case 3: {  // taken now, awaited later
                  auto ticket = lock.request_read();
                  co_await yield();
                  auto guard = co_await std::move(ticket).async_wait();
                  co_await as_reader();
                  break;
                }
                case 4:
                  if (auto guard = lock.try_write()) co_await as_writer();
                  break;
                default:
                  if (auto guard = lock.try_read()) co_await as_reader();
                  break;
              }
            }
            if (--*left == 0) release->reset();
          },
          asio::detached);
    }
    auto done = co_await all_done->lock();
  }());

  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(lock.queued(), 0u);
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(AsyncMutexTest, TurnIsFixedWhenTheTicketIsTakenNotWhenItIsAwaited) {
  constexpr int ENTRIES = 200;
  Runtime runtime(4);
  AsyncMutex<std::vector<int>> mutex;

  runtime.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto held = mutex.try_lock();  // nothing is appended before every ticket is out
    for (int i = 0; i < ENTRIES; ++i) {
      asio::co_spawn(
          executor,
          [ticket = mutex.request(), i]() mutable -> asio::awaitable<void> {
            // Tasks start in any order on four threads; their turns do not.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            auto guard = co_await std::move(ticket).async_wait();
            guard->push_back(i);
          },
          asio::detached);
    }
    held.reset();
    // Queued behind every ticket, so it sees all of them appended.
    auto guard = co_await mutex.lock();
    std::vector<int> expected(ENTRIES);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(*guard, expected);
  }());
}

TEST(AsyncMutexTest, GuardOutlivesTheMutexObject) {
  Runtime runtime(1);
  std::optional<AsyncMutex<std::string>::Guard> guard;
  {
    AsyncMutex<std::string> mutex("kept");
    guard = runtime.block_on(mutex.lock());
  }
  EXPECT_EQ(**guard, "kept");
  guard->unlock();
  EXPECT_FALSE(guard->owns_lock());
}

TEST(AsyncMutexTest, WaiterOfADroppedRuntimeTaskDoesNotBlockTheLine) {
  // A task dropped while it holds the guard (the runtime ends before it is
  // resumed) releases the mutex with its frame.
  AsyncMutex<int> mutex(0);
  {
    Runtime runtime(1);
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await never.async_wait(asio::use_awaitable);
        },
        asio::detached);
    runtime.block_on([&]() -> asio::awaitable<void> {
      // Granted in order after the task above took the mutex; wait for that.
      while (mutex.try_lock().has_value()) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }());
  }
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncRwLockTest, EveryWaiterOfAStoppedRuntimeLeavesTheLine) {
  // A holder suspended elsewhere and readers and writers queued behind it:
  // the runtime ends, and each of them gives its grant or its place up with
  // its frame, those whose turn comes while the runtime is going included.
  Lock lock(0);
  {
    Holders holders;
    std::promise<void> holding;
    Runtime runtime(2);
    asio::co_spawn(
        runtime.executor(),
        [&]() -> asio::awaitable<void> {
          auto guard = co_await lock.write();
          holding.set_value();
          asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await never.async_wait(asio::use_awaitable);
        },
        asio::detached);
    ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    await_on(runtime, holders, "r1", lock.request_read());
    await_on(runtime, holders, "w2", lock.request_write());
    await_on(runtime, holders, "r3", lock.request_read());
    EXPECT_EQ(lock.queued(), 3u);
  }
  EXPECT_EQ(lock.queued(), 0u);
  EXPECT_TRUE(lock.try_write().has_value());
}

TEST(AsyncMutexTest, AGuardIsReleasedWhenItsTaskThrows) {
  Runtime runtime(2);
  AsyncMutex<int> mutex(0);
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto failing = [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      *guard = 1;
      throw std::runtime_error("failed while holding");
    };
    bool caught = false;
    try {
      co_await failing();
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    auto guard = mutex.try_lock();
    EXPECT_TRUE(guard.has_value());
    if (guard) {
      EXPECT_EQ(**guard, 1);
    }
  }());
}

}  // namespace
}  // namespace openrpc
