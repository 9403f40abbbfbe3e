/*
 * Exercises the register alone first, then the manager that pairs two of them. The fixture
 * supplies metas tracked by one inventory and entries with cursors on one delete queue, so a test
 * can count the metas still alive and see what a cursor reaches. Segments are named by a small id
 * byte, and most checks compare ids without regard to order because the registers promise none.
 * The manager tests start from committed metas, add uncommitted entries, run one operation and
 * then look at both registers.
 */
#include "kestrix/indexer/segment_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrix/index/index_testing.h"
#include "kx/log.h"
#include "kx/testkit/matchers.h"

namespace kestrix::indexer {
namespace {

using index::SegmentId;
using index::SegmentMeta;
using index::testutil::fixed_id;
using kestrix_common::BitSet;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

std::vector<SegmentId> ids_of(const std::vector<SegmentMeta>& metas) {
  std::vector<SegmentId> ids;
  for (const SegmentMeta& meta : metas) ids.push_back(meta.id());
  return ids;
}

std::vector<SegmentId> ids_of(const std::vector<SegmentEntry>& entries) {
  std::vector<SegmentId> ids;
  for (const SegmentEntry& entry : entries) ids.push_back(entry.segment_id());
  return ids;
}

// Segment metas of one inventory, and entries over them with cursors on one
// delete queue.
class SegmentManagerTest : public ::testing::Test {
 protected:
  // With deleted at 0 the meta carries no deletion record at all; otherwise it is rebuilt with
  // that many deletions. The alive set of an entry is not filled to match, which is enough for
  // code that reads the counts alone.
  SegmentMeta meta(uint8_t id_byte, uint32_t max_doc = 10, uint32_t deleted = 0) const {
    SegmentMeta meta(
        inventory_.track(index::InnerSegmentMeta(fixed_id(id_byte), max_doc, std::nullopt, true)));
    return deleted == 0 ? meta : meta.with_deletes(deleted, 1);
  }
  // The cursor is taken at the moment of the call, so operations appended to the queue afterwards
  // are the ones it will see.
  SegmentEntry entry(uint8_t id_byte, uint32_t max_doc = 10, uint32_t deleted = 0) const {
    return SegmentEntry(meta(id_byte, max_doc, deleted), queue_.cursor(), std::nullopt);
  }
  // Counts the metas the inventory still lists. A meta drops out when its last holder goes, which
  // lets tests detect entries that were kept too long.
  size_t live_metas() const { return inventory_.list().size(); }

  index::SegmentMetaInventory inventory_;
  DeleteQueue queue_;
};

TEST_F(SegmentManagerTest, RegisterReplacesAnEntryOfTheSameIdAndReleasesIt) {
  SegmentRegister reg;
  reg.insert_entry(entry(1, 10));
  EXPECT_EQ(live_metas(), 1u);
  // Same id, different size: the second entry must take the place of the first. The count of 1 in
  // the inventory shows that the old meta was released, and max_doc 20 shows that the new one won.
  reg.insert_entry(entry(1, 20));
  EXPECT_EQ(reg.len(), 1u);
  EXPECT_EQ(live_metas(), 1u);  // the first meta went with its entry
  EXPECT_EQ(reg.get_entry(fixed_id(1))->meta().max_doc(), 20u);
  reg.insert_entry(entry(2));
  EXPECT_THAT(reg.segment_ids(), UnorderedElementsAre(fixed_id(1), fixed_id(2)));

  reg.remove_entry(fixed_id(3));  // absent: nothing changes
  EXPECT_EQ(reg.len(), 2u);
  reg.remove_entry(fixed_id(1));
  EXPECT_THAT(reg.segment_ids(), UnorderedElementsAre(fixed_id(2)));
  EXPECT_FALSE(reg.get_entry(fixed_id(1)).has_value());

  // Clearing must release the metas as well as the ids, and leave a register that accepts entries
  // again.
  reg.clear();
  EXPECT_EQ(reg.len(), 0u);
  EXPECT_EQ(live_metas(), 0u);
  reg.insert_entry(entry(4));
  EXPECT_THAT(ids_of(reg.segment_entries()), UnorderedElementsAre(fixed_id(4)));
}

TEST_F(SegmentManagerTest, RegisterAnswersHoldsAllAndMergeableSegments) {
  SegmentRegister reg;
  for (uint8_t b : {1, 2, 3}) reg.insert_entry(entry(b));
  const std::vector<SegmentId> none;
  const std::vector<SegmentId> two = {fixed_id(3), fixed_id(1)};
  const std::vector<SegmentId> with_absent = {fixed_id(1), fixed_id(9)};
  // No ids means nothing is missing, so the answer is true even for the empty register below. The
  // manager relies on this when a merge names no segments.
  EXPECT_TRUE(reg.holds_all(none));
  EXPECT_TRUE(reg.holds_all(two));
  EXPECT_FALSE(reg.holds_all(with_absent));
  EXPECT_FALSE(SegmentRegister().holds_all(two));
  EXPECT_TRUE(SegmentRegister().holds_all(none));

  EXPECT_THAT(ids_of(reg.get_mergeable_segments({})),
              UnorderedElementsAre(fixed_id(1), fixed_id(2), fixed_id(3)));
  // Id 9 is excluded without being registered, which has no effect; 2 is left out and 1 and 3
  // remain.
  EXPECT_THAT(ids_of(reg.get_mergeable_segments({fixed_id(2), fixed_id(9)})),
              UnorderedElementsAre(fixed_id(1), fixed_id(3)));
}

// Reads hand out copies: a copy's cursor and alive set move on their own, and
// the entry in the register changes only when it is replaced.
TEST_F(SegmentManagerTest, CopiesOfEntriesAdvanceIndependently) {
  SegmentRegister reg;
  // Ten documents with number 4 removed leave 9 alive, the length checked at the end.
  BitSet alive = BitSet::with_max_value_and_full(10);
  alive.remove(4);
  reg.insert_entry(SegmentEntry(meta(1), queue_.cursor(), alive));
  // Appended after the cursor was taken, so the cursor stored in the register has exactly this
  // operation ahead of it.
  queue_.append(DeleteOperation{5, nullptr});

  SegmentEntry copy = *reg.get_entry(fixed_id(1));
  ASSERT_NE(copy.delete_cursor().current(), nullptr);
  // Steps past the single operation, so this copy reaches the end of the queue while the stored
  // entry stays where it was.
  copy.delete_cursor().step();
  EXPECT_EQ(copy.delete_cursor().current(), nullptr);
  // The cursors now differ, but both entries still refer to the same meta record.
  EXPECT_TRUE(copy.meta().same_record(reg.get_entry(fixed_id(1))->meta()));

  // A second copy has to start at operation 5 again; if the first had shared its cursor with the
  // register, current() would be null here.
  SegmentEntry again = *reg.get_entry(fixed_id(1));
  ASSERT_NE(again.delete_cursor().current(), nullptr);
  EXPECT_EQ(again.delete_cursor().current()->opstamp, 5u);
  ASSERT_TRUE(again.alive_bitset().has_value());
  EXPECT_EQ(again.alive_bitset()->len(), 9u);
  EXPECT_FALSE(again.alive_bitset()->contains(4));
}

TEST_F(SegmentManagerTest, StartsWithTheCommittedMetas) {
  // The cursor must be taken before the append, or the entries would start behind the deletion and
  // see nothing.
  const DeleteCursor cursor = queue_.cursor();
  queue_.append(DeleteOperation{3, nullptr});
  SegmentManager manager = SegmentManager::from_committed_metas({meta(1), meta(2)}, cursor);
  EXPECT_THAT(ids_of(manager.committed_metas()), UnorderedElementsAre(fixed_id(1), fixed_id(2)));
  std::vector<SegmentEntry> entries = manager.all_entries();
  ASSERT_EQ(entries.size(), 2u);
  for (SegmentEntry& e : entries) {
    EXPECT_FALSE(e.alive_bitset().has_value());
    // Each a copy of the cursor: both see the deletion queued after it.
    ASSERT_NE(e.delete_cursor().current(), nullptr);
    // Moves this copy to the end. If the two entries shared a cursor, the check above would fail
    // for the second one.
    e.delete_cursor().step();
  }
  EXPECT_TRUE(manager.read()->uncommitted.segment_ids().empty());
  EXPECT_EQ(manager.read()->committed.len(), 2u);
}

TEST_F(SegmentManagerTest, CommitMovesEntriesAndDropsThoseLeftOut) {
  SegmentManager manager =
      SegmentManager::from_committed_metas({meta(1), meta(2)}, queue_.cursor());
  manager.add_uncommitted(entry(3));
  manager.add_uncommitted(entry(4));

  // A snapshot of copies: the commit below empties the registers without touching it.
  const std::vector<SegmentEntry> all = manager.all_entries();
  ASSERT_EQ(all.size(), 4u);
  // Uncommitted first, then committed, each part in no particular order.
  EXPECT_THAT(ids_of({all[0], all[1]}), UnorderedElementsAre(fixed_id(3), fixed_id(4)));
  EXPECT_THAT(ids_of({all[2], all[3]}), UnorderedElementsAre(fixed_id(1), fixed_id(2)));

  std::vector<SegmentEntry> kept;
  for (const SegmentEntry& e : all) {
    // Leaves out 4, an uncommitted segment, so the commit has to promote 3, keep 1 and 2, and
    // forget 4.
    if (e.segment_id() != fixed_id(4)) kept.push_back(e);
  }
  manager.commit_entries(kept);  // segment 4 left out
  EXPECT_THAT(ids_of(manager.committed_metas()),
              UnorderedElementsAre(fixed_id(1), fixed_id(2), fixed_id(3)));
  EXPECT_TRUE(manager.read()->uncommitted.segment_ids().empty());
  EXPECT_THAT(ids_of(manager.all_entries()),
              UnorderedElementsAre(fixed_id(1), fixed_id(2), fixed_id(3)));
}

TEST_F(SegmentManagerTest, DropsOnlyCommittedSegmentsWithoutAliveDocuments) {
  // Segment 1 has 10 of 10 documents deleted and must go, while segment 2 has 9 of 10 deleted and
  // stays for its one live document. Segment 3, with 5 of 5 deleted, would qualify too but is
  // uncommitted.
  SegmentManager manager =
      SegmentManager::from_committed_metas({meta(1, 10, 10), meta(2, 10, 9)}, queue_.cursor());
  manager.add_uncommitted(entry(3, 5, 5));
  manager.drop_fully_deleted_segments();
  EXPECT_THAT(ids_of(manager.committed_metas()), UnorderedElementsAre(fixed_id(2)));
  EXPECT_THAT(manager.read()->uncommitted.segment_ids(), UnorderedElementsAre(fixed_id(3)));
  // Committed, the uncommitted one goes at the next drop.
  manager.commit_entries(manager.all_entries());
  manager.drop_fully_deleted_segments();
  EXPECT_THAT(ids_of(manager.committed_metas()), UnorderedElementsAre(fixed_id(2)));
}

TEST_F(SegmentManagerTest, MergeableMetasLeaveOutSegmentsInMerge) {
  SegmentManager manager =
      SegmentManager::from_committed_metas({meta(1), meta(2)}, queue_.cursor());
  manager.add_uncommitted(entry(3));
  manager.add_uncommitted(entry(4));
  // One id from each register is in a merge, which shows that the same set filters both lists.
  const auto [committed, uncommitted] = manager.mergeable_metas({fixed_id(1), fixed_id(4)});
  EXPECT_THAT(ids_of(committed), UnorderedElementsAre(fixed_id(2)));
  EXPECT_THAT(ids_of(uncommitted), UnorderedElementsAre(fixed_id(3)));
  const auto [all_committed, all_uncommitted] = manager.mergeable_metas({});
  EXPECT_EQ(all_committed.size(), 2u);
  EXPECT_EQ(all_uncommitted.size(), 2u);
}

TEST_F(SegmentManagerTest, EntriesForMergeComeFromOneRegisterInTheGivenOrder) {
  SegmentManager manager =
      SegmentManager::from_committed_metas({meta(1), meta(2)}, queue_.cursor());
  manager.add_uncommitted(entry(3));
  manager.add_uncommitted(entry(4));
  // A list of ids to request and the ids expected back, compared in order.
  struct Case {
    std::vector<SegmentId> ids;
    std::optional<std::vector<SegmentId>> expected;  // none: refused
  };
  // The first two cases ask in descending order, so a result that followed the register's own
  // order could be told apart. The empty request succeeds with no entries, because every register
  // holds all of nothing.
  const Case cases[] = {
      {{fixed_id(4), fixed_id(3)}, std::vector{fixed_id(4), fixed_id(3)}},
      {{fixed_id(2), fixed_id(1)}, std::vector{fixed_id(2), fixed_id(1)}},
      {{}, std::vector<SegmentId>{}},
      {{fixed_id(1), fixed_id(3)}, std::nullopt},  // split between the registers
      {{fixed_id(1), fixed_id(9)}, std::nullopt},  // not registered
  };
  for (const Case& c : cases) {
    auto entries = manager.entries_for_merge(c.ids);
    if (c.expected.has_value()) {
      ASSERT_TRUE(entries.is_ok());
      // Compared with plain equality, unlike the other id checks, since the order of the request
      // must be kept.
      EXPECT_EQ(ids_of(*entries), *c.expected);
    } else {
      EXPECT_THAT(entries, IsErrWithText("An invalid argument was passed: 'Merge operation sent "
                                         "for segments that are not all uncommitted or "
                                         "committed.'"));
    }
  }
}

TEST_F(SegmentManagerTest, MergedSegmentsAreReplacedInTheirOwnRegister) {
  SegmentManager manager =
      SegmentManager::from_committed_metas({meta(1), meta(2)}, queue_.cursor());
  manager.add_uncommitted(entry(3));
  manager.add_uncommitted(entry(4));
  manager.add_uncommitted(entry(5));

  const std::vector<SegmentId> uncommitted = {fixed_id(3), fixed_id(4)};
  // The result is false because the sources were uncommitted. Segment 6 takes the place of 3 and 4
  // there, and 5, which had no part in the merge, stays.
  EXPECT_THAT(manager.replace_merged_segments(uncommitted, entry(6)), IsOkAndEq(false));
  EXPECT_THAT(manager.read()->uncommitted.segment_ids(),
              UnorderedElementsAre(fixed_id(5), fixed_id(6)));

  const std::vector<SegmentId> committed = {fixed_id(1), fixed_id(2)};
  // True tells the caller that the committed set changed, so 7 must appear there and the
  // uncommitted register must not.
  EXPECT_THAT(manager.replace_merged_segments(committed, entry(7)), IsOkAndEq(true));
  EXPECT_THAT(ids_of(manager.committed_metas()), UnorderedElementsAre(fixed_id(7)));

  // A merge whose documents were all deleted yields no segment.
  const std::vector<SegmentId> last = {fixed_id(7)};
  // Removing 7 without a successor empties the committed register, and the call still counts as a
  // success.
  EXPECT_THAT(manager.replace_merged_segments(last, std::nullopt), IsOkAndEq(true));
  EXPECT_TRUE(manager.committed_metas().empty());
  EXPECT_THAT(manager.read()->uncommitted.segment_ids(),
              UnorderedElementsAre(fixed_id(5), fixed_id(6)));
}

TEST_F(SegmentManagerTest, ReplacingUnknownSegmentsFailsLogsAndChangesNothing) {
  SegmentManager manager = SegmentManager::from_committed_metas({meta(1)}, queue_.cursor());
  manager.add_uncommitted(entry(2));
  std::vector<std::string> warnings;
  // The sink is kept so it can be put back; the filter on level and target ignores messages from
  // other code.
  const kx::log::Sink previous =
      kx::log::set_sink([&](kx::log::Level level, std::string_view target, std::string_view text) {
        if (level == kx::log::Level::Warn && target == "kestrix::indexer::segment_manager") {
          warnings.emplace_back(text);
        }
      });
  // Both ids are registered, but in different registers, so no single one holds them all and the
  // request is refused.
  const std::vector<SegmentId> ids = {fixed_id(1), fixed_id(2)};
  auto replaced = manager.replace_merged_segments(ids, entry(3));
  // Restored before any check, because the test's sink writes to a local vector that must not be
  // used after the test ends.
  kx::log::set_sink(previous);

  EXPECT_THAT(replaced, IsErrWithText("An invalid argument was passed: 'The segments that were "
                                      "merged could not be found in the SegmentManager. This is "
                                      "not necessarily a bug, and can happen after a rollback "
                                      "for instance.'"));
  const std::string seg1 = fixed_id(1).debug();
  const std::string seg2 = fixed_id(2).debug();
  // Each register holds a single id, so the text is fixed despite the registers having no order.
  // The two messages must come in this sequence.
  EXPECT_THAT(warnings,
              ::testing::ElementsAre("segment_ids: [" + seg1 + ", " + seg2 + "], committed_ids: [" +
                                         seg1 + "], uncommitted_ids [" + seg2 + "]",
                                     "couldn't find segment in SegmentManager"));
  EXPECT_THAT(ids_of(manager.committed_metas()), UnorderedElementsAre(fixed_id(1)));
  EXPECT_THAT(manager.read()->uncommitted.segment_ids(), UnorderedElementsAre(fixed_id(2)));
  EXPECT_EQ(live_metas(), 2u);  // the merged entry was dropped
}

TEST_F(SegmentManagerTest, WriteGuardChangesTheRegisters) {
  SegmentManager manager = SegmentManager::from_committed_metas({}, queue_.cursor());
  {
    // The guard holds the exclusive lock until the block ends. Without the block, all_entries()
    // below would wait for a lock its own thread holds.
    SegmentManager::WriteGuard registers = manager.write();
    registers->uncommitted.insert_entry(entry(1));
  }
  EXPECT_THAT(ids_of(manager.all_entries()), UnorderedElementsAre(fixed_id(1)));
}

}  // namespace
}  // namespace kestrix::indexer
