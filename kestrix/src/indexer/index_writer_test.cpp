// labels: threaded
#include "kestrix/indexer/index_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/core/searcher.h"
#include "kestrix/directory/directory.h"
#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/index/index.h"
#include "kestrix/index/index_testing.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/indexer/merge_policy.h"
#include "kestrix/indexer/writer_threads.h"
#include "kestrix/query/term_query.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/store/reader.h"
#include "kx/log.h"
#include "kx/mutex.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
#include "kx/thread.h"

namespace kestrix::indexer {
namespace {

// Counts the merges that end with a merged segment (count()), and those
// started and those cancelled on the way, from the segment updater's log,
// while it lives; the warning filter and the previous sink come back when it
// goes, whichever way the test ends.
class EndedMerges {
 public:
  EndedMerges() {
    kx::log::set_filter([](kx::log::Level level, std::string_view target) {
      return level <= kx::log::Level::Warn || target == "kestrix::indexer::segment_updater";
    });
    previous_ =
        kx::log::set_sink([this](kx::log::Level, std::string_view, std::string_view message) {
          if (message.starts_with("End merge Some(")) ++count_;
          if (message.starts_with("Starting merge ")) ++started_;
          if (message.starts_with("Merge of ") && message.find(" was cancelled") != message.npos) {
            ++cancelled_;
          }
        });
  }
  EndedMerges(const EndedMerges&) = delete;
  EndedMerges& operator=(const EndedMerges&) = delete;
  ~EndedMerges() {
    kx::log::set_sink(previous_);
    kx::log::set_filter(
        [](kx::log::Level level, std::string_view) { return level <= kx::log::Level::Warn; });
  }
  size_t count() const { return count_.load(); }
  size_t started() const { return started_.load(); }
  size_t cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<size_t> count_ = 0;
  std::atomic<size_t> started_ = 0;
  std::atomic<size_t> cancelled_ = 0;
  kx::log::Sink previous_;
};

namespace fs = std::filesystem;
using directory::testutil::Fault;
using directory::testutil::FaultOp;
using directory::testutil::FaultyDirectory;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using kx::testkit::TempDir;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

using Ids = std::multiset<uint64_t>;

std::string in_thread(std::string_view text) {
  return "An error occurred in a thread: '" + std::string(text) + "'";
}

// "id": indexed, stored and fast; "body": indexed text, stored; "note":
// stored text that is not indexed.
schema::Schema writer_schema() {
  schema::SchemaBuilder builder;
  EXPECT_TRUE(builder.add_u64_field("id", {.indexed = true, .fast = true, .stored = true}).is_ok());
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing();
  body.stored = true;
  EXPECT_TRUE(builder.add_text_field("body", body).is_ok());
  schema::TextOptions note;
  note.stored = true;
  EXPECT_TRUE(builder.add_text_field("note", note).is_ok());
  return std::move(builder).build();
}

KestrixResult<index::Index> open_index(std::unique_ptr<directory::Directory> dir) {
  KX_TRY(directory::ManagedDirectory managed, directory::ManagedDirectory::wrap(std::move(dir)));
  index::SegmentMetaInventory inventory;
  KX_TRY(index::IndexMeta metas, index::load_metas(managed, inventory));
  return index::Index::open_from_metas(std::move(managed), metas, std::move(inventory));
}

// The ids of the alive documents of the last commit, read from the stores.
KestrixResult<Ids> committed_ids(const index::Index& index) {
  KX_TRY(const schema::Field id_field, index.schema().get_field("id"));
  KX_TRY(std::vector<index::SegmentMeta> metas, index.searchable_segment_metas());
  Ids ids;
  for (const index::SegmentMeta& meta : metas) {
    KX_TRY(index::SegmentReader reader, index::SegmentReader::open(index.segment(meta)));
    KX_TRY(store::StoreReader store, reader.store_reader(0));
    for (DocId doc = 0; doc < reader.max_doc(); ++doc) {
      if (reader.is_deleted(doc)) continue;
      KX_TRY(kestrix_common::SharedBytes bytes, store.document_bytes(doc));
      KX_TRY(CompactDoc stored,
             schema::document::read_stored_document(bytes.as_span(), store.version()));
      for (const auto& [field, value] : stored.entries()) {
        if (field != id_field) continue;
        ids.insert(value.as_value().as_leaf()->u64());
      }
    }
  }
  return ids;
}

// The ids of the alive documents a searcher sees, read from the stores.
KestrixResult<Ids> searcher_ids(const core::Searcher& searcher) {
  KX_TRY(const schema::Field id_field, searcher.schema().get_field("id"));
  Ids ids;
  const std::vector<index::SegmentReader>& readers = searcher.segment_readers();
  for (uint32_t ord = 0; ord < readers.size(); ++ord) {
    for (DocId doc = 0; doc < readers[ord].max_doc(); ++doc) {
      if (readers[ord].is_deleted(doc)) continue;
      KX_TRY(CompactDoc stored, searcher.doc(DocAddress{ord, doc}));
      for (const auto& [field, value] : stored.entries()) {
        if (field == id_field) ids.insert(value.as_value().as_leaf()->u64());
      }
    }
  }
  return ids;
}

Opstamp committed_opstamp(const index::Index& index) {
  KestrixResult<index::IndexMeta> meta = index.load_metas();
  EXPECT_THAT(meta, IsOk());
  return meta.is_ok() ? meta.value().opstamp : 0;
}

IndexWriterOptions options(size_t threads, uint64_t budget = 20'000'000) {
  IndexWriterOptions out;
  out.num_threads = threads;
  out.per_thread_budget = budget;
  return out;
}

// Below the flush margin: every batch makes a segment of its own.
constexpr uint64_t ONE_DOC_SEGMENTS = 500'000;

class IndexWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = index::IndexBuilder().with_schema(writer_schema()).create_index(tmp_.path());
    ASSERT_THAT(created, IsOk());
    index_.emplace(std::move(created).value());
    id_ = index_->schema().get_field("id").value();
  }

  CompactDoc doc(uint64_t id, std::string body = "some words") const {
    auto made = index::testutil::make_doc(
        index_->schema(), {{"id", OwnedValue::u64(id)}, {"body", OwnedValue::str(body)}});
    EXPECT_THAT(made, IsOk());
    return std::move(made).value();
  }
  schema::Term id_term(uint64_t id) const { return schema::Term::from_field_u64(id_, id); }

  IndexWriter writer(IndexWriterOptions opts) const {
    auto created = IndexWriter::create_with_options(*index_, std::move(opts));
    EXPECT_THAT(created, IsOk());
    return std::move(created).value();
  }

  Ids reopened_ids() const {
    auto reopened = index::Index::open_existing(tmp_.path());
    EXPECT_THAT(reopened, IsOk());
    auto ids = committed_ids(reopened.value());
    EXPECT_THAT(ids, IsOk());
    return ids.is_ok() ? ids.value() : Ids{};
  }

  TempDir tmp_;
  std::optional<index::Index> index_;
  schema::Field id_ = schema::Field(0);
};

TEST_F(IndexWriterTest, SecondWriterFailsOnTheLockUntilTheFirstIsDropped) {
  const std::string lock_text = "Failed to acquire Lockfile: LockBusy. Some(" +
                                kx::debug(std::string(LOCK_FAILURE_TEXT)) + ")";
  {
    IndexWriter first = writer(options(1));
    EXPECT_THAT(IndexWriter::create_with_options(*index_, options(1)), IsErrWithText(lock_text));
    // The lock is taken before the budget is checked.
    EXPECT_THAT(IndexWriter::create(*index_, 10'000'000), IsErrWithText(lock_text));
  }
  EXPECT_THAT(IndexWriter::create(*index_, 10'000'000),
              IsErrWithText("An invalid argument was passed: 'The memory arena in bytes per "
                            "thread needs to be at least 15000000.'"));
  auto second = IndexWriter::create(*index_, 50'000'000);
  ASSERT_THAT(second, IsOk());
  const size_t processors = available_processors().value();
  EXPECT_EQ(second.value().num_threads(), indexing_threads_for(processors, 50'000'000).num_threads);
}

TEST_F(IndexWriterTest, OpstampsOfAdditionsCommitsAndHandOvers) {
  {
    IndexWriter w = writer(options(1, ONE_DOC_SEGMENTS));
    EXPECT_THAT(w.add_document(doc(1)), IsOkAndEq(Opstamp{0}));
    EXPECT_THAT(w.add_document(doc(2)), IsOkAndEq(Opstamp{1}));
    // Each of the two one-document segments handed over takes a stamp when
    // merges are planned: 2 and 3; the commit takes 4.
    EXPECT_THAT(w.commit(), IsOkAndEq(Opstamp{4}));
    // The commit task took 5 when it planned merges.
    EXPECT_THAT(w.commit(), IsOkAndEq(Opstamp{6}));
    EXPECT_THAT(w.delete_term(id_term(9)), IsOkAndEq(Opstamp{8}));
  }
  EXPECT_EQ(committed_opstamp(*index_), 6u);
  IndexWriter reopened = writer(options(1));
  // The first operation after opening gets the last commit's opstamp.
  EXPECT_THAT(reopened.add_document(doc(3)), IsOkAndEq(Opstamp{6}));
  EXPECT_THAT(reopened.add_document(doc(4)), IsOkAndEq(Opstamp{7}));
}

TEST_F(IndexWriterTest, CommitMakesEveryDocumentDurableAndDropDiscards) {
  {
    IndexWriter w = writer(options(3));
    for (uint64_t id = 0; id < 200; ++id) ASSERT_THAT(w.add_document(doc(id)), IsOk());
    ASSERT_THAT(w.commit(), IsOk());
    for (uint64_t id = 200; id < 300; ++id) ASSERT_THAT(w.add_document(doc(id)), IsOk());
    ASSERT_THAT(w.delete_term(id_term(5)), IsOk());
  }
  Ids expected;
  for (uint64_t id = 0; id < 200; ++id) expected.insert(id);
  EXPECT_EQ(reopened_ids(), expected);
  // Nothing but files of the committed segments stays in the folder once a
  // new writer commits (the dropped writer's segments are collected).
  IndexWriter w = writer(options(1));
  ASSERT_THAT(w.commit(), IsOk());
  std::set<fs::path> segment_files;
  for (const auto& entry : fs::directory_iterator(tmp_.path())) {
    const fs::path name = entry.path().filename();
    if (name.string()[0] != '.' && name != "meta.json") segment_files.insert(name);
  }
  std::set<fs::path> living;
  auto metas = index_->searchable_segment_metas();
  ASSERT_THAT(metas, IsOk());
  for (const index::SegmentMeta& meta : metas.value()) {
    const std::set<fs::path> names = meta.file_names();
    living.insert(names.begin(), names.end());
  }
  EXPECT_THAT(segment_files, testing::IsSubsetOf(living));
  EXPECT_FALSE(segment_files.empty());
  EXPECT_EQ(reopened_ids(), expected);
}

TEST_F(IndexWriterTest, MetaFileOfACommit) {
  IndexWriter w = writer(options(1, ONE_DOC_SEGMENTS));
  ASSERT_THAT(w.add_document(doc(1)), IsOk());
  ASSERT_THAT(w.add_document(doc(2)), IsOk());
  ASSERT_THAT(w.add_document(doc(3)), IsOk());
  ASSERT_THAT(w.delete_term(id_term(2)), IsOk());
  ASSERT_THAT(w.commit(), IsOk());
  const std::string text = index::testutil::file_text(tmp_ / "meta.json");
  EXPECT_EQ(text.find("payload"), std::string::npos);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  // The segment whose one document is deleted is left out.
  auto metas = index_->searchable_segment_metas();
  ASSERT_THAT(metas, IsOk());
  EXPECT_EQ(metas.value().size(), 2u);

  auto prepared = w.prepare_commit();
  ASSERT_THAT(prepared, IsOk());
  const Opstamp opstamp = prepared.value().opstamp();
  prepared.value().set_payload("checkpoint 7");
  EXPECT_THAT(std::move(prepared).value().commit(), IsOkAndEq(opstamp));
  auto meta = index_->load_metas();
  ASSERT_THAT(meta, IsOk());
  EXPECT_EQ(meta.value().payload, std::optional<std::string>("checkpoint 7"));
  EXPECT_EQ(meta.value().opstamp, opstamp);
}

TEST_F(IndexWriterTest, DeletionsFollowOpstamps) {
  IndexWriter w = writer(options(1));
  // Added before the deletion: deleted; added after it: kept, also in the
  // same segment.
  ASSERT_THAT(w.add_document(doc(1, "first")), IsOk());
  ASSERT_THAT(w.delete_term(id_term(1)), IsOk());
  ASSERT_THAT(w.add_document(doc(1, "second")), IsOk());
  ASSERT_THAT(w.add_document(doc(2)), IsOk());
  ASSERT_THAT(w.commit(), IsOk());
  EXPECT_EQ(reopened_ids(), (Ids{1, 2}));
  // A deletion before a commit reaches committed segments.
  ASSERT_THAT(w.add_document(doc(3)), IsOk());
  ASSERT_THAT(w.delete_term(id_term(2)), IsOk());
  ASSERT_THAT(w.delete_term(id_term(3)), IsOk());
  ASSERT_THAT(w.commit(), IsOk());
  EXPECT_EQ(reopened_ids(), (Ids{1}));
  // A field that is not indexed: the error, the opstamp used, nothing
  // queued.
  const schema::Field note = index_->schema().get_field("note").value();
  const Opstamp before = w.stamper().next_opstamp();
  EXPECT_THAT(w.delete_term(schema::Term::from_field_text(note, "x")),
              IsErrWithText("Schema error: 'Field \"note\" is not indexed.'"));
  EXPECT_THAT(w.add_document(doc(4)), IsOkAndEq(before + 2));
  ASSERT_THAT(w.commit(), IsOk());
  EXPECT_EQ(reopened_ids(), (Ids{1, 4}));
}

TEST_F(IndexWriterTest, ThreadNamesCountOverTheWritersLife) {
  kx::Mutex mutex;
  std::vector<std::string> names;
  kx::log::set_filter([](kx::log::Level level, std::string_view target) {
    return level <= kx::log::Level::Warn ||
           (target == "kestrix::indexer::index_writer" && level == kx::log::Level::Debug);
  });
  const kx::log::Sink previous =
      kx::log::set_sink([&](kx::log::Level, std::string_view, std::string_view message) {
        if (message != "Indexing thread started") return;
        kx::MutexLock lock(mutex);
        names.push_back(kx::current_thread_name());
      });
  {
    IndexWriter w = writer(options(3));
    ASSERT_THAT(w.commit(), IsOk());
  }
  kx::log::set_sink(previous);
  kx::log::set_filter(
      [](kx::log::Level level, std::string_view) { return level <= kx::log::Level::Warn; });
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"thrd-kestrix-index0", "thrd-kestrix-index1",
                                             "thrd-kestrix-index2", "thrd-kestrix-index3",
                                             "thrd-kestrix-index4", "thrd-kestrix-index5"}));
}

// A document the segment writer would refuse is refused at once, with the
// segment writer's error; its opstamp is used all the same.
TEST_F(IndexWriterTest, RefusedDocumentIsReturnedToTheCaller) {
  IndexWriter w = writer(options(1));
  const auto bad = [&](OwnedValue id) {
    auto made = index::testutil::make_doc(index_->schema(),
                                          {{"id", std::move(id)}, {"body", OwnedValue::str("x")}});
    EXPECT_THAT(made, IsOk());
    return std::move(made).value();
  };
  EXPECT_THAT(w.add_document(doc(6)), IsOkAndEq(Opstamp{0}));
  EXPECT_THAT(w.add_document(bad(OwnedValue::i64(-3))),
              IsErrWithText("An invalid argument was passed: 'Input type forbidden. This column "
                            "has been forced to type U64, received I64(-3)'"));
  EXPECT_THAT(w.add_document(bad(OwnedValue::str("not a number"))), testing::Not(IsOk()));
  EXPECT_THAT(w.add_document(doc(7)), IsOkAndEq(Opstamp{3}));
  ASSERT_THAT(w.commit(), IsOk());
  EXPECT_EQ(reopened_ids(), (Ids{6, 7}));
}

// Threads adding and deleting at once: a document is deleted exactly when a
// deletion of its id has a higher opstamp, also for documents that share a
// segment with younger ones.
TEST_F(IndexWriterTest, ConcurrentAdditionsAndDeletionsFollowTheirOpstamps) {
  constexpr int ADDERS = 4;
  constexpr int PER_ADDER = 300;
  constexpr uint64_t VALUES = 6;
  struct Op {
    Opstamp opstamp;
    uint64_t value;
  };
  IndexWriter w = writer(options(3));
  std::vector<std::vector<Op>> added(ADDERS);
  std::vector<Op> deleted;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < ADDERS; ++t) {
      threads.push_back(kx::spawn_named("adder", [&, t] {
        std::mt19937_64 rng(t);
        for (int i = 0; i < PER_ADDER; ++i) {
          const uint64_t value = rng() % VALUES;
          auto opstamp = w.add_document(doc(value));
          ASSERT_THAT(opstamp, IsOk());
          added[t].push_back({opstamp.value(), value});
        }
      }));
    }
    threads.push_back(kx::spawn_named("deleter", [&] {
      std::mt19937_64 rng(99);
      for (int i = 0; i < PER_ADDER / 4; ++i) {
        const uint64_t value = rng() % VALUES;
        auto opstamp = w.delete_term(id_term(value));
        ASSERT_THAT(opstamp, IsOk());
        deleted.push_back({opstamp.value(), value});
      }
    }));
  }
  ASSERT_THAT(w.commit(), IsOk());
  std::vector<Opstamp> last_deletion(VALUES, 0);
  for (const Op& op : deleted) {
    last_deletion[op.value] = std::max(last_deletion[op.value], op.opstamp);
  }
  Ids expected;
  for (const std::vector<Op>& ops : added) {
    for (const Op& op : ops) {
      if (op.opstamp >= last_deletion[op.value]) expected.insert(op.value);
    }
  }
  EXPECT_EQ(reopened_ids(), expected);
}

// One thread, a segment per document: while it finishes a segment the queue
// fills, and the batches it then takes at once reach the following segments,
// each document once, with the deletions queued among them applied by
// opstamp across those segments.
TEST_F(IndexWriterTest, BatchesTakenTogetherAreEachIndexedOnceAcrossSegments) {
  IndexWriter w = writer(options(1, ONE_DOC_SEGMENTS));
  Ids expected;
  for (uint64_t id = 0; id < 120; ++id) {
    ASSERT_THAT(w.add_document(doc(id)), IsOk());
    expected.insert(id);
    // Deletes the document added just before and one added earlier again.
    if (id % 10 == 9) {
      ASSERT_THAT(w.delete_term(id_term(id - 1)), IsOk());
      ASSERT_THAT(w.add_document(doc(id - 1)), IsOk());
      ASSERT_THAT(w.delete_term(id_term(id - 5)), IsOk());
      expected.erase(id - 5);
    }
  }
  ASSERT_THAT(w.commit(), IsOk());
  EXPECT_EQ(reopened_ids(), expected);
}

// The writer over a faulty directory, with the index it was opened on.
struct FaultyIndex {
  explicit FaultyIndex(const fs::path& root) : dir(root) {}
  explicit FaultyIndex(FaultyDirectory directory) : dir(std::move(directory)) {}
  FaultyDirectory dir;
  std::optional<index::Index> index;

  void open() {
    auto opened = open_index(dir.box_clone());
    ASSERT_THAT(opened, IsOk());
    index.emplace(std::move(opened).value());
  }
};

TEST_F(IndexWriterTest, FailedThreadKillsTheWriterAndTheCommitReportsIt) {
  FaultyIndex faulty(tmp_.path());
  faulty.open();
  auto created = IndexWriter::create_with_options(*faulty.index, options(1, ONE_DOC_SEGMENTS));
  ASSERT_THAT(created, IsOk());
  IndexWriter w = std::move(created).value();
  ASSERT_THAT(w.add_document(doc(1)), IsOk());
  ASSERT_THAT(w.commit(), IsOk());
  // Every segment file from now on fails to terminate.
  faulty.dir.inject({.op = FaultOp::Sync, .and_later = true});
  // The thread flushes after each batch and fails on the first; additions
  // are refused once its guard killed the status.
  KestrixResult<Opstamp> added = w.add_document(doc(2));
  for (int i = 0; i < 20'000 && added.is_ok(); ++i) added = w.add_document(doc(3));
  EXPECT_THAT(added, IsErrWithText(in_thread(WRITER_KILLED_TEXT)));
  faulty.dir.clear_faults();
  const Opstamp before = w.stamper().next_opstamp();
  // The thread's own error: its segment file could not be written.
  auto committed = w.commit();
  ASSERT_TRUE(committed.is_err());
  EXPECT_FALSE(committed.error().is<KestrixError::ErrorInThread>())
      << committed.error().to_string();
  // No opstamp was taken; the writer refuses everything from now on.
  EXPECT_THAT(w.add_document(doc(4)), IsErrWithText(in_thread(WRITER_KILLED_TEXT)));
  EXPECT_EQ(w.stamper().next_opstamp(), before + 2);
  EXPECT_THAT(w.commit(), IsErrWithText(in_thread(WRITER_KILLED_TEXT)));
  EXPECT_THAT(w.delete_term(id_term(1)), IsErrWithText(in_thread(WRITER_KILLED_TEXT)));
  EXPECT_EQ(committed_opstamp(*faulty.index), 2u);
  EXPECT_EQ(committed_ids(*faulty.index).value(), (Ids{1}));
}

// An exception escaping into an indexing thread.
class ThrowingSource final : public DeletionSource {
 public:
  KestrixResult<void> for_each_match(const DeleteOperation&, const DocBlockSink&) const override {
    throw std::bad_alloc();
  }
  const std::optional<fastfield::AliveBitSet>& alive_bitset() const override { return none_; }

 private:
  std::optional<fastfield::AliveBitSet> none_;
};

TEST_F(IndexWriterTest, FaultInAThreadIsReportedAsAny) {
  IndexWriterOptions opts = options(1);
  opts.deletion_source =
      [](const index::Segment&) -> KestrixResult<std::unique_ptr<DeletionSource>> {
    return std::unique_ptr<DeletionSource>(std::make_unique<ThrowingSource>());
  };
  auto created = IndexWriter::create_with_options(*index_, std::move(opts));
  ASSERT_THAT(created, IsOk());
  IndexWriter w = std::move(created).value();
  ASSERT_THAT(w.add_document(doc(1)), IsOk());
  ASSERT_THAT(w.delete_term(id_term(1)), IsOk());
  ASSERT_THAT(w.add_document(doc(2)), IsOk());
  EXPECT_THAT(w.commit(), IsErrWithText(in_thread(THREAD_FAULT_TEXT)));
  EXPECT_THAT(w.add_document(doc(3)), IsErrWithText(in_thread(WRITER_KILLED_TEXT)));
  EXPECT_EQ(reopened_ids(), Ids{});
}

TEST_F(IndexWriterTest, DestroyingWithQueuedDocumentsKeepsTheLastCommit) {
  {
    IndexWriter w = writer(options(2, ONE_DOC_SEGMENTS));
    ASSERT_THAT(w.add_document(doc(1)), IsOk());
    ASSERT_THAT(w.commit(), IsOk());
    for (uint64_t id = 2; id < 40; ++id) ASSERT_THAT(w.add_document(doc(id)), IsOk());
  }
  EXPECT_EQ(reopened_ids(), (Ids{1}));
  EXPECT_EQ(committed_opstamp(*index_), 2u);
}

// A commit failing at each write, sync and rename of the folder: a commit
// that succeeds survives a power loss, one that fails leaves the previous
// commit after it.
TEST(IndexWriterFaultTest, CommitFailingAtEveryOperation) {
  struct Run {
    Opstamp first_commit = 0;
    KestrixResult<Opstamp> second_commit = Opstamp{0};
    uint64_t attempted = 0;  // operations of the fault's kind in the second commit
    // Whether "meta.json" was renamed into place before the failing operation:
    // from there on the new commit is durable whatever the commit reports.
    bool failed_after_meta_rename = false;
  };
  const auto run = [](FaultyIndex& faulty, Fault fault) -> Run {
    Run out;
    faulty.open();
    auto created = IndexWriter::create_with_options(*faulty.index, options(1));
    EXPECT_THAT(created, IsOk());
    IndexWriter w = std::move(created).value();
    const schema::Schema& schema = faulty.index->schema();
    const schema::Field id = schema.get_field("id").value();
    const auto doc = [&](uint64_t value) {
      return index::testutil::make_doc(schema, {{"id", OwnedValue::u64(value)}}).value();
    };
    for (uint64_t value : {1, 2, 3}) EXPECT_THAT(w.add_document(doc(value)), IsOk());
    out.first_commit = w.commit().value();
    for (uint64_t value : {4, 5}) EXPECT_THAT(w.add_document(doc(value)), IsOk());
    EXPECT_THAT(w.delete_term(schema::Term::from_field_u64(id, 2)), IsOk());
    kx::Mutex mutex;
    uint64_t seen = 0;
    bool renamed = false;
    faulty.dir.on_operation([&](FaultOp op, const fs::path& path) {
      kx::MutexLock lock(mutex);
      if (op == fault.op && ++seen == fault.nth) out.failed_after_meta_rename = renamed;
      if (op == FaultOp::Rename && path == "meta.json") renamed = true;
    });
    faulty.dir.inject(fault);
    out.second_commit = w.commit();
    faulty.dir.clear_faults();
    faulty.dir.on_operation(nullptr);
    out.attempted = seen;
    return out;
  };
  for (const FaultOp op :
       {FaultOp::Write, FaultOp::Sync, FaultOp::Rename, FaultOp::SyncDirectory}) {
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << "operation " << static_cast<int>(op) << " nth " << nth);
      TempDir tmp;
      ASSERT_THAT(index::IndexBuilder().with_schema(writer_schema()).create_index(tmp.path()),
                  IsOk());
      FaultyIndex faulty(tmp.path());
      Run result = run(faulty, Fault{.op = op, .nth = nth});
      faulty.dir.crash();
      FaultyIndex after(faulty.dir.reopen());
      after.open();
      const Ids ids = committed_ids(*after.index).value();
      if (result.second_commit.is_ok() ||
          (result.failed_after_meta_rename && ids == Ids{1, 3, 4, 5})) {
        EXPECT_EQ(ids, (Ids{1, 3, 4, 5}));
        EXPECT_GT(committed_opstamp(*after.index), result.first_commit);
      } else {
        EXPECT_EQ(ids, (Ids{1, 2, 3}));
        EXPECT_EQ(committed_opstamp(*after.index), result.first_commit);
      }
      // A new writer takes the lock and commits.
      auto next = IndexWriter::create_with_options(*after.index, options(1));
      ASSERT_THAT(next, IsOk());
      EXPECT_THAT(next.value().commit(), IsOk());
      // The fault lies past every operation the commit made.
      if (result.attempted < nth) break;
      ASSERT_LT(nth, 500u);
    }
  }
}

// Seeded random runs of additions, deletions, commits, waits for merges and
// writer drops against a model. Small segments and frequent commits give the
// writer's own merge policy levels of 8 segments to merge, committed and
// uncommitted, while the run goes on. After every commit a reloaded searcher
// holds exactly the model's documents, stored and counted.
TEST(IndexWriterModelTest, RandomRunsWithMergesAgreeWithAModel) {
  const EndedMerges ended_merges;
  for (const uint64_t seed : {11u, 12u, 13u, 14u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    TempDir tmp;
    auto created = index::IndexBuilder().with_schema(writer_schema()).create_index(tmp.path());
    ASSERT_THAT(created, IsOk());
    const index::Index index = std::move(created).value();
    const schema::Field id = index.schema().get_field("id").value();
    std::mt19937_64 rng(seed);
    const auto new_writer = [&] {
      const size_t threads = 1 + rng() % 3;
      const uint64_t budget = rng() % 4 == 0 ? 20'000'000 : ONE_DOC_SEGMENTS;
      auto made = IndexWriter::create_with_options(index, options(threads, budget));
      EXPECT_THAT(made, IsOk());
      return std::make_unique<IndexWriter>(std::move(made).value());
    };
    std::unique_ptr<IndexWriter> w = new_writer();
    auto reader = reader::IndexReader::open(index);
    ASSERT_THAT(reader, IsOk());
    Ids committed;
    Ids current;
    for (int step = 0; step < 150; ++step) {
      const uint64_t choice = rng() % 100;
      const uint64_t value = rng() % 12;
      if (choice < 55) {
        auto doc = index::testutil::make_doc(
            index.schema(), {{"id", OwnedValue::u64(value)}, {"body", OwnedValue::str("w")}});
        ASSERT_THAT(w->add_document(std::move(doc).value()), IsOk());
        current.insert(value);
      } else if (choice < 70) {
        ASSERT_THAT(w->delete_term(schema::Term::from_field_u64(id, value)), IsOk());
        current.erase(value);
      } else if (choice < 94) {
        auto opstamp = w->commit();
        ASSERT_THAT(opstamp, IsOk());
        committed = current;
        // A merge ending meanwhile rewrites "meta.json" for the same commit.
        EXPECT_EQ(committed_opstamp(index), opstamp.value());
        // The reload lists the segments under the meta lock, which keeps the
        // merges' file collection away until their files are open.
        ASSERT_THAT(reader.value().reload_searcher(), IsOk());
        const core::Searcher searcher = reader.value().current_searcher();
        EXPECT_THAT(searcher_ids(searcher), IsOkAndEq(committed)) << "step " << step;
        for (uint64_t v = 0; v < 12; ++v) {
          const query::TermQuery term_query(schema::Term::from_field_u64(id, v),
                                            schema::IndexRecordOption::Basic);
          EXPECT_THAT(searcher.search(term_query, collector::Count()),
                      IsOkAndEq(uint64_t{committed.count(v)}))
              << "step " << step << " id " << v;
        }
      } else if (choice < 97) {
        w->segment_updater().wait_merging_threads();
      } else {
        w.reset();
        current = committed;
        w = new_writer();
      }
    }
    // What the last commit holds survives the writer and its merges.
    ASSERT_THAT(std::move(*w).wait_merging_threads(), IsOk());
    w.reset();
    auto reopened = index::Index::open_existing(tmp.path());
    ASSERT_THAT(reopened, IsOk());
    EXPECT_THAT(committed_ids(reopened.value()), IsOkAndEq(committed));
  }
  EXPECT_GE(ended_merges.count(), 4u);
}

// The process killed (or the power lost) at random moments, some inside a
// commit: the index opens at the last reported commit or the one under way,
// with exactly its documents, and a new writer takes the lock.
TEST(IndexWriterCrashTest, KilledAtRandomMomentsKeepsTheLastReportedCommit) {
  int ended_in_commit = 0;
  for (uint64_t round = 0; round < 100; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    TempDir tmp;
    ASSERT_THAT(index::IndexBuilder().with_schema(writer_schema()).create_index(tmp.path()),
                IsOk());
    std::mt19937_64 rng(round);
    FaultyIndex faulty(tmp.path());
    faulty.open();
    const bool power_loss = round % 2 == 1;
    const uint64_t end_at = 1 + rng() % 150;
    std::atomic<uint64_t> operations = 0;
    FaultyDirectory dir = faulty.dir;
    faulty.dir.on_operation([&, dir](FaultOp, const fs::path&) mutable {
      if (operations.fetch_add(1) + 1 != end_at) return;
      power_loss ? dir.crash() : dir.kill();
    });
    const schema::Field id = faulty.index->schema().get_field("id").value();
    Ids reported;     // the last commit that reported success
    Ids in_progress;  // the commit under way when the process ended, if any
    {
      auto created =
          IndexWriter::create_with_options(*faulty.index, options(1 + round % 2, 20'000'000));
      if (created.is_ok()) {
        IndexWriter& w = created.value();
        Ids current;
        for (int step = 0; step < 40 && !faulty.dir.has_crashed(); ++step) {
          const uint64_t choice = rng() % 10;
          const uint64_t value = rng() % 8;
          if (choice < 6) {
            auto doc =
                index::testutil::make_doc(faulty.index->schema(), {{"id", OwnedValue::u64(value)}});
            if (w.add_document(std::move(doc).value()).is_err()) break;
            current.insert(value);
          } else if (choice < 8) {
            if (w.delete_term(schema::Term::from_field_u64(id, value)).is_err()) break;
            current.erase(value);
          } else {
            in_progress = current;
            if (w.commit().is_err()) {
              ++ended_in_commit;
              break;
            }
            reported = current;
          }
        }
      }
    }
    if (!faulty.dir.has_crashed()) power_loss ? faulty.dir.crash() : faulty.dir.kill();
    faulty.dir.on_operation(nullptr);
    FaultyIndex after(faulty.dir.reopen());
    after.open();
    auto ids = committed_ids(*after.index);
    ASSERT_THAT(ids, IsOk());
    EXPECT_TRUE(ids.value() == reported || ids.value() == in_progress)
        << testing::PrintToString(ids.value());
    auto next = IndexWriter::create_with_options(*after.index, options(1));
    ASSERT_THAT(next, IsOk());
    EXPECT_THAT(next.value().commit(), IsOk());
  }
  // The moments are spread enough to end some commits half way.
  EXPECT_GE(ended_in_commit, 10);
}

// A real process killed with SIGKILL: the child adds, deletes and commits
// following a seeded script and writes a line before each operation, "C k"
// before its k-th commit and "D k" once the commit returned; the parent
// kills it right after reading a line picked at random, some of them "C"
// lines. The index must then open at the last commit the child reported, or
// at the one it had begun, with exactly that commit's documents, and a new
// writer must take the lock.
struct CrashStep {
  enum class Kind { Add, Delete, Commit } kind;
  uint64_t value;
};

std::vector<CrashStep> crash_script(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<CrashStep> steps;
  for (int i = 0; i < 30; ++i) {
    const uint64_t choice = rng() % 10;
    const uint64_t value = rng() % 8;
    const CrashStep::Kind kind = choice < 6   ? CrashStep::Kind::Add
                                 : choice < 8 ? CrashStep::Kind::Delete
                                              : CrashStep::Kind::Commit;
    steps.push_back({kind, value});
  }
  return steps;
}

// The documents of each commit of the script, by commit number from 1;
// commit 0 is the empty index.
std::vector<Ids> crash_commits(const std::vector<CrashStep>& steps) {
  std::vector<Ids> commits = {Ids{}};
  Ids current;
  for (const CrashStep& step : steps) {
    switch (step.kind) {
      case CrashStep::Kind::Add: current.insert(step.value); break;
      case CrashStep::Kind::Delete: current.erase(step.value); break;
      case CrashStep::Kind::Commit: commits.push_back(current); break;
    }
  }
  return commits;
}

// The child's whole life; it never returns.
[[noreturn]] void run_crash_child(const fs::path& folder, uint64_t seed, int out) {
  const auto say = [out](const std::string& line) {
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
  };
  auto index = index::Index::open_existing(folder);
  if (index.is_err()) ::_exit(2);
  auto created = IndexWriter::create_with_options(index.value(), options(1 + seed % 2));
  if (created.is_err()) ::_exit(2);
  IndexWriter& w = created.value();
  const schema::Field id = index.value().schema().get_field("id").value();
  uint64_t commits = 0;
  for (const CrashStep& step : crash_script(seed)) {
    switch (step.kind) {
      case CrashStep::Kind::Add: {
        say("A\n");
        auto doc = index::testutil::make_doc(index.value().schema(),
                                             {{"id", OwnedValue::u64(step.value)}});
        if (doc.is_err() || w.add_document(std::move(doc).value()).is_err()) ::_exit(2);
        break;
      }
      case CrashStep::Kind::Delete:
        say("X\n");
        if (w.delete_term(schema::Term::from_field_u64(id, step.value)).is_err()) ::_exit(2);
        break;
      case CrashStep::Kind::Commit:
        ++commits;
        say("C " + std::to_string(commits) + "\n");
        auto opstamp = w.commit();
        if (opstamp.is_err()) ::_exit(2);
        say("D " + std::to_string(commits) + " " + std::to_string(opstamp.value()) + "\n");
        break;
    }
  }
  ::_exit(0);
}

TEST(IndexWriterCrashTest, ChildKilledBySigkillKeepsTheLastReportedCommit) {
  int killed_in_commit = 0;
  for (uint64_t round = 0; round < 100; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    TempDir tmp;
    ASSERT_THAT(index::IndexBuilder().with_schema(writer_schema()).create_index(tmp.path()),
                IsOk());
    const std::vector<CrashStep> script = crash_script(round);
    std::mt19937_64 rng(round * 7919);
    // Kill after this many lines; past the script's end the child has ended.
    const size_t kill_after = 1 + rng() % (script.size() + 4);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_crash_child(tmp.path(), round, fds[1]);
    }
    ::close(fds[1]);
    std::string text;
    size_t lines = 0;
    char buffer[256];
    bool is_killed = false;
    while (true) {
      const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        text.push_back(buffer[i]);
        if (buffer[i] == '\n' && ++lines == kill_after && !is_killed) {
          ::kill(child, SIGKILL);
          is_killed = true;
        }
      }
    }
    ::close(fds[0]);
    if (!is_killed) ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child either ran its script to the end or was killed.
    ASSERT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
        << "status " << status;
    // The commits the child began and reported.
    uint64_t begun = 0;
    uint64_t reported = 0;
    Opstamp reported_opstamp = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line.substr(std::min<size_t>(2, line.size())));
      if (line.starts_with("C ")) fields >> begun;
      if (line.starts_with("D ")) fields >> reported >> reported_opstamp;
    }
    if (begun > reported) ++killed_in_commit;
    const std::vector<Ids> commits = crash_commits(script);
    auto reopened = index::Index::open_existing(tmp.path());
    ASSERT_THAT(reopened, IsOk());
    auto ids = committed_ids(reopened.value());
    ASSERT_THAT(ids, IsOk());
    // At the reported commit, or past it at the one under way.
    const Opstamp opstamp = committed_opstamp(reopened.value());
    EXPECT_GE(opstamp, reported_opstamp);
    EXPECT_EQ(ids.value(), opstamp == reported_opstamp ? commits[reported] : commits[begun])
        << reported << " commits reported, " << begun << " begun";
    auto next = IndexWriter::create_with_options(reopened.value(), options(1));
    ASSERT_THAT(next, IsOk());
    EXPECT_THAT(next.value().commit(), IsOk());
  }
  EXPECT_GE(killed_in_commit, 5);
}

// Merges: the writer's own policy (8 small segments make a level) or a
// switchable policy merging whatever it is shown, and a gate that holds a
// merge inside its delete application until the test lets it go.

// Merges every list of at least two segments once switched on.
class SwitchPolicy : public MergePolicy {
 public:
  std::string debug() const override { return "SwitchPolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const override {
    if (!is_on.load() || segments.size() < 2) return {};
    MergeCandidate candidate;
    for (const index::SegmentMeta& meta : segments) candidate.segment_ids.push_back(meta.id());
    return {candidate};
  }
  std::atomic<bool> is_on = false;
};

// Merges the segments two by two once switched on.
class PairPolicy : public MergePolicy {
 public:
  std::string debug() const override { return "PairPolicy"; }
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const override {
    if (!is_on.load()) return {};
    std::vector<MergeCandidate> candidates;
    for (size_t i = 0; i + 1 < segments.size(); i += 2) {
      candidates.push_back(MergeCandidate{{segments[i].id(), segments[i + 1].id()}});
    }
    return candidates;
  }
  std::atomic<bool> is_on = false;
};

// Holds every merge thread that opens a segment for deletions until
// released; other threads pass. It can also throw there instead, once.
struct MergeGate {
  kx::Mutex mutex;
  std::condition_variable changed;
  size_t num_entered KX_GUARDED_BY(mutex) = 0;  // merge threads held so far
  bool is_released KX_GUARDED_BY(mutex) = false;
  std::atomic<bool> should_throw = false;

  DeletionSourceOpener opener() {
    return [this](const index::Segment& segment) {
      if (kx::current_thread_name().starts_with("merge_thread_")) {
        if (should_throw.exchange(false)) throw std::bad_alloc();
        kx::MutexLock lock(mutex);
        if (!is_released) {
          ++num_entered;
          changed.notify_all();
        }
        while (!is_released) lock.wait(changed);
      }
      return open_reader_deletion_source(segment);
    };
  }
  // Until that many merge threads are held.
  void wait_entered(size_t count = 1) {
    kx::MutexLock lock(mutex);
    while (num_entered < count) lock.wait(changed);
  }
  void release() {
    kx::MutexLock lock(mutex);
    is_released = true;
    changed.notify_all();
  }
};

class MergeSchedulingTest : public IndexWriterTest {
 protected:
  size_t committed_segments() const {
    auto metas = index_->searchable_segment_metas();
    EXPECT_THAT(metas, IsOk());
    return metas.is_ok() ? metas.value().size() : 0;
  }
  std::shared_ptr<SwitchPolicy> switch_policy(const IndexWriter& w) const {
    auto policy = std::make_shared<SwitchPolicy>();
    w.segment_updater().set_merge_policy(policy);
    return policy;
  }
  static Ids range(uint64_t begin, uint64_t end) {
    Ids ids;
    for (uint64_t id = begin; id < end; ++id) ids.insert(id);
    return ids;
  }
};

TEST_F(MergeSchedulingTest, SmallSegmentsAreMergedAndEveryDocumentStaysOnce) {
  IndexWriter w = writer(options(2, ONE_DOC_SEGMENTS));
  for (uint64_t id = 0; id < 40; ++id) {
    ASSERT_THAT(w.add_document(doc(id, "word" + std::to_string(id % 3))), IsOk());
    if (id % 5 == 4) {
      ASSERT_THAT(w.commit(), IsOk());
    }
  }
  const Opstamp last_commit = committed_opstamp(*index_);
  ASSERT_THAT(std::move(w).wait_merging_threads(), IsOk());
  EXPECT_LT(committed_segments(), 10u);
  EXPECT_EQ(committed_opstamp(*index_), last_commit);
  EXPECT_EQ(reopened_ids(), range(0, 40));
  // The merged postings find every document of a term once.
  auto reopened = index::Index::open_existing(tmp_.path());
  ASSERT_THAT(reopened, IsOk());
  auto reader = reopened.value().reader();
  ASSERT_THAT(reader, IsOk());
  const schema::Field body = index_->schema().get_field("body").value();
  const query::TermQuery query(schema::Term::from_field_text(body, "word1"),
                               schema::IndexRecordOption::Basic);
  const core::Searcher searcher = reader.value().current_searcher();
  EXPECT_THAT(searcher.search(query, collector::Count()), IsOkAndEq(size_t{13}));
}

TEST_F(MergeSchedulingTest, UncommittedMergeLeavesTheMetaFileAlone) {
  const EndedMerges ended_merges;
  const std::string before = index::testutil::file_text(tmp_ / "meta.json");
  {
    IndexWriter w = writer(options(1, ONE_DOC_SEGMENTS));
    for (uint64_t id = 0; id < 8; ++id) ASSERT_THAT(w.add_document(doc(id)), IsOk());
    ASSERT_THAT(std::move(w).wait_merging_threads(), IsOk());
  }
  EXPECT_EQ(ended_merges.count(), 1u);
  EXPECT_EQ(index::testutil::file_text(tmp_ / "meta.json"), before);
}

TEST_F(MergeSchedulingTest, CommittedMergeKeepsTheCommitsOpstampAndPayload) {
  IndexWriter w = writer(options(1, ONE_DOC_SEGMENTS));
  std::shared_ptr<SwitchPolicy> policy = switch_policy(w);
  for (uint64_t id = 0; id < 3; ++id) {
    ASSERT_THAT(w.add_document(doc(id)), IsOk());
    ASSERT_THAT(w.commit(), IsOk());
  }
  ASSERT_THAT(w.add_document(doc(3)), IsOk());
  policy->is_on = true;
  auto prepared = w.prepare_commit();
  ASSERT_THAT(prepared, IsOk());
  const Opstamp opstamp = prepared.value().opstamp();
  prepared.value().set_payload("after four");
  // The commit plans the merge of its four committed segments.
  ASSERT_THAT(std::move(prepared).value().commit(), IsOkAndEq(opstamp));
  w.segment_updater().wait_merging_threads();
  EXPECT_EQ(committed_segments(), 1u);
  auto meta = index_->load_metas();
  ASSERT_THAT(meta, IsOk());
  EXPECT_EQ(meta.value().opstamp, opstamp);
  EXPECT_EQ(meta.value().payload, std::optional<std::string>("after four"));
  EXPECT_EQ(reopened_ids(), range(0, 4));
}

// After reopening, the first deletion gets the last commit's own opstamp; a
// merge of committed segments planned before any commit must not make it
// durable.
TEST_F(MergeSchedulingTest, MergeOfCommittedSegmentsLeavesUncommittedDeletionsOut) {
  {
    IndexWriter w = writer(options(1, ONE_DOC_SEGMENTS));
    for (uint64_t id = 0; id < 4; ++id) {
      ASSERT_THAT(w.add_document(doc(id)), IsOk());
      ASSERT_THAT(w.commit(), IsOk());
    }
  }
  const Opstamp last_commit = committed_opstamp(*index_);
  IndexWriter w = writer(options(1, ONE_DOC_SEGMENTS));
  std::shared_ptr<SwitchPolicy> policy = switch_policy(w);
  EXPECT_THAT(w.delete_term(id_term(2)), IsOkAndEq(last_commit));
  policy->is_on = true;
  // The new segment's hand-over plans the merge of the committed ones.
  ASSERT_THAT(w.add_document(doc(9)), IsOk());
  ASSERT_THAT(std::move(w).wait_merging_threads(), IsOk());
  EXPECT_EQ(committed_segments(), 1u);
  EXPECT_EQ(committed_opstamp(*index_), last_commit);
  EXPECT_EQ(reopened_ids(), range(0, 4));
}

// A commit while committed segments are being merged: the merged segment
// catches up with the deletion committed meanwhile and "meta.json" is
// rewritten for that commit.
TEST_F(MergeSchedulingTest, DeletionCommittedDuringAMergeIsCaughtUp) {
  {
    IndexWriter w = writer(options(1));
    for (uint64_t id = 0; id < 4; ++id) {
      ASSERT_THAT(w.add_document(doc(id)), IsOk());
      if (id % 2 == 1) {
        ASSERT_THAT(w.commit(), IsOk());
      }
    }
  }
  MergeGate gate;
  IndexWriterOptions opts = options(1, ONE_DOC_SEGMENTS);
  opts.deletion_source = gate.opener();
  IndexWriter w = writer(std::move(opts));
  std::shared_ptr<SwitchPolicy> policy = switch_policy(w);
  // Matches nothing, but makes the merge open its segments for deletions.
  ASSERT_THAT(w.delete_term(id_term(100)), IsOk());
  policy->is_on = true;
  // The new segment's hand-over plans the merge of the two committed ones.
  ASSERT_THAT(w.add_document(doc(4)), IsOk());
  gate.wait_entered();
  policy->is_on = false;
  ASSERT_THAT(w.delete_term(id_term(1)), IsOk());
  auto committed = w.commit();
  ASSERT_THAT(committed, IsOk());
  EXPECT_EQ(committed_segments(), 3u);
  gate.release();
  w.segment_updater().wait_merging_threads();
  EXPECT_EQ(committed_segments(), 2u);
  EXPECT_EQ(committed_opstamp(*index_), committed.value());
  EXPECT_EQ(reopened_ids(), (Ids{0, 2, 3, 4}));
}

TEST_F(MergeSchedulingTest, DroppingTheWriterDuringAMergeKeepsTheLastCommit) {
  MergeGate gate;
  {
    IndexWriterOptions opts = options(1, ONE_DOC_SEGMENTS);
    opts.deletion_source = gate.opener();
    IndexWriter w = writer(std::move(opts));
    std::shared_ptr<SwitchPolicy> policy = switch_policy(w);
    for (uint64_t id = 0; id < 6; ++id) ASSERT_THAT(w.add_document(doc(id)), IsOk());
    ASSERT_THAT(w.delete_term(id_term(100)), IsOk());
    ASSERT_THAT(w.commit(), IsOk());
    ASSERT_THAT(w.add_document(doc(6)), IsOk());
    // Matches nothing, but makes the merge open its segments for deletions.
    ASSERT_THAT(w.delete_term(id_term(101)), IsOk());
    policy->is_on = true;
    ASSERT_THAT(w.commit(), IsOk());
    gate.wait_entered();
    gate.release();
  }
  EXPECT_EQ(reopened_ids(), range(0, 7));
  // Whatever the merge left behind is not needed by the last commit.
  IndexWriter w = writer(options(1));
  ASSERT_THAT(w.commit(), IsOk());
  EXPECT_EQ(reopened_ids(), range(0, 7));
}

// Five merges at once: four hold the merge threads, the fifth waits in the
// queue. Dropping the writer stops the running ones early and drops the
// queued one unrun (it is never cancelled, having never run); the index
// reopens at its last commit, segments unmerged and the uncommitted document
// gone.
TEST_F(MergeSchedulingTest, DroppingTheWriterWithQueuedMergesDropsThem) {
  static_assert(NUM_MERGE_THREADS == 4);
  const EndedMerges merges;
  MergeGate gate;
  {
    IndexWriterOptions opts = options(1, ONE_DOC_SEGMENTS);
    opts.deletion_source = gate.opener();
    IndexWriter w = writer(std::move(opts));
    auto policy = std::make_shared<PairPolicy>();
    w.segment_updater().set_merge_policy(policy);
    for (uint64_t id = 0; id < 10; ++id) ASSERT_THAT(w.add_document(doc(id)), IsOk());
    ASSERT_THAT(w.commit(), IsOk());
    // Matches nothing, but makes the merges open their segments for deletions.
    ASSERT_THAT(w.delete_term(id_term(100)), IsOk());
    policy->is_on = true;
    // The new segment's hand-over plans the merges of the ten committed
    // segments, in pairs; the eleventh, uncommitted, stays alone.
    ASSERT_THAT(w.add_document(doc(10)), IsOk());
    gate.wait_entered(NUM_MERGE_THREADS);
    EXPECT_EQ(w.segment_updater().segments_in_merge().size(), 10u);
    // What dropping the writer does first; the held merges then go on and
    // find the stop.
    w.segment_updater().kill();
    gate.release();
  }
  EXPECT_EQ(merges.started(), 5u);
  EXPECT_EQ(merges.cancelled(), NUM_MERGE_THREADS);
  EXPECT_EQ(merges.count(), 0u);
  EXPECT_EQ(committed_segments(), 10u);
  EXPECT_EQ(reopened_ids(), range(0, 10));
  // Whatever the merges left behind is not needed by the last commit.
  IndexWriter w = writer(options(1));
  ASSERT_THAT(w.commit(), IsOk());
  EXPECT_EQ(reopened_ids(), range(0, 10));
}

TEST_F(MergeSchedulingTest, StartMergeRefusalsAndPanics) {
  MergeGate gate;
  IndexWriterOptions opts = options(1, ONE_DOC_SEGMENTS);
  opts.deletion_source = gate.opener();
  gate.release();
  IndexWriter w = writer(std::move(opts));
  ASSERT_THAT(w.add_document(doc(0)), IsOk());
  ASSERT_THAT(w.add_document(doc(1)), IsOk());
  ASSERT_THAT(w.commit(), IsOk());
  ASSERT_THAT(w.add_document(doc(2)), IsOk());
  ASSERT_THAT(w.commit(), IsOk());
  // Matches nothing, but makes the merges open their segments for deletions.
  ASSERT_THAT(w.delete_term(id_term(100)), IsOk());
  auto metas = index_->searchable_segment_metas();
  ASSERT_THAT(metas, IsOk());
  ASSERT_EQ(metas.value().size(), 3u);
  std::vector<index::SegmentId> ids;
  for (const index::SegmentMeta& meta : metas.value()) ids.push_back(meta.id());
  const SegmentUpdater& updater = w.segment_updater();

  std::vector<index::SegmentId> unknown = ids;
  unknown.push_back(index::SegmentId::generate_random());
  EXPECT_THAT(std::move(updater.start_merge(updater.make_merge_operation(0, unknown))).wait(),
              IsErrWithText("An invalid argument was passed: 'Merge operation sent for segments "
                            "that are not all uncommitted or committed.'"));
  EXPECT_TRUE(updater.segments_in_merge().empty());

  // An exception escaping the merge ends that merge only; the segments stay
  // and the thread takes the next merge.
  gate.should_throw = true;
  const Opstamp commit_opstamp = committed_opstamp(*index_);
  EXPECT_THAT(
      std::move(updater.start_merge(updater.make_merge_operation(commit_opstamp, ids))).wait(),
      IsErrWithText("System error.'Merge thread panicked: std::bad_alloc'"));
  EXPECT_EQ(committed_segments(), 3u);
  EXPECT_TRUE(updater.segments_in_merge().empty());
  auto merged =
      std::move(updater.start_merge(updater.make_merge_operation(commit_opstamp, ids))).wait();
  ASSERT_THAT(merged, IsOk());
  ASSERT_TRUE(merged.value().has_value());
  EXPECT_EQ(merged.value()->max_doc(), 3u);
  EXPECT_EQ(committed_segments(), 1u);
  EXPECT_EQ(reopened_ids(), range(0, 3));
}

// A source file whose body no longer matches the checksum of its footer
// refuses the merge with DataCorruption naming it, whichever file of a
// segment it is, the delete file included; the segments stay, and the
// writer goes on indexing, committing and merging.
TEST_F(MergeSchedulingTest, DamagedSourceFileRefusesTheMerge) {
  IndexWriter w = writer(options(1));
  for (uint64_t id = 0; id < 4; ++id) {
    ASSERT_THAT(w.add_document(doc(id, "word" + std::to_string(id))), IsOk());
    if (id % 2 == 1) {
      ASSERT_THAT(w.commit(), IsOk());
    }
  }
  ASSERT_THAT(w.delete_term(id_term(0)), IsOk());
  ASSERT_THAT(w.commit(), IsOk());
  auto metas = index_->searchable_segment_metas();
  ASSERT_THAT(metas, IsOk());
  ASSERT_EQ(metas.value().size(), 2u);
  std::vector<index::SegmentId> ids;
  std::vector<fs::path> files;
  for (const index::SegmentMeta& meta : metas.value()) {
    ids.push_back(meta.id());
    for (const index::SegmentComponent component : index::ALL_SEGMENT_COMPONENTS) {
      if (component == index::SegmentComponent::TempStore) continue;
      if (component == index::SegmentComponent::Delete && !meta.deletes().has_value()) continue;
      files.push_back(meta.relative_path(component));
    }
  }
  ASSERT_EQ(files.size(), 13u);
  const SegmentUpdater& updater = w.segment_updater();
  const auto merge = [&] {
    return std::move(
               updater.start_merge(updater.make_merge_operation(committed_opstamp(*index_), ids)))
        .wait();
  };
  size_t damaged = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.native());
    const kx::testkit::Bytes bytes = kx::testkit::read_file(tmp_.path() / file);
    ASSERT_GE(bytes.size(), 8u);
    const uint32_t json_len = bytes[bytes.size() - 8] | (bytes[bytes.size() - 7] << 8) |
                              (bytes[bytes.size() - 6] << 16) |
                              (static_cast<uint32_t>(bytes[bytes.size() - 5]) << 24);
    const size_t body_len = bytes.size() - 8 - json_len;
    if (body_len == 0) continue;
    ++damaged;
    kx::testkit::write_file(
        tmp_.path() / file,
        kx::testkit::flip_byte(bytes, static_cast<std::ptrdiff_t>(body_len / 2)));
    auto merged = merge();
    ASSERT_TRUE(merged.is_err());
    EXPECT_THAT(merged.error().to_string(),
                ::testing::StartsWith("Data corrupted: 'Data corruption (in file `\"" +
                                      file.native() + "\"`): checksum mismatch: the footer holds"));
    kx::testkit::write_file(tmp_.path() / file, bytes);
    EXPECT_EQ(committed_segments(), 2u);
    EXPECT_TRUE(updater.segments_in_merge().empty());
  }
  EXPECT_GE(damaged, 10u);
  ASSERT_THAT(w.add_document(doc(4)), IsOk());
  ASSERT_THAT(w.commit(), IsOk());
  EXPECT_EQ(reopened_ids(), (Ids{1, 2, 3, 4}));
  auto merged = merge();
  ASSERT_THAT(merged, IsOk());
  EXPECT_EQ(reopened_ids(), (Ids{1, 2, 3, 4}));
}

TEST_F(MergeSchedulingTest, MergeOfSegmentsWithoutAliveDocumentsOnlyRemovesThem) {
  IndexWriter w = writer(options(1, ONE_DOC_SEGMENTS));
  std::shared_ptr<SwitchPolicy> policy = switch_policy(w);
  ASSERT_THAT(w.add_document(doc(0)), IsOk());
  ASSERT_THAT(w.add_document(doc(1)), IsOk());
  ASSERT_THAT(w.delete_term(id_term(0)), IsOk());
  ASSERT_THAT(w.delete_term(id_term(1)), IsOk());
  ASSERT_THAT(w.add_document(doc(2)), IsOk());
  // The two emptied segments stay uncommitted until the commit: the merge of
  // the three leaves one segment.
  policy->is_on = true;
  ASSERT_THAT(w.commit(), IsOk());
  w.segment_updater().wait_merging_threads();
  EXPECT_EQ(reopened_ids(), (Ids{2}));
  EXPECT_EQ(committed_segments(), 1u);
}

TEST_F(MergeSchedulingTest, IndexWriterFromTheIndex) {
  auto w = index_->writer(1'000'000);
  EXPECT_THAT(w, IsErrWithText("An invalid argument was passed: 'The memory arena in bytes per "
                               "thread needs to be at least 15000000.'"));
  auto created = index_->writer(50'000'000);
  ASSERT_THAT(created, IsOk());
  EXPECT_GE(created.value().per_thread_budget(), 15'000'000u);
  ASSERT_THAT(created.value().add_document(doc(1)), IsOk());
  ASSERT_THAT(created.value().commit(), IsOk());
  EXPECT_EQ(reopened_ids(), (Ids{1}));
}

// The process ends at the nth file operation of a commit with a deletion,
// of the merge it plans and of their collections, killed or by a power
// loss. The next process opens a writer and, when the commit is lost,
// replays the same work from the same opstamp, which names the same delete
// file again; the replayed commit succeeds either way. Killed at every
// operation; the power lost at every third one, which keeps the test short.
TEST(IndexWriterFaultTest, ReplayAfterAnEndAtEveryOperationCommits) {
  const auto new_writer = [](const index::Index& index) -> KestrixResult<IndexWriter> {
    KX_TRY(IndexWriter w, IndexWriter::create_with_options(index, options(1)));
    auto policy = std::make_shared<SwitchPolicy>();
    policy->is_on = true;
    w.segment_updater().set_merge_policy(policy);
    return w;
  };
  const auto add = [](IndexWriter& w, uint64_t value) {
    return w.add_document(
        index::testutil::make_doc(w.index().schema(), {{"id", OwnedValue::u64(value)}}).value());
  };
  // What a client replays after a restart: two additions and a deletion in
  // the committed segment, the commit, then the merge of both segments.
  const auto work = [&](const index::Index& index) -> KestrixResult<void> {
    KX_TRY(IndexWriter w, new_writer(index));
    const schema::Field id = index.schema().get_field("id").value();
    KX_TRY(add(w, 4));
    KX_TRY(add(w, 5));
    KX_TRY(w.delete_term(schema::Term::from_field_u64(id, 2)));
    KX_TRY(w.commit());
    return std::move(w).wait_merging_threads();
  };
  for (const bool power_loss : {false, true}) {
    for (uint64_t nth = 1;; nth += power_loss ? 3 : 1) {
      SCOPED_TRACE(testing::Message()
                   << (power_loss ? "power loss" : "kill") << " at operation " << nth);
      TempDir tmp;
      ASSERT_THAT(index::IndexBuilder().with_schema(writer_schema()).create_index(tmp.path()),
                  IsOk());
      FaultyIndex faulty(tmp.path());
      faulty.open();
      {
        auto w = new_writer(*faulty.index);
        ASSERT_THAT(w, IsOk());
        for (uint64_t value : {1, 2, 3}) ASSERT_THAT(add(w.value(), value), IsOk());
        ASSERT_THAT(w.value().commit(), IsOk());
      }
      std::atomic<uint64_t> operations = 0;
      FaultyDirectory dir = faulty.dir;
      faulty.dir.on_operation([&, dir](FaultOp, const fs::path&) mutable {
        if (operations.fetch_add(1) + 1 == nth) power_loss ? dir.crash() : dir.kill();
      });
      const KestrixResult<void> first = work(*faulty.index);
      faulty.dir.on_operation(nullptr);
      const bool has_ended = faulty.dir.has_crashed();
      if (!has_ended) {
        EXPECT_THAT(first, IsOk());
        power_loss ? faulty.dir.crash() : faulty.dir.kill();
      }

      FaultyIndex after(faulty.dir.reopen());
      after.open();
      auto ids = committed_ids(*after.index);
      ASSERT_THAT(ids, IsOk());
      if (ids.value() == Ids{1, 3, 4, 5}) {
        auto w = new_writer(*after.index);
        ASSERT_THAT(w, IsOk());
        EXPECT_THAT(w.value().commit(), IsOk());
      } else {
        EXPECT_EQ(ids.value(), (Ids{1, 2, 3}));
        EXPECT_THAT(work(*after.index), IsOk());
      }
      EXPECT_THAT(committed_ids(*after.index), IsOkAndEq(Ids{1, 3, 4, 5}));
      // The end lies past every operation of the work.
      if (!has_ended) break;
      ASSERT_LT(nth, 1000u);
    }
  }
}

}  // namespace
}  // namespace kestrix::indexer
