// labels: threaded
#include "kx/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/thread.h"

namespace kx {
namespace {

TEST(ThreadPoolTest, NamesThreadsByPrefixAndIndex) {
  auto pool = ThreadPool::create(3, "kestrix-warm-");
  ASSERT_TRUE(pool.is_ok());
  EXPECT_EQ(pool.value().num_threads(), 3u);
  // Three jobs that wait for each other must run on three distinct threads.
  std::latch all_running(3);
  Mutex mutex;
  std::set<std::string> names;
  pool.value().scope([&](PoolScope& scope) {
    for (int i = 0; i < 3; ++i) {
      scope.spawn([&] {
        // Opens once three jobs have arrived. With fewer than three workers the test would hang
        // here instead of failing.
        all_running.arrive_and_wait();
        // The set is shared by the three jobs, which all leave the latch at about the same time.
        MutexLock lock(mutex);
        names.insert(current_thread_name());
      });
    }
  });
  EXPECT_EQ(names, (std::set<std::string>{"kestrix-warm-0", "kestrix-warm-1", "kestrix-warm-2"}));
}

TEST(ThreadPoolTest, ScopeWaitsForEveryJobAndCarriesTheFirstFailure) {
  auto pool = ThreadPool::create(2, "pool-");
  ASSERT_TRUE(pool.is_ok());
  std::atomic<int> ended{0};
  std::vector<int> slots(50, 0);
  auto captured = std::make_shared<int>(0);
  pool.value().scope([&](PoolScope& scope) {
    for (int i = 0; i < 50; ++i) {
      // Each job writes its own element, so the plain ints need no lock. Each closure also holds a
      // copy of captured, and those copies must be gone when scope returns for use_count to be
      // back at 1.
      scope.spawn([&, i, captured] {
        slots[static_cast<size_t>(i)] = i * i;
        ended.fetch_add(1);
      });
    }
  });
  EXPECT_EQ(ended.load(), 50);
  EXPECT_EQ(captured.use_count(), 1);  // every job and what it held is gone
  for (int i = 0; i < 50; ++i) EXPECT_EQ(slots[static_cast<size_t>(i)], i * i);

  ended = 0;
  std::string caught;
  try {
    pool.value().scope([&](PoolScope& scope) {
      // The failing job is queued ahead of the ten others, so they count as proof that one failure
      // neither stops a worker nor cancels the rest. The exception reaches the calling thread only
      // when scope rethrows it.
      scope.spawn([] { throw std::runtime_error("job failed"); });
      for (int i = 0; i < 10; ++i) scope.spawn([&] { ended.fetch_add(1); });
    });
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  EXPECT_EQ(caught, "job failed");
  EXPECT_EQ(ended.load(), 10);  // the others still ran before the rethrow
  // The pool is still usable afterwards.
  int after = 0;
  // A second scope on the same pool shows that the earlier failure is not carried over. The plain
  // int can be read afterwards because scope has waited for the job that writes it.
  pool.value().scope([&](PoolScope& scope) { scope.spawn([&] { after = 1; }); });
  EXPECT_EQ(after, 1);
}

TEST(ThreadPoolTest, DestructionRunsQueuedJobsAndJoins) {
  std::atomic<int> ran{0};
  {
    auto pool = ThreadPool::create(1, "pool-");
    ASSERT_TRUE(pool.is_ok());
    ThreadPool moved = std::move(pool.value());
    // With a single worker, jobs can still be queued when the block ends. The pool's destructor
    // runs them and joins, and ran is declared outside the block so that it outlives them.
    for (int i = 0; i < 20; ++i) moved.execute([&] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace kx
