// labels: threaded
#include "kx/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "kx/thread.h"

namespace kx {
namespace {

struct Counter {
  Mutex mutex;
  std::condition_variable changed;
  int value KX_GUARDED_BY(mutex) = 0;
};

// Four threads add 2000 each, so a lost update would leave the total below 8000, and the waiting
// loop would never end.
TEST(MutexTest, LocksExcludeEachOtherAndWaitsSeeTheChange) {
  Counter counter;
  constexpr int PER_THREAD = 2000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.push_back(spawn_named("mutex-test-" + std::to_string(t), [&] {
        for (int i = 0; i < PER_THREAD; ++i) {
          MutexLock lock(counter.mutex);
          ++counter.value;
          // Notifies on each step; the waiter checks the total again after every wake, so early
          // wakes do no harm.
          counter.changed.notify_all();
        }
      }));
    }
    // Declared after the threads, so it is released before they are joined. In the other order,
    // the join could wait for a thread that still needs this mutex.
    MutexLock lock(counter.mutex);
    while (counter.value < 4 * PER_THREAD) lock.wait(counter.changed);
  }
  MutexLock lock(counter.mutex);
  EXPECT_EQ(counter.value, 4 * PER_THREAD);
  // Given up and taken again inside one scope.
  lock.unlock();
  if (counter.mutex.try_lock()) {
    // Must be given back here, or the lock.lock() below would block on its own thread.
    counter.mutex.unlock();
  } else {
    ADD_FAILURE() << "the mutex stayed held after unlock";
  }
  lock.lock();
  // A wait with no time left times out, whatever wakes it.
  EXPECT_EQ(lock.wait_for(counter.changed, std::chrono::milliseconds(0)), std::cv_status::timeout);
}

struct Table {
  SharedMutex mutex;
  std::vector<int> rows KX_GUARDED_BY(mutex);
};

TEST(SharedMutexTest, WritersExcludeReadersAndEachOther) {
  Table table;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while the thread runs.
      threads.push_back(spawn_named("writer-" + std::to_string(t), [&, t] {
        for (int i = 0; i < 500; ++i) {
          WriterLock lock(table.mutex);
          table.rows.push_back(t);
        }
      }));
      threads.push_back(spawn_named("reader-" + std::to_string(t), [&] {
        for (int i = 0; i < 500; ++i) {
          ReaderLock lock(table.mutex);
          // Two writers add 500 rows each, so no reader may see more than 1000.
          EXPECT_LE(table.rows.size(), 1000u);
        }
      }));
    }
  }
  // Both writers were joined at the end of the block above, so the count is final.
  ReaderLock lock(table.mutex);
  EXPECT_EQ(table.rows.size(), 1000u);
}

}  // namespace
}  // namespace kx
