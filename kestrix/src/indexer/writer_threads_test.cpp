// labels: threaded
#include "kestrix/indexer/writer_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "kestrix/indexer/opstamp_counter.h"
#include "kx/testkit/matchers.h"
#include "kx/thread.h"

namespace kestrix::indexer {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

// Shares round down: 119,999,999 bytes over 8 threads is 14,999,999 each, one short of the
// minimum, so 7 threads get 17,142,857 each.
TEST(WriterThreadsTest, ThreadCountAndBudgetFollowProcessorsAndMemory) {
  struct Case {
    size_t processors;
    uint64_t budget;
    IndexingThreads expected;
  };
  const Case cases[] = {
      // The service's budget.
      {1, 50'000'000, {1, 50'000'000}},
      {2, 50'000'000, {2, 25'000'000}},
      {3, 50'000'000, {3, 16'666'666}},
      {4, 50'000'000, {3, 16'666'666}},
      {16, 50'000'000, {3, 16'666'666}},
      // At most eight threads, and never less than the minimum per thread.
      {16, 1'000'000'000, {8, 125'000'000}},
      {8, 120'000'000, {8, 15'000'000}},
      {8, 119'999'999, {7, 17'142'857}},
      // Too small for one thread: one thread, refused by the budget check.
      {4, 14'999'999, {1, 14'999'999}},
      {4, 0, {1, 0}},
      // No processor reported still gives one thread.
      {0, 50'000'000, {1, 50'000'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.processors << " processors, " << c.budget << " bytes");
    EXPECT_EQ(indexing_threads_for(c.processors, c.budget), c.expected);
  }
}

TEST(WriterThreadsTest, PerThreadBudgetBelowTheMinimumIsRefused) {
  EXPECT_THAT(check_per_thread_budget(15'000'000), IsOk());
  EXPECT_THAT(check_per_thread_budget(14'999'999),
              IsErrWithText("An invalid argument was passed: 'The memory arena in bytes per "
                            "thread needs to be at least 15000000.'"));
}

TEST(WriterThreadsTest, ProcessorsAreThoseOfTheAffinityMask) {
  auto processors = available_processors();
  ASSERT_THAT(processors, IsOk());
  EXPECT_GE(*processors, 1u);
  // hardware_concurrency may return 0 when it cannot tell, so the bound is raised to 1 to agree
  // with the check above.
  EXPECT_LE(*processors, std::max<size_t>(1, std::thread::hardware_concurrency()));
}

TEST(WriterThreadsTest, ThreadNamesCarryTheWorkerNumber) {
  EXPECT_EQ(indexing_thread_name(0), "thrd-kestrix-index0");
  EXPECT_EQ(indexing_thread_name(5), "thrd-kestrix-index5");
  EXPECT_EQ(indexing_thread_name(123), "thrd-kestrix-index123");
}

// The first stamp is the start value itself, 7, and the copy's 8 shows that both objects draw from
// one sequence.
TEST(OpstampCounterTest, StartsAtTheLastCommitAndCopiesShareIt) {
  OpstampCounter counter(7);
  const OpstampCounter copy = counter;
  EXPECT_EQ(counter.next_opstamp(), 7u);
  EXPECT_EQ(copy.next_opstamp(), 8u);
  EXPECT_EQ(counter.next_opstamp(), 9u);
}

// The merged stamps must be exactly 100 to 160,099, which rules out gaps as well as duplicates.
TEST(OpstampCounterTest, ThreadsNeverGetTheSameStamp) {
  constexpr int THREADS = 8;
  constexpr int PER_THREAD = 20'000;
  const OpstampCounter counter(100);
  // Sized before the threads start, so the outer vector never reallocates while each thread
  // appends to its own element.
  std::vector<std::vector<Opstamp>> taken(THREADS);
  {
    // A jthread joins in its destructor, so leaving this scope waits for the stampers before taken
    // is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.push_back(kx::spawn_named("stamper", [&, t] {
        for (int i = 0; i < PER_THREAD; ++i) taken[t].push_back(counter.next_opstamp());
      }));
    }
  }
  std::vector<Opstamp> all;
  for (const auto& stamps : taken) {
    // Order within a thread has to be checked here, since the sort below would hide a stamp that
    // went backwards.
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    all.insert(all.end(), stamps.begin(), stamps.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{THREADS} * PER_THREAD);
  // ASSERT stops at the first mismatch; one gap would otherwise report a failure for each later
  // stamp.
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 100 + i);
  EXPECT_EQ(counter.next_opstamp(), 100u + THREADS * PER_THREAD);
}

}  // namespace
}  // namespace kestrix::indexer
