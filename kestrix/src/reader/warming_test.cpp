// labels: threaded
#include "kestrix/reader/warming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kestrix/index/segment_testing.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix/reader/reader_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
#include "kx/thread.h"

namespace kestrix::reader {
namespace warming_test {
namespace {

using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

constexpr auto TIMEOUT = std::chrono::seconds(20);  // only ever reached when a test fails

// What the warmers of one test saw, in order.
struct Journal {
  std::mutex mutex;  // guards the fields below
  // Notified by release_generations only; a test cannot wait on it for a warming.
  std::condition_variable changed;
  std::vector<std::string> warmed;              // "<warmer>:<generation id>"
  std::set<std::string> warming_threads;        // thread names seen by warm_searcher
  std::vector<std::vector<uint64_t>> released;  // live ids of each release_generations
};

// Keeps a reference to the journal, which must outlive the warmer and the GC thread that may call
// it. The tests therefore declare the journal before the fixture.
class RecordingWarmer final : public Warmer {
 public:
  RecordingWarmer(std::string name, Journal& journal, bool fails = false,
                  std::latch* together = nullptr)
      : name_(std::move(name)), journal_(journal), fails_(fails), together_(together) {}

  KestrixResult<void> warm_searcher(const core::Searcher& searcher) override {
    // Waits before taking the journal's mutex: a warmer waiting while it held the mutex would be
    // safe only until the other one needed it to record its call.
    if (together_ != nullptr) together_->arrive_and_wait();
    {
      std::lock_guard lock(journal_.mutex);
      journal_.warmed.push_back(name_ + ":" +
                                std::to_string(searcher.generation().generation_id()));
      journal_.warming_threads.insert(kx::current_thread_name());
    }
    // The call is recorded before the failure is returned, so a failing warmer still shows up in
    // warmed.
    if (fails_) return kx::Err(KestrixError::InternalError{name_ + " failed"});
    return {};
  }
  void release_generations(std::span<const core::TrackedGeneration> live) override {
    std::vector<uint64_t> ids;
    for (const core::TrackedGeneration& generation : live)
      ids.push_back(generation->generation_id());
    std::lock_guard lock(journal_.mutex);
    journal_.released.push_back(std::move(ids));
    journal_.changed.notify_all();
  }

 private:
  std::string name_;
  Journal& journal_;
  bool fails_;
  std::latch* together_;
};

// An index with one segment, and create_searcher over a warming state with
// the given warmers.
struct Fixture {
  explicit Fixture(std::vector<std::shared_ptr<Warmer>> strong, size_t threads = 1)
      : test_index(TestIndex::create(dir.path(), testutil::reader_schema()).value()),
        warmers(std::move(strong)),
        warming(threads, weak(warmers), inventory) {
    EXPECT_THAT(test_index.add_segment(testutil::numbered_docs(test_index.schema(), 0, 3)), IsOk());
  }
  // The warming state gets only weak references, so resetting an entry of warmers is enough to
  // make that warmer expire.
  static std::vector<std::weak_ptr<Warmer>> weak(const std::vector<std::shared_ptr<Warmer>>& all) {
    return std::vector<std::weak_ptr<Warmer>>(all.begin(), all.end());
  }
  // The counter starts at 0, so the first call makes generation 0 and the second generation 1, the
  // ids that the tests expect.
  KestrixResult<std::shared_ptr<const core::SearcherInner>> create() {
    return InnerIndexReader::create_searcher(test_index.index(), STORE_CACHE_SIZE, warming, counter,
                                             inventory);
  }

  // The order of these members matters: test_index is created in dir, and warming is built from
  // warmers and inventory.
  kx::testkit::TempDir dir;
  TestIndex test_index;
  core::SearcherGenerationInventory inventory;
  std::vector<std::shared_ptr<Warmer>> warmers;
  GenerationCounter counter{0};
  // Declared last, so destroyed first: its destructor joins the GC thread while the warmers and
  // the inventory still exist.
  WarmingState warming;
};

TEST(WarmingTest, WarmersRunInOrderOnTheCreatingThreadAndDroppedOnesArePruned) {
  Journal journal;
  Fixture f({std::make_shared<RecordingWarmer>("a", journal),
             std::make_shared<RecordingWarmer>("b", journal),
             std::make_shared<RecordingWarmer>("c", journal)});
  EXPECT_FALSE(f.warming.has_gc_thread());
  auto first = f.create();
  ASSERT_THAT(first, IsOk());
  // The strong references that the first warming took ended with it, so this reset destroys b and
  // the next warming prunes its entry.
  f.warmers[1].reset();  // b's owner lets go
  auto second = f.create();
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(journal.warmed, (std::vector<std::string>{"a:0", "b:0", "c:0", "a:1", "c:1"}));
  EXPECT_EQ(journal.warming_threads, std::set<std::string>{""});  // the test's own thread
  EXPECT_TRUE(f.warming.has_gc_thread());  // started by the first warming, once
}

// With one warming thread the warmers run in order, so a's error ends the warming before b is
// called, and create_searcher passes the error on.
TEST(WarmingTest, AFailingWarmerStopsTheOthersAndNothingIsReturned) {
  Journal journal;
  Fixture f({std::make_shared<RecordingWarmer>("a", journal, /*fails=*/true),
             std::make_shared<RecordingWarmer>("b", journal)});
  EXPECT_THAT(f.create(), IsErrWithText("Internal error: 'a failed'"));
  EXPECT_EQ(journal.warmed, std::vector<std::string>{"a:0"});
  EXPECT_TRUE(f.inventory.list().empty());  // the new searcher was dropped
}

TEST(WarmingTest, SeveralWarmingThreadsRunTheWarmersTogetherOnAPool) {
  Journal journal;
  // Each warmer blocks until both have arrived, so running them in turn on one thread would hang.
  // It also makes sure that both pool threads are used, since neither can take the second warmer
  // while it waits in the first.
  std::latch together(2);
  Fixture f({std::make_shared<RecordingWarmer>("a", journal, false, &together),
             std::make_shared<RecordingWarmer>("b", journal, false, &together)},
            /*threads=*/4);
  ASSERT_THAT(f.create(), IsOk());
  // Two warmers: a pool of two threads, each running one of them.
  EXPECT_EQ(journal.warming_threads, (std::set<std::string>{"kestrix-warm-0", "kestrix-warm-1"}));
}

// The GC thread is running here too and may make the deciding pass before the explicit call does.
// The result is the same: whichever pass first finds generation 0 gone records {1}, and later ones
// find nothing new.
TEST(WarmingTest, GcPassReleasesGenerationsOnlyOnceOneIsGone) {
  Journal journal;
  Fixture f({std::make_shared<RecordingWarmer>("a", journal)});
  auto s0 = f.create();
  auto s1 = f.create();
  ASSERT_THAT(s0, IsOk());
  ASSERT_THAT(s1, IsOk());
  f.warming.gc_maybe();
  {
    // Needed although the test calls gc_maybe itself, because the GC thread can write to the
    // journal as well.
    std::lock_guard lock(journal.mutex);
    EXPECT_TRUE(journal.released.empty());  // both generations alive
  }
  s0.value().reset();
  f.warming.gc_maybe();
  f.warming.gc_maybe();  // nothing new is dead: no second call
  std::lock_guard lock(journal.mutex);
  EXPECT_EQ(journal.released, std::vector<std::vector<uint64_t>>{{1}});
}

// Nothing here calls gc_maybe, so the release can only come from the GC thread, whose first pass
// is due about a second after the first warming.
TEST(WarmingTest, TheGcThreadReleasesDeadGenerationsAndEndsWithItsState) {
  Journal journal;
  {
    Fixture f({std::make_shared<RecordingWarmer>("a", journal)});
    auto s0 = f.create();
    auto s1 = f.create();
    ASSERT_THAT(s1, IsOk());
    s0.value().reset();
    // Declared after the fixture, so the mutex is free again before the fixture's destructor joins
    // the GC thread, which may need it to record a release.
    std::unique_lock lock(journal.mutex);
    // The predicate is tested before waiting, so a release recorded before this line is not
    // missed.
    ASSERT_TRUE(journal.changed.wait_for(lock, TIMEOUT, [&] { return !journal.released.empty(); }));
    EXPECT_EQ(journal.released[0], std::vector<uint64_t>{1});
  }
}

}  // namespace
}  // namespace warming_test
}  // namespace kestrix::reader
