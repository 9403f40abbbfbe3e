/*
 * Checks the merge policy on made-up segments described only by their document and deletion
 * counts. Small helpers turn those descriptions into tracked metas with ids numbered from 1, and
 * turn the proposed ids back into input positions, so expected results read as plain index lists.
 * Both the order of the levels and the order inside a level are compared. The table test covers
 * the level walk and the deletion ratio, and the other two cover changed settings and the debug
 * text.
 */
#include "kestrix/indexer/log_merge_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrix/index/index_meta.h"
#include "kestrix/index/index_testing.h"

namespace kestrix::indexer {
namespace {

using index::DeleteMeta;
using index::InnerSegmentMeta;
using index::SegmentId;
using index::SegmentMeta;
using index::SegmentMetaInventory;

// max_doc includes the deleted documents, so {400000, 390000} leaves 10000 alive.
struct Seg {
  uint32_t max_doc;
  uint32_t deleted = 0;
};

// One meta per segment, ids 1, 2, ... in input order.
std::vector<SegmentMeta> metas(const SegmentMetaInventory& inventory,
                               const std::vector<Seg>& segs) {
  std::vector<SegmentMeta> out;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::optional<DeleteMeta> deletes;
    // Without deletions the meta gets no DeleteMeta at all, rather than one with a zero count.
    if (segs[i].deleted > 0) deletes = DeleteMeta{segs[i].deleted, 7};
    // The cast keeps ids distinct only up to 255 segments; the largest case here has 32.
    out.emplace_back(inventory.track(InnerSegmentMeta(
        index::testutil::fixed_id(static_cast<uint8_t>(i + 1)), segs[i].max_doc, deletes, false)));
  }
  return out;
}

std::vector<Seg> repeat(size_t count, Seg seg) { return std::vector<Seg>(count, seg); }

// The segments of b follow those of a, so their positions start at a.size(): 20 small ones and
// then 12 large ones put the large ones at 20 to 31.
std::vector<Seg> concat(std::vector<Seg> a, const std::vector<Seg>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Candidates as lists of input positions (0-based).
using Positions = std::vector<std::vector<size_t>>;

// Matching is by id, so it relies on the distinct ids given by metas; a repeated id would list
// several positions for one proposed segment.
Positions positions(const std::vector<MergeCandidate>& candidates,
                    const std::vector<SegmentMeta>& input) {
  Positions out;
  for (const MergeCandidate& candidate : candidates) {
    std::vector<size_t> level;
    for (const SegmentId& id : candidate.segment_ids) {
      for (size_t i = 0; i < input.size(); ++i) {
        if (input[i].id() == id) level.push_back(i);
      }
    }
    out.push_back(level);
  }
  return out;
}

// Half-open: range(3, 11) gives the eight positions 3 to 10.
std::vector<size_t> range(size_t from, size_t to) {
  std::vector<size_t> out;
  for (size_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(LogMergePolicyTest, ProposesLevelsFromTheLargestDown) {
  struct Case {
    std::string name;
    std::vector<Seg> segments;
    Positions expected;
    // A ratio cannot exceed the default of 1.0, so cases that keep it depend on the segment count
    // alone. With -1.0 even a ratio of 0.0 is above the setting, whereas a NaN from 0/0 would not
    // be.
    float del_docs_ratio = LogMergePolicy::DEFAULT_DEL_DOCS_RATIO_BEFORE_MERGE;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"all above the document limit", repeat(9, {10'000'001}), {}},
      {"seven small segments", repeat(7, {1000}), {}},
      {"eight small segments, input order kept", repeat(8, {1000}), {range(0, 8)}},
      // Levels (120000, 100000), (70000, 60000), (30000), (9000, 500, 20).
      {"four levels, none full",
       {{120000}, {100000}, {70000}, {60000}, {30000}, {9000}, {500}, {20}},
       {}},
      {"a full small and a full large level, large first",
       concat(repeat(20, {5000}), repeat(12, {300000})),
       {range(20, 32), range(0, 20)}},
      {"huge segments left out, the rest still a level",
       concat(repeat(3, {20'000'000}), repeat(8, {2000})),
       {range(3, 11)}},
      // The limit is on alive documents: deletions bring a huge one back.
      {"deletions bring a huge segment under the limit",
       concat({{20'000'000, 15'000'000}}, repeat(7, {5'000'000})),
       {range(0, 8)}},
      // Below min_layer_size every size counts as 10000, empty ones too; the
      // level lists them by max_doc, input order among equal ones.
      {"small sizes share the bottom level",
       {{0}, {9999}, {1}, {5000}, {10000}, {3}, {0}, {7000}},
       {{4, 1, 7, 3, 5, 2, 0, 6}}},
      // 2^14 opens the level; 10100 (2^13.3) is within 0.75 below and joins.
      {"a level is level_log_size wide",
       concat(repeat(4, {16384}), repeat(4, {10100})),
       {range(0, 8)}},
      // Sorted by max_doc, placed by alive count: the heavily deleted segment
      // comes first and opens a level at 2^13.3 that all the larger segments
      // after it join, since a level never moves up.
      {"a deleted segment opens a lower level that larger ones join",
       concat({{400000, 390000}}, concat(repeat(5, {300000}), repeat(2, {11000}))),
       {range(0, 8)}},
      {"without the deletions the large ones stay apart",
       concat({{400000}}, concat(repeat(5, {300000}), repeat(2, {11000}))),
       {}},
      // Only a ratio setting below 1.0 can propose a small level.
      {"a level with a deleted ratio above the setting",
       {{3000}, {3000, 1600}, {100}},
       {{0, 1, 2}},
       0.5F},
      {"a deleted ratio equal to the setting is not above it",
       {{3000}, {3000, 1500}, {100}},
       {},
       0.5F},
      {"an empty segment's ratio is 0.0", {{0}}, {{0}}, -1.0F},
      {"a ratio below the setting", {{0}, {10, 1}}, {}, 0.5F},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, since one loop runs them all.
    SCOPED_TRACE(c.name);
    SegmentMetaInventory inventory;
    const std::vector<SegmentMeta> input = metas(inventory, c.segments);
    // A new policy for each case keeps one case's ratio from reaching the next.
    LogMergePolicy policy;
    policy.set_del_docs_ratio_before_merge(c.del_docs_ratio);
    EXPECT_EQ(positions(policy.compute_merge_candidates(input), input), c.expected);
  }
}

TEST(LogMergePolicyTest, SettingsChangeTheLevels) {
  SegmentMetaInventory inventory;
  const std::vector<SegmentMeta> input =
      metas(inventory, {{120000}, {100000}, {70000}, {60000}, {30000}, {9000}, {500}, {20}});
  LogMergePolicy policy;
  // 120000 opens a level at 16.87, so anything below 16.12 starts another: 100000 (16.61) joins
  // and 70000 (16.10) does not. 30000 is alone in its level and still falls short of two.
  policy.set_min_num_segments(2);
  EXPECT_EQ(positions(policy.compute_merge_candidates(input), input),
            (Positions{{0, 1}, {2, 3}, {5, 6, 7}}));
  // Settings add up on the same policy: the minimum stays at 2 while the two largest segments drop
  // out.
  policy.set_max_docs_before_merge(99999);
  EXPECT_EQ(positions(policy.compute_merge_candidates(input), input),
            (Positions{{2, 3}, {5, 6, 7}}));
  policy.set_min_layer_size(0);
  // With the floor at 0, 20 documents count as 4.32 instead of 13.29, yet a width of 100 still
  // puts them in the level that 70000 opens.
  policy.set_level_log_size(100.0);
  EXPECT_EQ(positions(policy.compute_merge_candidates(input), input),
            (Positions{{2, 3, 4, 5, 6, 7}}));
}

TEST(LogMergePolicyTest, DebugFormListsTheSettings) {
  LogMergePolicy policy;
  // Also pins the defaults that the table test counts on, such as eight segments for a full level.
  EXPECT_EQ(policy.debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
  // 0.1F must print in its shortest form, not with the digits of its double value, and 2.0 must
  // keep its ".0".
  policy.set_del_docs_ratio_before_merge(0.1F);
  policy.set_level_log_size(2.0);
  EXPECT_EQ(policy.debug(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 2.0, del_docs_ratio_before_merge: 0.1 }");
}

}  // namespace
}  // namespace kestrix::indexer
