// labels: threaded
#include "kestrix/core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <vector>

#include "kx/testkit/matchers.h"
#include "kx/thread.h"

namespace kestrix::core {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;

// Fails on the argument 3; counts the calls.
struct FailOnThree {
  // Atomic because pool threads count at the same time; a pointer so that copies of the functor
  // share one counter.
  std::atomic<int>* calls;
  KestrixResult<int> operator()(const int& arg) const {
    // Counted before the check, so a failing call is included in the total.
    calls->fetch_add(1);
    if (arg == 3) return kx::Err(KestrixError::InvalidArgument{"three"});
    return arg * 10;
  }
};

TEST(ExecutorTest, SingleThreadRunsInOrderAndStopsAtTheFirstError) {
  const Executor executor = Executor::single_thread();
  EXPECT_TRUE(executor.is_single_thread());
  std::vector<std::string> seen;
  auto ok = executor.map(
      [&](const int& arg) -> KestrixResult<int> {
        // Needs no lock: without a pool the function runs on the thread that called `map`.
        seen.push_back(kx::current_thread_name());
        return arg + 1;
      },
      std::vector<int>{1, 2, 3});
  EXPECT_THAT(ok, IsOkAndEq(std::vector<int>{2, 3, 4}));
  EXPECT_EQ(seen, std::vector<std::string>(3, ""));  // the calling thread

  std::atomic<int> calls{0};
  EXPECT_THAT(executor.map(FailOnThree{&calls}, std::vector<int>{1, 3, 5, 7}),
              IsErrWithText("An invalid argument was passed: 'three'"));
  EXPECT_EQ(calls.load(), 2);  // 5 and 7 never ran
  // No arguments means success with an empty result, and the function is not called.
  EXPECT_THAT(executor.map(FailOnThree{&calls}, std::vector<int>{}), IsOkAndEq(std::vector<int>{}));
}

TEST(ExecutorTest, PoolGivesResultsByPositionOnItsNamedThreads) {
  auto executor = Executor::multi_thread(3, "kestrix-warm-");
  ASSERT_TRUE(executor.is_ok());
  EXPECT_FALSE(executor.value().is_single_thread());
  // Its count equals the number of pool threads; with fewer threads the waiting tasks would block
  // forever.
  std::latch all_running(3);
  kx::Mutex mutex;
  std::set<std::string> names;
  auto results = executor.value().map(
      [&](const int& arg) -> KestrixResult<int> {
        // A blocked task holds its thread, so arguments 0, 1 and 2 must land on three different
        // threads. This makes the set of names below certain.
        if (arg < 3) all_running.arrive_and_wait();  // the first three run at once
        // The set is shared by all three threads and is not safe for concurrent inserts.
        kx::MutexLock lock(mutex);
        names.insert(kx::current_thread_name());
        return arg * arg;
      },
      std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7});
  // Results follow the order of the arguments, whichever task finishes first.
  EXPECT_THAT(results, IsOkAndEq(std::vector<int>{0, 1, 4, 9, 16, 25, 36, 49}));
  EXPECT_EQ(names, (std::set<std::string>{"kestrix-warm-0", "kestrix-warm-1", "kestrix-warm-2"}));
}

TEST(ExecutorTest, PoolRunsEveryTaskAndReturnsTheFirstErrorReceived) {
  auto executor = Executor::multi_thread(2, "search-");
  ASSERT_TRUE(executor.is_ok());
  std::atomic<int> calls{0};
  // Just one argument fails, so the returned error does not depend on timing.
  EXPECT_THAT(executor.value().map(FailOnThree{&calls}, std::vector<int>{1, 3, 5, 7}),
              IsErrWithText("An invalid argument was passed: 'three'"));
  // Unlike the single-threaded run, an error does not stop the rest: all four calls are counted by
  // the time `map` returns.
  EXPECT_EQ(calls.load(), 4);
  // Two failures on one thread: the one that finished first is returned.
  auto one_thread = Executor::multi_thread(1, "search-");
  ASSERT_TRUE(one_thread.is_ok());
  // A single pool thread takes the tasks in order, so 4 fails before 2.
  auto first = one_thread.value().map(
      [](const int& arg) -> KestrixResult<int> {
        return kx::Err(KestrixError::InvalidArgument{std::to_string(arg)});
      },
      std::vector<int>{4, 2});
  EXPECT_THAT(first, IsErrWithText("An invalid argument was passed: '4'"));
}

}  // namespace
}  // namespace kestrix::core
