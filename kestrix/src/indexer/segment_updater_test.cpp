// labels: threaded
#include "kestrix/indexer/segment_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kestrix/index/index.h"
#include "kestrix/index/index_testing.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/indexer/delete_weight.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::indexer {
namespace {

using index::testutil::small_schema;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using kx::testkit::TempDir;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

// Checks what a SegmentUpdater does to the meta file and the segment files of a small index in a
// temporary folder. SetUp() builds the index and an updater that shares the stamp counter, the
// delete queue and fail_opens_ with the test body. A test builds segments with entry(), registers
// them, commits, and compares the updater's live meta with what meta_file_max_docs() reads back
// through the index. Scheduled tasks are waited on before the next step, so the results do not
// depend on timing.
class SegmentUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = index::IndexBuilder().with_schema(small_schema()).create_index(tmp_.path());
    ASSERT_THAT(created, IsOk());
    index_.emplace(std::move(created).value());
    auto updater = SegmentUpdater::create(
        *index_, stamper_, queue_.cursor(), NUM_MERGE_THREADS,
        [this](const index::Segment& segment) -> KestrixResult<std::unique_ptr<DeletionSource>> {
          // The flag is read through the captured fixture at each open, so a test can switch
          // failure on and off after the updater has been created.
          if (fail_opens_) {
            return kx::Err(KestrixError(KestrixError::InternalError{"cannot open"}));
          }
          return open_reader_deletion_source(segment);
        });
    ASSERT_THAT(updater, IsOk());
    updater_.emplace(std::move(updater).value());
  }
  // The threads are joined before the fixture's members are destroyed, since the deletion source
  // callback refers to the fixture through its captured this.
  void TearDown() override { updater_->join_threads(); }

  // A finished segment of `count` documents titled "a".
  SegmentEntry entry(size_t count) const {
    std::vector<CompactDoc> docs;
    for (size_t i = 0; i < count; ++i) {
      docs.push_back(
          index::testutil::make_doc(index_->schema(), {{"title", OwnedValue::str("a")}}).value());
    }
    auto segment = index::testutil::write_segment(*index_, docs);
    EXPECT_THAT(segment, IsOk());
    segment.value().meta().clear_temp_store_flag();
    // The cursor is taken when the entry is built. The tests append their deletion afterwards, so
    // it lies ahead of the cursor and is met at the next commit.
    return SegmentEntry(segment.value().meta(), queue_.cursor(), std::nullopt);
  }

  std::vector<uint32_t> meta_file_max_docs() const {
    std::vector<uint32_t> out;
    auto metas = index_->load_metas();
    EXPECT_THAT(metas, IsOk());
    for (const index::SegmentMeta& meta : metas.value().segments) out.push_back(meta.max_doc());
    return out;
  }

  TempDir tmp_;
  std::optional<index::Index> index_;
  OpstampCounter stamper_{Opstamp{10}};
  DeleteQueue queue_;
  bool fail_opens_ = false;
  std::optional<SegmentUpdater> updater_;
};

TEST_F(SegmentUpdaterTest, CommitListsCommittedSegmentsLargestFirst) {
  // Nothing registered: an empty list with the commit's opstamp.
  EXPECT_THAT(updater_->schedule_commit(10, std::nullopt).wait(), IsOkAndEq(Opstamp{10}));
  EXPECT_EQ(meta_file_max_docs(), std::vector<uint32_t>{});
  // Registered as 2, 5, 1, so that neither this order nor its reverse could pass for the expected
  // 5, 2, 1.
  for (size_t count : {2, 5, 1}) {
    ASSERT_THAT(updater_->schedule_add_segment(entry(count)).wait(), IsOk());
  }
  // Added but not committed: not in the meta file.
  EXPECT_EQ(meta_file_max_docs(), std::vector<uint32_t>{});
  EXPECT_THAT(updater_->schedule_commit(20, std::string("p")).wait(), IsOkAndEq(Opstamp{20}));
  EXPECT_EQ(meta_file_max_docs(), (std::vector<uint32_t>{5, 2, 1}));
  EXPECT_EQ(updater_->load_meta()->opstamp, 20u);
  EXPECT_EQ(updater_->load_meta()->payload, std::optional<std::string>("p"));
  // Merge planning took one stamp per task: the first commit, three
  // hand-overs, the second commit.
  EXPECT_EQ(stamper_.next_opstamp(), 15u);
}

TEST_F(SegmentUpdaterTest, FullyDeletedCommittedSegmentIsLeftOut) {
  ASSERT_THAT(updater_->schedule_add_segment(entry(3)).wait(), IsOk());
  ASSERT_THAT(updater_->schedule_add_segment(entry(2)).wait(), IsOk());
  const schema::Field title = index_->schema().get_field("title").value();
  auto weight = term_deletion_weight(index_->schema(), schema::Term::from_field_text(title, "a"));
  ASSERT_THAT(weight, IsOk());
  // Every document has the title "a", so this one term empties both segments. Its stamp 30 lies
  // before the commit at 40.
  queue_.append(DeleteOperation{30, weight.value()});
  EXPECT_THAT(updater_->schedule_commit(40, std::nullopt).wait(), IsOkAndEq(Opstamp{40}));
  EXPECT_EQ(meta_file_max_docs(), std::vector<uint32_t>{});
}

TEST_F(SegmentUpdaterTest, FailedDeletionsLeaveSegmentsUncommitted) {
  ASSERT_THAT(updater_->schedule_add_segment(entry(1)).wait(), IsOk());
  const schema::Field title = index_->schema().get_field("title").value();
  auto weight = term_deletion_weight(index_->schema(), schema::Term::from_field_text(title, "b"));
  ASSERT_THAT(weight, IsOk());
  queue_.append(DeleteOperation{30, weight.value()});
  // No document has the title "b", so the deletion itself would change nothing; the error below
  // comes from opening the segment.
  fail_opens_ = true;
  EXPECT_THAT(updater_->schedule_commit(40, std::nullopt).wait(),
              IsErrWithText("Internal error: 'cannot open'"));
  EXPECT_EQ(updater_->load_meta()->opstamp, 0u);
  EXPECT_EQ(meta_file_max_docs(), std::vector<uint32_t>{});
  // The segment is still registered and reaches the next commit.
  fail_opens_ = false;
  // With opens working again the same deletion on "b" removes nothing, so the segment is listed
  // with its one document.
  EXPECT_THAT(updater_->schedule_commit(41, std::nullopt).wait(), IsOkAndEq(Opstamp{41}));
  EXPECT_EQ(meta_file_max_docs(), std::vector<uint32_t>{1});
}

TEST_F(SegmentUpdaterTest, KilledUpdaterRefusesTasksAndWritesNothing) {
  ASSERT_THAT(updater_->schedule_add_segment(entry(1)).wait(), IsOk());
  updater_->kill();
  EXPECT_FALSE(updater_->is_alive());
  EXPECT_THAT(updater_->schedule_add_segment(entry(1)).wait(),
              IsErrWithText("System error.'Segment updater killed'"));
  EXPECT_THAT(updater_->schedule_commit(50, std::nullopt).wait(),
              IsErrWithText("System error.'Segment updater killed'"));
  // After kill() a direct save reports success yet leaves the file alone: the stored opstamp stays
  // 0 and does not become 50.
  EXPECT_THAT(updater_->save_metas(50, std::nullopt), IsOk());
  EXPECT_EQ(index_->load_metas().value().opstamp, 0u);
}

TEST_F(SegmentUpdaterTest, ListedFilesFollowTheLiveMetas) {
  // Held in an optional so that the test can drop its entry, and with it the segment's meta, at a
  // chosen moment.
  std::optional<SegmentEntry> kept = entry(1);
  // The names are collected while the entry exists, because they are still compared after it has
  // been reset.
  const std::set<std::filesystem::path> names = kept->meta().file_names();
  std::set<std::filesystem::path> listed = updater_->list_files();
  EXPECT_TRUE(listed.count("meta.json"));
  for (const auto& name : names) EXPECT_TRUE(listed.count(name)) << name;
  kept.reset();
  listed = updater_->list_files();
  for (const auto& name : names) EXPECT_FALSE(listed.count(name)) << name;
  // Collection deletes the files of the segment nobody holds.
  ASSERT_THAT(garbage_collect_files(*updater_), IsOk());
  for (const auto& name : names) EXPECT_FALSE(std::filesystem::exists(tmp_ / name.string()));
}

}  // namespace
}  // namespace kestrix::indexer
