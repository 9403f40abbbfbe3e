/*
 * Drives the deletion code with a real queue and real delete files in a temporary directory, while
 * a table keyed by opstamp decides which documents each deletion matches. The fixture's append
 * fills the queue and the table together, and its opener hands the code under test a source over
 * that table. Most tests take a cursor or an entry first and append afterwards, since a new cursor
 * starts behind the operations already sealed and sees only what comes later. They then check
 * three things: which bits were cleared, where the cursor stopped, and what the entry's meta and
 * the directory hold.
 */
#include "kestrix/indexer/delete_application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/index/index.h"
#include "kestrix/index/index_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::indexer {
namespace {

namespace fs = std::filesystem;
using directory::testutil::Fault;
using directory::testutil::FaultOp;
using directory::testutil::FaultyDirectory;
using index::Segment;
using index::testutil::fixed_id;
using index::testutil::small_schema;
using kestrix_common::BitSet;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using kx::testkit::TempDir;

std::vector<DocId> members(const BitSet& set) {
  std::vector<DocId> out;
  for (DocId d = 0; d < set.max_value(); ++d) {
    if (set.contains(d)) out.push_back(d);
  }
  return out;
}

// The complement of members over the same range, so the two lists together cover each id below
// max_value once.
std::vector<DocId> deleted(const BitSet& set) {
  std::vector<DocId> out;
  for (DocId d = 0; d < set.max_value(); ++d) {
    if (!set.contains(d)) out.push_back(d);
  }
  return out;
}

// What each deletion matches, by its opstamp, standing in for the deletions'
// term weights; the segment's stored deletions are read from its real delete
// file, as its reader reads them.
struct Matches {
  std::map<Opstamp, std::vector<DocId>> docs;
  // While this is empty it equals no opstamp, so no deletion fails.
  std::optional<Opstamp> failing;  // this deletion's target fails
};

// Looks up matches by the operation's opstamp alone and never touches its target, which is why the
// tests can queue operations with a null one.
class TableSource final : public DeletionSource {
 public:
  TableSource(const Matches& matches, std::optional<fastfield::AliveBitSet> alive)
      : matches_(matches), alive_(std::move(alive)) {}

  KestrixResult<void> for_each_match(const DeleteOperation& operation,
                                     const DocBlockSink& sink) const override {
    if (matches_.failing == operation.opstamp) {
      return kx::Err(KestrixError(KestrixError::InternalError{"weight failed"}));
    }
    const auto it = matches_.docs.find(operation.opstamp);
    // An opstamp without a table entry matches nothing and is not an error.
    if (it == matches_.docs.end()) return {};
    // In blocks of at most two, as a doc set hands them out in blocks.
    const std::vector<DocId>& docs = it->second;
    // Three documents arrive as a block of two and a block of one; an empty list never calls the
    // sink.
    for (size_t i = 0; i < docs.size(); i += 2) {
      sink(std::span<const DocId>(docs).subspan(i, std::min<size_t>(2, docs.size() - i)));
    }
    return {};
  }
  const std::optional<fastfield::AliveBitSet>& alive_bitset() const override { return alive_; }

 private:
  // A reference, so the table must outlive the source, and a change to it, such as resetting the
  // failing opstamp, takes effect on a source that already exists.
  const Matches& matches_;
  std::optional<fastfield::AliveBitSet> alive_;
};

class DeleteApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = index::IndexBuilder().with_schema(small_schema()).create_index(tmp_.path());
    ASSERT_THAT(created, IsOk());
    index_.emplace(std::move(created).value());
  }

  // Creates a meta and no component files; the tests need only the id and the document count. The
  // fixed id makes the names of delete files predictable.
  Segment segment(uint32_t max_doc) const {
    return index_->segment(index_->create_segment_meta(fixed_id(1), max_doc));
  }

  // The returned function captures the fixture, so it must not outlive the test. It counts an
  // attempt before it can fail, which lets tests tell an early return from an open.
  DeletionSourceOpener opener() {
    return [this](const Segment& segment) -> KestrixResult<std::unique_ptr<DeletionSource>> {
      ++opens_;
      if (fail_open_) return kx::Err(KestrixError(KestrixError::InternalError{"cannot open"}));
      std::optional<fastfield::AliveBitSet> alive;
      // Follows the meta of the segment passed in, so a segment rebuilt from an advanced entry
      // yields the deletions stored on disk.
      if (segment.meta().has_deletes()) {
        KX_TRY(kestrix_common::FileSlice file, segment.open_read(index::SegmentComponent::Delete),
               KestrixError);
        KX_TRY(kestrix_common::SharedBytes bytes, file.read_bytes(), KestrixError);
        KX_TRY(fastfield::AliveBitSet set, fastfield::AliveBitSet::open(std::move(bytes)),
               KestrixError);
        alive = std::move(set);
      }
      return std::unique_ptr<DeletionSource>(std::make_unique<TableSource>(matches_, alive));
    };
  }

  // Call this with rising opstamps, as the code under test stops at the first one above its
  // target. Using an opstamp again replaces its matches in the table.
  void append(Opstamp opstamp, std::vector<DocId> docs) {
    queue_.append(DeleteOperation{opstamp, nullptr});
    matches_.docs[opstamp] = std::move(docs);
  }

  // Sorted because directory iteration has no fixed order.
  std::vector<fs::path> delete_files() const {
    std::vector<fs::path> names;
    for (const auto& f : fs::directory_iterator(tmp_.path())) {
      if (f.path().extension() == ".del") names.push_back(f.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp_;
  std::optional<index::Index> index_;
  DeleteQueue queue_;
  Matches matches_;
  int opens_ = 0;
  bool fail_open_ = false;
};

TEST_F(DeleteApplicationTest, DocumentsNewerThanADeletionAreLeftAlone) {
  DeleteCursor cursor = queue_.cursor();
  append(3, {0, 1, 2});
  append(5, {0, 1, 2});
  // Indexed by doc id. The deletion at 3 removes documents 0 and 1, added at 1 and 2, and spares
  // document 2, added at 4.
  const Opstamp doc_opstamps[] = {1, 2, 4};
  const Segment seg = segment(3);
  auto alive = apply_deletes(seg, cursor, doc_opstamps, opener());
  ASSERT_THAT(alive, IsOk());
  ASSERT_TRUE(alive->has_value());
  EXPECT_EQ(members(**alive), std::vector<DocId>{2});
  EXPECT_EQ((*alive)->len(), 1u);
  // Target 4, the newest document: the deletion at 5 waits for advance_deletes.
  ASSERT_NE(cursor.current(), nullptr);
  EXPECT_EQ(cursor.current()->opstamp, 5u);
}

TEST_F(DeleteApplicationTest, ApplyDeletesWithoutEffectGivesNoAliveSet) {
  const Opstamp doc_opstamps[] = {4, 5};
  {
    DeleteCursor cursor = queue_.cursor();  // nothing queued: the segment is not even opened
    // With no current deletion the function returns before it looks at the opstamps or calls the
    // opener.
    EXPECT_THAT(apply_deletes(segment(2), cursor, doc_opstamps, opener()), IsOkAndEq(std::nullopt));
    EXPECT_EQ(opens_, 0);
  }
  DeleteCursor cursor = queue_.cursor();
  append(2, {0, 1});  // older than both documents
  append(5, {});      // matches nothing
  append(7, {0});     // newer than every document: stays ahead
  // The target is 5, the newest document. The deletion at 2 hits two documents that are both newer
  // than it, the one at 5 hits none, and the one at 7 lies past the target.
  EXPECT_THAT(apply_deletes(segment(2), cursor, doc_opstamps, opener()), IsOkAndEq(std::nullopt));
  // Pending deletions force one open even though none of them has an effect.
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(cursor.current()->opstamp, 7u);
}

TEST_F(DeleteApplicationTest, ComputeDeletedBitsetReportsEveryClearedDocument) {
  DeleteCursor cursor = queue_.cursor();
  append(3, {4});
  append(4, {1, 4});
  append(9, {2});
  TableSource source(matches_, std::nullopt);
  BitSet alive = BitSet::with_max_value_and_full(6);
  // Cleared by hand before any deletion runs, to separate a deletion that matches from one that
  // changes a bit.
  alive.remove(4);
  // Already clear: still a change, as the deletion did hit the segment.
  EXPECT_THAT(compute_deleted_bitset(alive, source, cursor, std::nullopt, 3), IsOkAndEq(true));
  EXPECT_EQ(deleted(alive), std::vector<DocId>{4});
  // Continues from the cursor's place, so only the deletion at 4 runs: it clears document 1 and
  // hits 4 again.
  EXPECT_THAT(compute_deleted_bitset(alive, source, cursor, std::nullopt, 8), IsOkAndEq(true));
  EXPECT_EQ(deleted(alive), (std::vector<DocId>{1, 4}));
  EXPECT_EQ(alive.len(), 4u);
  // The cursor already stands on 9, beyond the target, so nothing runs and the result is false.
  EXPECT_THAT(compute_deleted_bitset(alive, source, cursor, std::nullopt, 8), IsOkAndEq(false));
  EXPECT_EQ(cursor.current()->opstamp, 9u);
}

TEST_F(DeleteApplicationTest, AFailingDeletionKeepsTheCursorOnIt) {
  DeleteCursor cursor = queue_.cursor();
  append(1, {0});
  append(2, {1});
  append(3, {7});  // past the segment's 4 documents: damaged postings
  // The deletion at 1 succeeds first, so the cursor has one step behind it when the failure comes.
  matches_.failing = 2;
  TableSource source(matches_, std::nullopt);
  BitSet alive = BitSet::with_max_value_and_full(4);
  EXPECT_THAT(compute_deleted_bitset(alive, source, cursor, std::nullopt, 10),
              IsErrWithText("Internal error: 'weight failed'"));
  EXPECT_EQ(cursor.current()->opstamp, 2u);
  matches_.failing.reset();
  // The second call starts at the deletion that failed before, clears document 1 and then stops at
  // the one that names document 7.
  EXPECT_THAT(compute_deleted_bitset(alive, source, cursor, std::nullopt, 10),
              IsErrWithText("Data corrupted: 'Data corruption: a deletion matched document 7 "
                            "of a segment of 4 documents.'"));
  EXPECT_EQ(cursor.current()->opstamp, 3u);
  // Bits cleared before an error stay cleared: document 0 from the first call and document 1 from
  // the second.
  EXPECT_EQ(deleted(alive), (std::vector<DocId>{0, 1}));
}

// A segment of 70 documents with document 3 deleted: the bit count, two
// words, then the footer.
TEST_F(DeleteApplicationTest, AdvanceDeletesWritesTheDeleteFile) {
  const Segment seg = segment(70);
  // The entry's cursor is taken while the queue is empty, so the deletion appended next lies ahead
  // of it.
  SegmentEntry entry(seg.meta(), queue_.cursor(), std::nullopt);
  append(2, {3});
  ASSERT_THAT(advance_deletes(seg, entry, 10, opener()), IsOk());
  ASSERT_TRUE(entry.meta().deletes().has_value());
  // One document deleted, recorded under the target 10 and not under the deletion's own opstamp 2.
  EXPECT_EQ(*entry.meta().deletes(), (index::DeleteMeta{1, 10}));
  EXPECT_EQ(entry.meta().id(), seg.id());
  const fs::path name = fixed_id(1).uuid_string() + ".10.del";
  EXPECT_EQ(delete_files(), std::vector<fs::path>{name});

  // Only a segment built from the new meta leads to the delete file; the old segment object still
  // carries the meta without deletions.
  const Segment advanced = index_->segment(entry.meta());
  auto body = advanced.open_read(index::SegmentComponent::Delete);
  ASSERT_THAT(body, IsOk());
  auto bytes = body->read_bytes();
  ASSERT_THAT(bytes, IsOk());
  const std::vector<uint8_t> expected = {0x46, 0x00, 0x00, 0x00,                          // 70
                                         0xF7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  //
                                         0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<uint8_t>(bytes->as_span().begin(), bytes->as_span().end()), expected);
  EXPECT_GT(fs::file_size(tmp_.path() / name), expected.size());  // the footer follows

  // Up to date for this target: nothing is opened.
  append(11, {4});
  const int opens = opens_;
  // The meta already stands at 10, so the call returns at its first check and the deletion at 11
  // stays ahead of the cursor.
  ASSERT_THAT(advance_deletes(advanced, entry, 10, opener()), IsOk());
  EXPECT_EQ(opens_, opens);
  EXPECT_EQ(entry.delete_cursor().current()->opstamp, 11u);
}

TEST_F(DeleteApplicationTest, NoNewDeletionsKeepTheDeleteFileAndOpstamp) {
  const Segment seg = segment(70);
  SegmentEntry entry(seg.meta(), queue_.cursor(), std::nullopt);
  append(2, {3});
  ASSERT_THAT(advance_deletes(seg, entry, 10, opener()), IsOk());
  // A copy, kept for comparison after the next advance has set the entry's meta again.
  const index::SegmentMeta after_first = entry.meta();

  append(12, {3});  // deleted already
  // Document 3 is cleared again and then merged with the stored set, which gives 1 deleted
  // document against 1 before. That is no gain, so no file is written for 20.
  ASSERT_THAT(advance_deletes(index_->segment(entry.meta()), entry, 20, opener()), IsOk());
  EXPECT_EQ(*entry.meta().deletes(), (index::DeleteMeta{1, 10}));
  EXPECT_TRUE(entry.meta().same_record(after_first));
  EXPECT_EQ(entry.delete_cursor().current(), nullptr);  // the deletion was passed
  EXPECT_EQ(delete_files().size(), 1u);

  // Nothing pending and no alive set: not even opened.
  const int opens = opens_;
  // The target 30 differs from the recorded 10, so it is the second early return, not the first,
  // that ends this call.
  ASSERT_THAT(advance_deletes(index_->segment(entry.meta()), entry, 30, opener()), IsOk());
  EXPECT_EQ(opens_, opens);

  // New deletions join those of the stored file in a new file.
  append(31, {0, 69});
  ASSERT_THAT(advance_deletes(index_->segment(entry.meta()), entry, 40, opener()), IsOk());
  // Documents 0 and 69 come from the queue and document 3 from the stored file, which makes 3
  // deleted of 70 and leaves 67 alive.
  EXPECT_EQ(*entry.meta().deletes(), (index::DeleteMeta{3, 40}));
  auto body = index_->segment(entry.meta()).open_read(index::SegmentComponent::Delete);
  ASSERT_THAT(body, IsOk());
  auto bytes = body->read_bytes();
  ASSERT_THAT(bytes, IsOk());
  auto stored = fastfield::AliveBitSet::open(std::move(bytes).value());
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->num_alive_docs(), 67u);
  for (DocId d : {0u, 3u, 69u}) EXPECT_TRUE(stored->is_deleted(d)) << d;
  EXPECT_EQ(delete_files().size(), 2u);  // the older file waits for garbage collection
}

// An indexing thread's alive set reaches the delete file at the segment's
// first commit, even with no deletion left in the queue.
TEST_F(DeleteApplicationTest, AnEntrysAliveSetIsWrittenAtTheNextAdvance) {
  const Segment seg = segment(10);
  BitSet alive = BitSet::with_max_value_and_full(10);
  alive.remove(5);
  // The queue stays empty, so the set given here is all that carries the call past its early
  // return.
  SegmentEntry entry(seg.meta(), queue_.cursor(), alive);
  ASSERT_THAT(advance_deletes(seg, entry, 7, opener()), IsOk());
  // The set keeps 9 of 10 documents, so one counts as deleted, against none in the segment's meta.
  EXPECT_EQ(*entry.meta().deletes(), (index::DeleteMeta{1, 7}));
  EXPECT_EQ(delete_files(), std::vector<fs::path>{fixed_id(1).uuid_string() + ".7.del"});
}

TEST_F(DeleteApplicationTest, FailuresLeaveTheEntrysMeta) {
  const Segment seg = segment(10);
  SegmentEntry entry(seg.meta(), queue_.cursor(), std::nullopt);
  append(2, {3});
  fail_open_ = true;
  // The opener fails before the cursor is used, so the deletion at 2 is still ahead for the second
  // attempt below.
  EXPECT_THAT(advance_deletes(seg, entry, 10, opener()),
              IsErrWithText("Internal error: 'cannot open'"));
  EXPECT_TRUE(entry.meta().same_record(seg.meta()));
  fail_open_ = false;

  matches_.failing = 2;
  EXPECT_THAT(advance_deletes(seg, entry, 10, opener()),
              IsErrWithText("Internal error: 'weight failed'"));
  EXPECT_TRUE(entry.meta().same_record(seg.meta()));
  EXPECT_TRUE(delete_files().empty());
}

TEST_F(DeleteApplicationTest, AFailedDeleteFileWriteLeavesTheEntrysMeta) {
  // Works on the same temporary directory as the fixture's index. Faults are injected through this
  // object while the index writes through a clone of it.
  FaultyDirectory faulty(tmp_.path());
  auto managed = directory::ManagedDirectory::wrap(faulty.box_clone());
  ASSERT_THAT(managed, IsOk());
  index::SegmentMetaInventory inventory;
  auto metas = index::load_metas(*managed, inventory);
  ASSERT_THAT(metas, IsOk());
  const index::Index faulty_index =
      index::Index::open_from_metas(std::move(managed).value(), *metas, inventory);
  // A different id from the fixture's segment helper, so the two cannot share file names.
  const Segment seg = faulty_index.segment(faulty_index.create_segment_meta(fixed_id(2), 10));
  SegmentEntry entry(seg.meta(), queue_.cursor(), std::nullopt);
  append(2, {3});

  struct Case {
    // Empty means that no fault is injected and the error must come from the directory's own
    // state.
    std::optional<FaultOp> op;
    Opstamp target;
    std::string text;
  };
  const std::string first_name = fixed_id(2).uuid_string() + ".10.del";
  // The order matters: the last case repeats the target of the first and needs the file which that
  // one left behind.
  const Case cases[] = {
      {FaultOp::Write, 10, "An IO error occurred: 'No space left on device (os error 28)'"},
      {FaultOp::Sync, 11, "An IO error occurred: 'Input/output error (os error 5)'"},
      // The half-written file of the first case is in the way.
      {std::nullopt, 10,
       "Failed to open file for write: 'FileAlreadyExists(\"" + first_name + "\")'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path name = fixed_id(2).uuid_string() + "." + std::to_string(c.target) + ".del";
    // The fault is tied to this case's file name, which contains the target opstamp.
    if (c.op.has_value()) faulty.inject(Fault{.op = *c.op, .path = name});
    EXPECT_THAT(advance_deletes(seg, entry, c.target, opener()), IsErrWithText(c.text.c_str()));
    // Cleared after each case so that a fault cannot carry over into the next one.
    faulty.clear_faults();
    EXPECT_TRUE(entry.meta().same_record(seg.meta()));
    // The half-written file is named by no meta, so garbage collection takes
    // it; a later commit writes under its own, higher opstamp. The cursor
    // moved past the deletion: the commit retries from its own copy.
    entry = SegmentEntry(seg.meta(), queue_.cursor(), std::nullopt);
    // The fresh entry's cursor stands behind the earlier deletion, so the deletion is queued again
    // for the next case. Its matches are already in the table, hence the direct call on the queue.
    queue_.append(DeleteOperation{2, nullptr});
  }
}

}  // namespace
}  // namespace kestrix::indexer
