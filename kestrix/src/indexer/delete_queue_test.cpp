// labels: threaded
#include "kestrix/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "kestrix/indexer/opstamp_counter.h"
#include "kx/thread.h"

namespace kestrix::indexer {
namespace {

// The queue never looks at an operation's target. Tests give each target an
// owner of its own (an aliasing pointer to nothing), whose life shows when
// the queue lets go of the operation.
DeleteOperation op(Opstamp opstamp, const std::shared_ptr<int>& owner = nullptr) {
  return DeleteOperation{opstamp, std::shared_ptr<const query::Weight>(owner, nullptr)};
}

// The opstamps the cursor passes until the end of the log.
std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> seen;
  while (const DeleteOperation* operation = cursor.current()) {
    seen.push_back(operation->opstamp);
    cursor.step();
  }
  return seen;
}

using Stamps = std::vector<Opstamp>;

TEST(DeleteQueueTest, AnEmptyQueueHasNothingUnderItsCursors) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  EXPECT_FALSE(cursor.load_block_if_required());
  EXPECT_EQ(cursor.current(), nullptr);
  cursor.step();  // at the end: stays
  cursor.skip_below(100);
  queue.append(op(1));
  EXPECT_EQ(drain(cursor), Stamps{1});
}

TEST(DeleteQueueTest, PendingOperationsAreSeenByCursorsMadeLater) {
  DeleteQueue queue;
  queue.append(op(1));  // no cursor exists yet
  queue.append(op(2));
  DeleteCursor late = queue.cursor();
  EXPECT_EQ(drain(late), (Stamps{1, 2}));
  // The look sealed both: a cursor made now starts after them.
  DeleteCursor later = queue.cursor();
  EXPECT_EQ(drain(later), Stamps{});
  queue.append(op(3));
  EXPECT_EQ(drain(late), Stamps{3});
  EXPECT_EQ(drain(later), Stamps{3});
}

TEST(DeleteQueueTest, CursorsAtTheEndShareTheBlockTheFirstOneSeals) {
  DeleteQueue queue;
  DeleteCursor first = queue.cursor();
  DeleteCursor second = queue.cursor();
  queue.append(op(5));
  queue.append(op(6));
  const DeleteOperation* sealed = first.current();
  ASSERT_NE(sealed, nullptr);
  // Appended after the seal: waits for the next block.
  queue.append(op(7));
  const DeleteOperation* found = second.current();
  EXPECT_EQ(found, sealed);  // the same operation of the same block
  second.step();
  EXPECT_EQ(second.current(), sealed + 1);
  EXPECT_EQ(drain(first), (Stamps{5, 6, 7}));
  EXPECT_EQ(drain(second), (Stamps{6, 7}));
}

TEST(DeleteQueueTest, CopiesMoveIndependently) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  for (Opstamp s : {1, 2, 3}) queue.append(op(s));
  cursor.step();
  DeleteCursor copy = cursor;
  EXPECT_EQ(drain(copy), (Stamps{2, 3}));
  EXPECT_EQ(cursor.current()->opstamp, 2u);
  queue.append(op(4));
  EXPECT_EQ(drain(cursor), (Stamps{2, 3, 4}));
  EXPECT_EQ(drain(copy), Stamps{4});
}

TEST(DeleteQueueTest, SkipBelowStopsOnTheFirstOperationNotBelowTheTarget) {
  struct Case {
    Opstamp target;
    Stamps left;
  };
  const Case cases[] = {{0, {3, 5, 8}}, {3, {3, 5, 8}}, {4, {5, 8}}, {5, {5, 8}},
                        {6, {8}},       {8, {8}},       {9, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    for (Opstamp s : {3, 5, 8}) queue.append(op(s));
    cursor.skip_below(c.target);
    EXPECT_EQ(drain(cursor), c.left);
  }
}

TEST(DeleteQueueTest, SkipBelowCrossesBlocks) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  DeleteCursor sealer = queue.cursor();
  queue.append(op(1));
  queue.append(op(2));
  drain(sealer);  // seals [1, 2]
  queue.append(op(3));
  drain(sealer);  // seals [3]
  queue.append(op(4));
  cursor.skip_below(4);
  EXPECT_EQ(drain(cursor), Stamps{4});
}

TEST(DeleteQueueTest, OperationsAreFreedOnceNoCursorCanReachThem) {
  DeleteQueue queue;
  auto owner = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = owner;
  DeleteCursor behind = queue.cursor();
  DeleteCursor ahead = queue.cursor();
  queue.append(op(1, owner));
  owner.reset();
  drain(ahead);
  EXPECT_FALSE(watch.expired());  // `behind` still stands before it
  behind.skip_below(2);
  EXPECT_FALSE(watch.expired());  // both stand at the end of its block
  queue.append(op(2));
  drain(ahead);
  drain(behind);
  EXPECT_TRUE(watch.expired());  // both moved to the next block
}

TEST(DeleteQueueTest, PendingOperationsGoWithTheQueue) {
  auto owner = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = owner;
  {
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    queue.append(op(1, owner));
    owner.reset();
  }
  EXPECT_TRUE(watch.expired());
}

// A cursor left at the start of a long chain keeps every block alive; its
// release frees them one after the other, not by recursion.
TEST(DeleteQueueTest, ReleasingALongChainDoesNotRecurse) {
  DeleteQueue queue;
  auto owner = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = owner;
  std::optional<DeleteCursor> first = queue.cursor();
  DeleteCursor walker = queue.cursor();
  queue.append(op(0, owner));
  owner.reset();
  constexpr Opstamp BLOCKS = 300'000;
  for (Opstamp s = 0; s < BLOCKS; ++s) {
    if (s > 0) queue.append(op(s));
    ASSERT_NE(walker.current(), nullptr);  // seals a block of one
    walker.step();
  }
  EXPECT_FALSE(watch.expired());
  first.reset();
  EXPECT_TRUE(watch.expired());
  queue.append(op(BLOCKS));
  EXPECT_EQ(drain(walker), Stamps{BLOCKS});
}

// Writers append stamped operations while readers, each with a cursor made
// before the first append, follow the log, some through copies made on the
// way. Every reader sees every operation exactly once, all in one order, in
// which each writer's operations keep the order it appended them in.
TEST(DeleteQueueTest, ConcurrentAppendsAndCursorsSeeOneLog) {
  constexpr int WRITERS = 4;
  constexpr int READERS = 4;
  constexpr Opstamp PER_WRITER = 5'000;
  constexpr size_t TOTAL = WRITERS * PER_WRITER;
  DeleteQueue queue;
  OpstampCounter counter(0);
  std::vector<DeleteCursor> cursors;
  for (int r = 0; r < READERS; ++r) cursors.push_back(queue.cursor());

  std::vector<std::vector<Opstamp>> appended(WRITERS);
  std::vector<std::vector<Opstamp>> seen(READERS);
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < WRITERS; ++w) {
      threads.push_back(kx::spawn_named("delete-writer", [&, w] {
        for (Opstamp i = 0; i < PER_WRITER; ++i) {
          // The stamp carries the writer in its low bits.
          const Opstamp stamp = counter.next_opstamp() * WRITERS + w;
          appended[w].push_back(stamp);
          queue.append(op(stamp));
        }
      }));
    }
    for (int r = 0; r < READERS; ++r) {
      threads.push_back(kx::spawn_named("delete-reader", [&, r] {
        DeleteCursor cursor = cursors[r];
        std::vector<Opstamp>& out = seen[r];
        while (out.size() < TOTAL) {
          const DeleteOperation* operation = cursor.current();
          if (operation == nullptr) {
            std::this_thread::yield();  // the writers are not done yet
            continue;
          }
          out.push_back(operation->opstamp);
          cursor.step();
          if (out.size() % 997 == 0) {
            // A copy continues, the original is dropped.
            DeleteCursor copy = cursor;
            cursor = copy;
          }
        }
        EXPECT_EQ(cursor.current(), nullptr);
      }));
    }
  }
  for (int r = 0; r < READERS; ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(seen[r].size(), TOTAL);
    EXPECT_EQ(seen[r], seen[0]);
  }
  std::vector<std::vector<Opstamp>> by_writer(WRITERS);
  for (Opstamp stamp : seen[0]) by_writer[stamp % WRITERS].push_back(stamp);
  for (int w = 0; w < WRITERS; ++w) EXPECT_EQ(by_writer[w], appended[w]);
}

// Threads that open cursors and skip while another appends: each thread's
// view is the tail of the single log from where its cursor started.
TEST(DeleteQueueTest, CursorsOpenedWhileAppendingSeeASuffixOfTheLog) {
  constexpr Opstamp TOTAL = 20'000;
  DeleteQueue queue;
  DeleteCursor reference = queue.cursor();
  std::atomic<bool> done = false;
  std::vector<std::vector<Opstamp>> views(3);
  {
    std::vector<std::jthread> threads;
    threads.push_back(kx::spawn_named("delete-writer", [&] {
      for (Opstamp s = 0; s < TOTAL; ++s) queue.append(op(s));
      done.store(true, std::memory_order_release);
    }));
    for (size_t v = 0; v < views.size(); ++v) {
      threads.push_back(kx::spawn_named("delete-reader", [&, v] {
        DeleteCursor cursor = queue.cursor();
        cursor.skip_below(TOTAL / 4 * v);
        while (true) {
          // Read the flag before looking, so a false look after it is final.
          const bool finished = done.load(std::memory_order_acquire);
          const DeleteOperation* operation = cursor.current();
          if (operation == nullptr) {
            if (finished) break;
            std::this_thread::yield();
            continue;
          }
          views[v].push_back(operation->opstamp);
          cursor.step();
        }
      }));
    }
  }
  const std::vector<Opstamp> log = drain(reference);
  ASSERT_EQ(log.size(), TOTAL);
  for (Opstamp s = 0; s < TOTAL; ++s) ASSERT_EQ(log[s], s);
  for (size_t v = 0; v < views.size(); ++v) {
    SCOPED_TRACE(v);
    // Empty when the others had sealed the whole log before this cursor
    // was opened; otherwise every operation from its first one on.
    for (size_t i = 1; i < views[v].size(); ++i) ASSERT_EQ(views[v][i], views[v][0] + i);
    if (!views[v].empty()) {
      EXPECT_EQ(views[v].back(), TOTAL - 1);
    }
  }
}

}  // namespace
}  // namespace kestrix::indexer
