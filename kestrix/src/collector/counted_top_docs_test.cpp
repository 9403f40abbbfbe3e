// CountedTopDocs against Count and TopDocs on the same segments and weight:
// its two parts must be theirs exactly, carried or not, with deletions.
#include "kestrix/collector/counted_top_docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kestrix/query/query_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::collector {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using query::testutil::Match;
using query::testutil::VecWeight;

// Three segments of ten documents whose alive matches number 4, 3 and 0. Ranked over all segments,
// the alive scores are 5, 3, 2, 2, 2, 1 and 0.5, which the limits and offsets of the cases cut at
// different places.
class CountedTopDocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = query::testutil::make_index(temp_.path(), {10, 10, 10});
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
    // The middle segment loses its best match and one tied with another
    // segment's; the last loses every match.
    ASSERT_THAT(index_->delete_docs(1, std::vector<DocId>{2, 6}), IsOk());
    ASSERT_THAT(index_->delete_docs(2, std::vector<DocId>{0, 1, 9}), IsOk());
    for (uint32_t ord = 0; ord < 3; ++ord) {
      auto reader = index_->open_reader(ord);
      ASSERT_THAT(reader, IsOk());
      readers_.push_back(std::move(reader).value());
    }
    weight_.set_matches(readers_[0].segment_id(), {{1, 2.0f}, {3, 5.0f}, {4, 2.0f}, {8, 1.0f}});
    // Document 2 scores 9 but is deleted, so it must not raise the pruning threshold: with a limit
    // of 1 and no carry, document 5 with score 3 still has to be found after it.
    weight_.set_matches(readers_[1].segment_id(),
                        {{0, 2.0f}, {2, 9.0f}, {5, 3.0f}, {6, 2.0f}, {7, 0.5f}});
    weight_.set_matches(readers_[2].segment_id(), {{0, 7.0f}, {1, 1.0f}, {9, 4.0f}});
  }

  // Collects the segments in order and merges their fruits, for either collector. One carry passes
  // through the whole loop, so what earlier segments found can raise the floor for later ones;
  // without carrying it stays unused.
  template <class C>
  KestrixResult<typename C::Fruit> search(const C& collector, bool carried) const {
    std::vector<typename C::SegmentFruit> fruits;
    auto carry = collector.start_carry();
    for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
      KX_TRY(typename C::SegmentFruit fruit,
             carried ? collector.collect_segment_carried(weight_, ord, readers_[ord], carry)
                     : collector.collect_segment(weight_, ord, readers_[ord]));
      fruits.push_back(std::move(fruit));
    }
    return collector.merge_segment_results(std::move(fruits));
  }

  // The count from Count alone, as a reference independent of CountedTopDocs.
  uint64_t count() const {
    std::vector<uint64_t> counts;
    for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
      counts.push_back(Count().collect_segment(weight_, ord, readers_[ord]).value());
    }
    return Count().merge_segment_results(counts).value();
  }

  // Declared first and so destroyed last, after the index and readers opened on its path.
  kx::testkit::TempDir temp_;
  std::optional<index::testutil::TestIndex> index_;
  std::vector<index::SegmentReader> readers_;
  VecWeight weight_;
};

TEST_F(CountedTopDocsTest, GivesTheCountAndTheHitsOfTheTwoSearches) {
  ASSERT_EQ(count(), 7u);
  struct Case {
    uint64_t limit;
    uint64_t offset;
  };
  // The last two cases reach the end of the 7 hits: offset 6 leaves one hit though two are wanted,
  // and offset 7 leaves none. The count must stay 7 in both. With limit 1 carried, the first
  // segment sets the floor to 5, so the second yields no hit yet still adds 3 to the count.
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 1}, Case{10, 0}, Case{2, 6}, Case{1, 7}}) {
    for (const bool carried : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << "limit " << c.limit << " offset " << c.offset << (carried ? " carried" : ""));
      const TopDocs top = TopDocs::with_limit(c.limit).value().with_offset(c.offset);
      const CountedTopDocs counted(top);
      EXPECT_TRUE(counted.needs_scoring());
      auto found = search(counted, carried);
      ASSERT_THAT(found, IsOk());
      EXPECT_EQ(found->count, 7u);
      // Run in the same mode as the search above, so carried hits are compared with carried hits.
      auto expected = search(top, carried);
      ASSERT_THAT(expected, IsOk());
      EXPECT_EQ(found->hits, *expected);
    }
  }
}

TEST_F(CountedTopDocsTest, FailsAsTheWeightFails) {
  weight_.fail_with("broken");
  const CountedTopDocs counted(TopDocs::with_limit(3).value());
  // The count runs first, so its failure is the one returned here, before any hits are collected.
  // The carried call below takes the same path and must give the same error.
  EXPECT_THAT(counted.collect_segment(weight_, 0, readers_[0]),
              IsErrWithText("An invalid argument was passed: 'broken'"));
  auto carry = counted.start_carry();
  EXPECT_THAT(counted.collect_segment_carried(weight_, 0, readers_[0], carry),
              IsErrWithText("An invalid argument was passed: 'broken'"));
}

}  // namespace
}  // namespace kestrix::collector
