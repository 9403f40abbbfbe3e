// Count over real segments, with and without deletions.
#include "kestrix/collector/count.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "kestrix/query/query_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::collector {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using query::testutil::Match;
using query::testutil::VecWeight;

// Matches on documents 0, step, 2 * step and so on while below the bound, each scored 1: every(3,
// 10) gives 0, 3, 6 and 9. A step of 0 would never end.
std::vector<Match> every(DocId step, DocId below) {
  std::vector<Match> matches;
  for (DocId d = 0; d < below; d += step) matches.push_back({d, 1.0f});
  return matches;
}

TEST(CountTest, CountsAliveMatchesOfEverySegment) {
  kx::testkit::TempDir temp;
  auto index = query::testutil::make_index(temp.path(), {128, 300, 10});
  ASSERT_THAT(index, IsOk());
  // Document 3 is deleted but, being odd, is no match of this segment, so its deletion must not
  // lower the count: 150 - 3 = 147, not 146.
  ASSERT_THAT(index->delete_docs(1, std::vector<DocId>{0, 2, 3, 298}), IsOk());
  ASSERT_THAT(index->delete_docs(2, std::vector<DocId>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), IsOk());
  VecWeight weight;
  std::vector<index::SegmentReader> readers;
  // Opened after the deletions, which the expected counts depend on. Each reader's segment id then
  // keys the matches given to the weight.
  for (size_t ord = 0; ord < 3; ++ord) {
    auto reader = index->open_reader(ord);
    ASSERT_THAT(reader, IsOk());
    readers.push_back(std::move(reader).value());
  }
  weight.set_matches(readers[0].segment_id(), every(1, 128));  // exactly two blocks
  weight.set_matches(readers[1].segment_id(), every(2, 300));  // 150, of which 0, 2, 298 deleted
  weight.set_matches(readers[2].segment_id(), every(3, 10));   // all deleted

  const Count count;
  EXPECT_FALSE(count.needs_scoring());
  std::vector<uint64_t> fruits;
  for (uint32_t ord = 0; ord < 3; ++ord) {
    auto fruit = count.collect_segment(weight, ord, readers[ord]);
    ASSERT_THAT(fruit, IsOk());
    fruits.push_back(*fruit);
  }
  EXPECT_EQ(fruits, (std::vector<uint64_t>{128, 147, 0}));
  EXPECT_THAT(count.merge_segment_results(fruits), IsOkAndEq(uint64_t{275}));
  // With no segments the summing loop never runs, so the total is 0 rather than an error.
  EXPECT_THAT(count.merge_segment_results({}), IsOkAndEq(uint64_t{0}));

  // Set last, since the calls above need a weight that works. The weight's error must come out of
  // collect_segment unchanged.
  weight.fail_with("broken");
  EXPECT_THAT(count.collect_segment(weight, 0, readers[0]),
              IsErrWithText("An invalid argument was passed: 'broken'"));
}

}  // namespace
}  // namespace kestrix::collector
