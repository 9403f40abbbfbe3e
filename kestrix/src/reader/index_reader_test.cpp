// labels: threaded
#include "kestrix/reader/index_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/index/segment_testing.h"
#include "kestrix/reader/reader_testing.h"
#include "kx/log.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
#include "kx/thread.h"

namespace kestrix::reader {
namespace {

namespace fs = std::filesystem;
using directory::testutil::ManualPacer;
using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using testutil::numbered_docs;

// A test index in a temporary folder, and the same index opened over a
// directory whose watcher is paced by hand.
struct Fixture {
  Fixture() : test_index(TestIndex::create(dir.path(), testutil::reader_schema()).value()) {}

  index::Index paced_index() { return testutil::open_paced(dir.path(), pacer).value(); }
  void add_segment(uint64_t first, uint32_t n) {
    ASSERT_THAT(test_index.add_segment(numbered_docs(test_index.schema(), first, n)), IsOk());
  }
  // A reader whose watcher has made its first pass (and reload).
  IndexReader open_reader() {
    auto reader = paced_index().reader();
    EXPECT_THAT(reader, IsOk());
    EXPECT_TRUE(pacer->await_pauses(1));
    return std::move(reader).value();
  }

  kx::testkit::TempDir dir;
  TestIndex test_index;
  std::shared_ptr<ManualPacer> pacer = std::make_shared<ManualPacer>();
};

// The generation of the reader's current searcher.
uint64_t current_generation_id(const IndexReader& reader) {
  const core::Searcher searcher = reader.current_searcher();
  return searcher.generation().generation_id();
}

std::vector<uint32_t> max_docs(const core::Searcher& searcher) {
  std::vector<uint32_t> out;
  for (const index::SegmentReader& reader : searcher.segment_readers()) {
    out.push_back(reader.max_doc());
  }
  return out;
}

// create_searcher with the fields of a reader of our own.
struct Parts {
  explicit Parts(const index::Index& i) : index(i) {}
  KestrixResult<std::shared_ptr<const core::SearcherInner>> create() {
    return InnerIndexReader::create_searcher(index, STORE_CACHE_SIZE, warming, counter, inventory);
  }
  index::Index index;
  core::SearcherGenerationInventory inventory;
  WarmingState warming{1, {}, inventory};
  GenerationCounter counter{0};
};

TEST(IndexReaderTest, GenerationsOfAnEmptyIndexAndOfUnchangedMetaFiles) {
  Fixture f;
  Parts parts(f.test_index.index());
  auto first = parts.create();
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first.value()->generation()->generation_id(), 0u);
  EXPECT_TRUE(first.value()->segment_readers().empty());
  EXPECT_TRUE(first.value()->generation()->segments().empty());

  f.add_segment(0, 5);
  auto second = parts.create();
  auto third = parts.create();
  ASSERT_THAT(second, IsOk());
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(second.value()->generation()->generation_id(), 1u);
  EXPECT_EQ(third.value()->generation()->generation_id(), 2u);
  EXPECT_EQ(second.value()->generation()->segments(), third.value()->generation()->segments());
  EXPECT_EQ(parts.inventory.list().size(), 3u);
  first.value().reset();
  second.value().reset();
  ASSERT_EQ(parts.inventory.list().size(), 1u);
  EXPECT_EQ(parts.inventory.list()[0]->generation_id(), 2u);
}

TEST(IndexReaderTest, SearcherFollowsMetaFileOrderAndListsDeleteOpstamps) {
  Fixture f;
  f.add_segment(0, 7);
  f.add_segment(7, 3);
  f.add_segment(10, 4);
  const DocId deleted[] = {1, 2};
  ASSERT_THAT(f.test_index.delete_docs(1, deleted), IsOk());
  Parts parts(f.test_index.index());
  auto inner = parts.create();
  ASSERT_THAT(inner, IsOk());
  const core::Searcher searcher(inner.value());
  EXPECT_EQ(max_docs(searcher), (std::vector<uint32_t>{7, 3, 4}));
  EXPECT_EQ(inner.value()->store_readers().size(), 3u);
  for (size_t ord = 0; ord < 3; ++ord) {
    EXPECT_EQ(searcher.segment_reader(static_cast<uint32_t>(ord)).segment_id(),
              f.test_index.segment_metas()[ord].id());
  }
  const core::SearcherGeneration::SegmentMap expected = {
      {f.test_index.segment_metas()[0].id(), std::nullopt},
      {f.test_index.segment_metas()[1].id(), f.test_index.segment_metas()[1].delete_opstamp()},
      {f.test_index.segment_metas()[2].id(), std::nullopt}};
  EXPECT_TRUE(f.test_index.segment_metas()[1].delete_opstamp().has_value());
  EXPECT_EQ(searcher.generation().segments(), expected);

  // Statistics count deleted documents.
  EXPECT_THAT(searcher.total_num_docs(), kx::testkit::IsOkAndEq(uint64_t{14}));
  const schema::Field title = f.test_index.schema().get_field("title").value();
  EXPECT_THAT(searcher.doc_freq(schema::Term::from_field_text(title, "common")),
              kx::testkit::IsOkAndEq(uint64_t{14}));
  // "rare": 0, 3, 6 | 9 | 12
  EXPECT_THAT(searcher.doc_freq(schema::Term::from_field_text(title, "rare")),
              kx::testkit::IsOkAndEq(uint64_t{5}));
  EXPECT_THAT(searcher.doc_freq(schema::Term::from_field_text(title, "absent")),
              kx::testkit::IsOkAndEq(uint64_t{0}));
  EXPECT_THAT(searcher.total_num_tokens(title), kx::testkit::IsOkAndEq(uint64_t{14 * 2 + 5}));
}

TEST(IndexReaderTest, ReloadsThroughTheWatcherAndHeldSearchersKeepTheirSegments) {
  Fixture f;
  f.add_segment(0, 4);
  IndexReader reader = f.open_reader();
  const core::Searcher held = reader.current_searcher();
  EXPECT_EQ(held.generation().generation_id(), 1u);  // the watcher's first pass reloaded
  EXPECT_EQ(max_docs(held), (std::vector<uint32_t>{4}));

  f.add_segment(4, 2);
  EXPECT_EQ(max_docs(reader.current_searcher()), (std::vector<uint32_t>{4}));  // not seen yet
  ASSERT_TRUE(f.pacer->next_pass());
  const core::Searcher after = reader.current_searcher();
  EXPECT_EQ(after.generation().generation_id(), 2u);
  EXPECT_EQ(max_docs(after), (std::vector<uint32_t>{4, 2}));
  EXPECT_EQ(max_docs(held), (std::vector<uint32_t>{4}));
  EXPECT_EQ(reader.inner().inventory().list().size(), 2u);  // held, and after (current)

  f.add_segment(6, 1);
  ASSERT_THAT(reader.reload_searcher(), IsOk());
  EXPECT_EQ(current_generation_id(reader), 3u);
  EXPECT_EQ(max_docs(reader.current_searcher()), (std::vector<uint32_t>{4, 2, 1}));
}

TEST(IndexReaderTest, FailedReloadsKeepThePreviousSearcherAndTheCallbackLogs) {
  Fixture f;
  f.add_segment(0, 4);
  IndexReader reader = f.open_reader();
  const uint64_t before = current_generation_id(reader);

  // A new segment whose store file has gone: its segment reader fails.
  f.add_segment(4, 2);
  const fs::path store =
      f.dir.path() / f.test_index.segment_metas()[1].relative_path(index::SegmentComponent::Store);
  const fs::path aside = f.dir.path() / "aside";
  fs::rename(store, aside);
  auto failed = reader.reload_searcher();
  ASSERT_TRUE(failed.is_err());
  EXPECT_TRUE(failed.error().is<KestrixError::OpenReadError>()) << failed.error().debug();
  EXPECT_EQ(current_generation_id(reader), before);
  EXPECT_EQ(reader.inner().inventory().list().size(), 1u);  // no generation was tracked

  // The same failure through the watcher is logged.
  std::mutex mutex;
  std::vector<std::string> logged;
  kx::log::Sink previous =
      kx::log::set_sink([&](kx::log::Level level, std::string_view target, std::string_view text) {
        if (level != kx::log::Level::Error || target != "kestrix::reader") return;
        std::lock_guard lock(mutex);
        logged.emplace_back(text);
      });
  ASSERT_TRUE(f.pacer->next_pass());
  kx::log::set_sink(std::move(previous));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0],
              ::testing::StartsWith(
                  "Error while loading searcher after commit was detected. OpenReadError("));
  EXPECT_EQ(current_generation_id(reader), before);

  // A store that opens as a file but not as a store fails after the meta
  // lock: IoError, and the lock was released (the next reload gets it).
  fs::rename(aside, store);
  ASSERT_THAT(
      index::testutil::replace_component(f.test_index.segment(1), index::SegmentComponent::Store,
                                         std::vector<uint8_t>{1, 2, 3}),
      IsOk());
  auto broken_store = reader.reload_searcher();
  ASSERT_TRUE(broken_store.is_err());
  EXPECT_TRUE(broken_store.error().is<KestrixError::IoError>()) << broken_store.error().debug();
  EXPECT_EQ(reader.inner().inventory().list().size(), 1u);  // its generation was released
  EXPECT_EQ(max_docs(reader.current_searcher()), (std::vector<uint32_t>{4}));

  // Once the segment is whole again a reload replaces the searcher.
  f.add_segment(6, 3);
  ASSERT_THAT(
      index::testutil::replace_component(
          f.test_index.segment(1), index::SegmentComponent::Store,
          index::testutil::read_component(f.test_index.segment(2), index::SegmentComponent::Store)
              .value()),
      IsOk());
  // Segment 1 now holds a copy of segment 2's store (3 documents where 2 are
  // expected); the searcher does not check that, only that every file opens.
  ASSERT_THAT(reader.reload_searcher(), IsOk());
  EXPECT_EQ(max_docs(reader.current_searcher()), (std::vector<uint32_t>{4, 2, 3}));
  EXPECT_GT(current_generation_id(reader), before);
}

// Reload A reads "meta.json" first but finishes last: its searcher must not
// replace the one of reload B, built from the newer file.
TEST(IndexReaderTest, AnOlderReloadFinishingLastIsNotPublished) {
  Fixture f;
  f.add_segment(0, 4);
  IndexReader reader = f.open_reader();  // generation 1 is current
  std::mutex mutex;
  std::condition_variable changed;
  bool a_waits = false;
  bool b_done = false;
  detail::set_create_searcher_hook([&](uint64_t generation_id) {
    if (generation_id != 2) return;
    std::unique_lock lock(mutex);
    a_waits = true;
    changed.notify_all();
    changed.wait(lock, [&] { return b_done; });
  });
  std::jthread a =
      kx::spawn_named("reload-a", [&] { EXPECT_THAT(reader.reload_searcher(), IsOk()); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, ManualPacer::TIMEOUT, [&] { return a_waits; }));
  }
  f.add_segment(4, 2);
  ASSERT_THAT(reader.reload_searcher(), IsOk());  // B: generation 3
  EXPECT_EQ(current_generation_id(reader), 3u);
  {
    std::lock_guard lock(mutex);
    b_done = true;
    changed.notify_all();
  }
  a.join();
  detail::set_create_searcher_hook({});
  const core::Searcher current = reader.current_searcher();
  EXPECT_EQ(current.generation().generation_id(), 3u);
  EXPECT_EQ(max_docs(current), (std::vector<uint32_t>{4, 2}));
  EXPECT_EQ(reader.inner().inventory().list().size(), 1u);  // A's searcher was dropped
}

// The last copy of a reader going away waits for a reload that the watch is
// running, and once it is gone no callback thread holds the index: nothing
// would join that thread before the process's exit tears down what it uses.
TEST(IndexReaderTest, DroppingTheLastReaderWaitsForTheWatchsReload) {
  Fixture f;
  f.add_segment(0, 2);
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool dropping = false;
  bool released = false;
  bool reload_done = false;
  detail::set_create_searcher_hook([&](uint64_t generation_id) {
    if (generation_id != 1) return;  // the watch's first pass
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    reload_done = true;
  });
  auto opened = f.paced_index().reader();
  ASSERT_THAT(opened, IsOk());
  std::optional<IndexReader> reader(std::move(opened).value());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, ManualPacer::TIMEOUT, [&] { return entered; }));
  }
  bool done_when_dropped = false;
  std::jthread dropper = kx::spawn_named("drop-reader", [&] {
    {
      std::lock_guard lock(mutex);
      dropping = true;
      changed.notify_all();
    }
    reader.reset();
    std::lock_guard lock(mutex);
    done_when_dropped = reload_done;
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return dropping; });
    released = true;
    changed.notify_all();
  }
  dropper.join();
  detail::set_create_searcher_hook({});
  EXPECT_TRUE(done_when_dropped);
}

// Once the watch's reloads are stopped, through any copy, a changed
// "meta.json" is no longer read by the watch; an explicit reload still is.
TEST(IndexReaderTest, StopWatchingEndsTheWatchsReloadsForEveryCopy) {
  Fixture f;
  f.add_segment(0, 4);
  IndexReader reader = f.open_reader();
  const IndexReader copy = reader;
  copy.stop_watching();

  f.add_segment(4, 2);
  ASSERT_TRUE(f.pacer->next_pass());
  EXPECT_EQ(max_docs(reader.current_searcher()), (std::vector<uint32_t>{4}));
  EXPECT_EQ(current_generation_id(reader), 1u);
  ASSERT_THAT(reader.reload_searcher(), IsOk());
  EXPECT_EQ(max_docs(copy.current_searcher()), (std::vector<uint32_t>{4, 2}));
}

// Threads take searchers while others reload and segments are added: no
// thread ever sees the segment count go down, and once everything is let go
// every generation has left the inventory (each searcher freed once; the
// sanitizers see a double free or a leak).
TEST(IndexReaderTest, SearchersTakenDuringReloadsOnlyMoveForward) {
  Fixture f;
  f.add_segment(0, 1);
  std::optional<IndexReader> reader = f.open_reader();
  const core::SearcherGenerationInventory inventory = reader->inner().inventory();
  constexpr int READERS = 4;
  constexpr int RELOADERS = 2;
  constexpr int SEGMENTS = 12;
  std::atomic<bool> done{false};
  std::atomic<int> went_back{0};
  std::atomic<uint64_t> taken{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < READERS; ++t) {
    threads.push_back(kx::spawn_named("taker", [&] {
      size_t last = 0;
      std::vector<core::Searcher> kept;
      while (!done.load()) {
        core::Searcher s = reader->current_searcher();
        const size_t n = s.segment_readers().size();
        if (n < last) went_back.fetch_add(1);
        last = n;
        taken.fetch_add(1);
        if (kept.size() < 8)
          kept.push_back(std::move(s));
        else
          kept.clear();
      }
    }));
  }
  for (int t = 0; t < RELOADERS; ++t) {
    threads.push_back(kx::spawn_named("reloader", [&] {
      while (!done.load()) EXPECT_THAT(reader->reload_searcher(), IsOk());
    }));
  }
  for (int i = 1; i <= SEGMENTS; ++i) f.add_segment(static_cast<uint64_t>(i), 1);
  ASSERT_THAT(reader->reload_searcher(), IsOk());
  done = true;
  threads.clear();
  EXPECT_EQ(went_back.load(), 0);
  EXPECT_GT(taken.load(), 0u);
  EXPECT_EQ(max_docs(reader->current_searcher()).size(), size_t{SEGMENTS + 1});
  reader.reset();
  EXPECT_TRUE(inventory.list().empty());
}

TEST(IndexReaderTest, AReaderWithoutWarmersStartsNoWarmingThread) {
  Fixture f;
  f.add_segment(0, 3);
  IndexReader reader = f.open_reader();
  for (int i = 0; i < 5; ++i) {
    f.add_segment(3 + static_cast<uint64_t>(i), 1);
    ASSERT_THAT(reader.reload_searcher(), IsOk());
    ASSERT_TRUE(f.pacer->next_pass());
  }
  // (Not checked through /proc: a joined thread leaves it only some time
  // after the join returns.)
  EXPECT_FALSE(reader.inner().warming_state().has_gc_thread());
}

}  // namespace
}  // namespace kestrix::reader
