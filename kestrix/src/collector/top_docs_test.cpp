// TopDocs over real segments (with and without deletions) and a weight of
// fixed matches, segment by segment and then merged, as a search does.
#include "kestrix/collector/top_docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kestrix/query/query_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::collector {
namespace {

using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using query::testutil::Match;
using query::testutil::VecWeight;
using Hits = TopDocs::Fruit;

// Passed as a limit or an offset to push limit + offset, or its double, past 64 bits.
constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();

// Segments of the given sizes, their deletions, and a weight whose matches
// are set per segment.
class TopDocsTest : public ::testing::Test {
 protected:
  // Call it once per test, before `set` or `search`: readers are appended, so position in
  // `readers_` equals the segment's position in `sizes`. `deleted` may be shorter than `sizes`;
  // the segments beyond its end keep all their documents. It returns void because the ASSERT
  // macros leave the function with a bare return.
  void open(const std::vector<uint32_t>& sizes,
            const std::vector<std::vector<DocId>>& deleted = {}) {
    auto index = query::testutil::make_index(temp_.path(), sizes);
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
    for (size_t ord = 0; ord < deleted.size(); ++ord) {
      if (!deleted[ord].empty()) {
        ASSERT_THAT(index_->delete_docs(ord, deleted[ord]), IsOk());
      }
    }
    // Readers are opened after the deletions are written, so that they report those documents as
    // deleted.
    for (size_t ord = 0; ord < sizes.size(); ++ord) {
      auto reader = index_->open_reader(ord);
      ASSERT_THAT(reader, IsOk());
      readers_.push_back(std::move(reader).value());
    }
  }

  // Matches are keyed by segment id, which is read from the open reader, so `open` has to come
  // first; `at` throws for a segment that was not opened.
  void set(size_t ord, std::vector<Match> matches) {
    weight_.set_matches(readers_.at(ord).segment_id(), std::move(matches));
  }

  // Each segment on its own, or (carried) each starting from what the
  // earlier ones found, as a search on one thread does.
  KestrixResult<Hits> search(const TopDocs& top_docs, bool carried = false) const {
    std::vector<Hits> fruits;
    // One carry serves the whole loop. Made inside it, every segment would start from the lowest
    // floor again and the carried path would test nothing.
    TopDocs::Carry carry = top_docs.start_carry();
    // Segments go in ascending order. A carried floor refuses equal scores, which is right only if
    // the hits already found are in lower segments and so win the tie.
    for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
      // The first segment that fails ends the search: KX_TRY returns its error, and neither the
      // later segments nor the merge run.
      KX_TRY(Hits fruit, carried
                             ? top_docs.collect_segment_carried(weight_, ord, readers_[ord], carry)
                             : top_docs.collect_segment(weight_, ord, readers_[ord]));
      fruits.push_back(std::move(fruit));
    }
    return top_docs.merge_segment_results(std::move(fruits));
  }

  // `with_limit` fails on 0, so pass at least 1. EXPECT is used because ASSERT cannot stand in a
  // function that returns a value.
  static TopDocs top(uint64_t limit, uint64_t offset = 0) {
    auto top_docs = TopDocs::with_limit(limit);
    EXPECT_THAT(top_docs, IsOk());
    return top_docs->with_offset(offset);
  }

  // Declared first, hence destroyed last: the directory outlives the index and the readers that
  // work on its files.
  kx::testkit::TempDir temp_;
  std::optional<TestIndex> index_;
  std::vector<index::SegmentReader> readers_;
  // Shared by the segments of a test. Its `pruning_answers` hold the thresholds returned during
  // the latest segment collection, not a running list.
  VecWeight weight_;
};

TEST_F(TopDocsTest, RefusesALimitOfZero) {
  EXPECT_THAT(TopDocs::with_limit(0),
              IsErrWithText("An invalid argument was passed: 'Limit must be strictly greater "
                            "than 0.'"));
  // Limit and offset are reported separately as given, not as the 10 hits that have to be ranked
  // to fill this page.
  const TopDocs top_docs = top(3, 7);
  EXPECT_TRUE(top_docs.needs_scoring());
  EXPECT_EQ(top_docs.limit(), 3u);
  EXPECT_EQ(top_docs.offset(), 7u);
}

TEST_F(TopDocsTest, EqualScoresGoToTheLowerSegmentThenTheLowerDoc) {
  open({10, 10});
  set(0, {{1, 1.0f}, {2, 3.0f}, {5, 1.0f}, {9, 3.0f}});
  set(1, {{0, 3.0f}, {1, 2.0f}, {2, 4.0f}});
  // One segment alone, limit 2: (3.0, doc 2), (3.0, doc 9).
  EXPECT_THAT(top(2).collect_segment(weight_, 0, readers_[0]),
              IsOkAndEq(Hits{{3.0f, {0, 2}}, {3.0f, {0, 9}}}));
  // Seven matches compete for five places, so both 1.0s fall out. Among the 3.0s, doc 0 of segment
  // 1 comes after doc 9 of segment 0: the segment is compared before the doc.
  EXPECT_THAT(search(top(5)),
              IsOkAndEq(Hits{
                  {4.0f, {1, 2}}, {3.0f, {0, 2}}, {3.0f, {0, 9}}, {3.0f, {1, 0}}, {2.0f, {1, 1}}}));
}

TEST_F(TopDocsTest, LimitsAndOffsetsIncludingOnesNearTheTopOf64Bits) {
  open({10, 10});
  set(0, {{3, 4.0f}, {4, 2.0f}});
  set(1, {{0, 3.0f}, {8, 1.0f}});
  // The four matches in hit order; every expected page below is a slice of this list.
  const Hits all = {{4.0f, {0, 3}}, {3.0f, {1, 0}}, {2.0f, {0, 4}}, {1.0f, {1, 8}}};
  struct Case {
    uint64_t limit;
    uint64_t offset;
    // Start of the slice in `all`, and its length; an empty page uses 0 and 0 whatever its offset.
    size_t first;
    size_t count;
  };
  // In {3, 2, 2, 2} the offset skips two of four hits and two are left for a limit of 3. In {MAX,
  // 1, 1, 3} a plain 64-bit sum would wrap to 0 and lose three hits. In {MAX / 2 + 1, 3, 3, 1} the
  // sum still fits, but twice the sum would wrap to 6.
  const Case cases[] = {
      {3, 2, 2, 2},   {1, 0, 0, 1},     {2, 1, 1, 2},           {4, 0, 0, 4},
      {4, 4, 0, 0},   {1, 5, 0, 0},     {MAX, 0, 0, 4},         {MAX, 1, 1, 3},
      {1, MAX, 0, 0}, {MAX, MAX, 0, 0}, {MAX / 2 + 1, 3, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << " offset " << c.offset);
    const Hits expected(all.begin() + static_cast<ptrdiff_t>(c.first),
                        all.begin() + static_cast<ptrdiff_t>(c.first + c.count));
    EXPECT_THAT(search(top(c.limit, c.offset)), IsOkAndEq(expected));
  }
}

TEST_F(TopDocsTest, DeletedAndUnscorableMatchesAreNeverCollected) {
  // Segment 0 loses docs 1 and 3, its two best matches; segment 1 keeps everything; segment 2 has
  // no document left.
  open({10, 10, 10}, {{1, 3}, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}});
  const Score nan = std::numeric_limits<Score>::quiet_NaN();
  // A score must be above this value to be collected, so it is refused together with negative
  // infinity and NaN, while the ordinary negative score -1.0 gets in.
  const Score lowest = std::numeric_limits<Score>::lowest();
  set(0, {{1, 9.0f}, {2, 1.0f}, {3, 8.0f}, {4, nan}, {5, -INFINITY}, {6, lowest}, {7, 0.5f}});
  set(1, {{4, nan}, {5, -INFINITY}, {6, lowest}, {7, -1.0f}});
  set(2, {{0, 100.0f}, {9, 50.0f}});  // every document deleted
  // Checked alone as well: a segment without alive documents gives an empty result, not an error,
  // although its weight still has matches.
  EXPECT_THAT(top(2).collect_segment(weight_, 2, readers_[2]), IsOkAndEq(Hits{}));
  EXPECT_THAT(search(top(10)), IsOkAndEq(Hits{{1.0f, {0, 2}}, {0.5f, {0, 7}}, {-1.0f, {1, 7}}}));
}

TEST_F(TopDocsTest, HandsTheThresholdBackToTheWeight) {
  open({5, 5}, {{}, {3}});
  // Both segments get the same matches, so the answers differ only through the deletion of doc 3
  // in segment 1.
  const std::vector<Match> matches = {{0, 1.0f}, {1, 3.0f}, {2, 2.0f}, {3, 5.0f}, {4, 4.0f}};
  set(0, matches);
  set(1, matches);
  const Score lowest = std::numeric_limits<Score>::lowest();
  // Limit 1: once the page is full, the worst hit kept (here the best so
  // far) after every offer; the weight then offers only what beats it.
  EXPECT_THAT(top(1).collect_segment(weight_, 0, readers_[0]), IsOkAndEq(Hits{{5.0f, {0, 3}}}));
  // Docs 0, 1 and 3 are offered. Doc 2 (2.0) does not beat 3.0 and doc 4 (4.0) does not beat 5.0,
  // so neither gets an answer.
  EXPECT_EQ(weight_.pruning_answers(), (std::vector<Score>{1.0f, 3.0f, 5.0f}));
  // With deletions: a deleted document answers the last threshold again.
  EXPECT_THAT(top(1).collect_segment(weight_, 1, readers_[1]), IsOkAndEq(Hits{{4.0f, {1, 4}}}));
  // Doc 3 (5.0) beats 3.0 and is offered, but it is deleted: the answer stays 3.0, and doc 4 (4.0)
  // can still enter.
  EXPECT_EQ(weight_.pruning_answers(), (std::vector<Score>{1.0f, 3.0f, 3.0f, 4.0f}));
  // Limit 2: none until two are kept.
  EXPECT_THAT(top(2).collect_segment(weight_, 0, readers_[0]),
              IsOkAndEq(Hits{{5.0f, {0, 3}}, {4.0f, {0, 4}}}));
  // Kept scores after each offer: {1}, {3, 1}, {3, 2}, {5, 3}, {5, 4}. The answer is the lower of
  // the two, and the lowest score while there is just one.
  EXPECT_EQ(weight_.pruning_answers(), (std::vector<Score>{lowest, 1.0f, 2.0f, 3.0f, 4.0f}));
}

TEST_F(TopDocsTest, AgreesWithASortOfEveryAliveMatch) {
  // A fixed seed and plain `rng() %` draws give the same matches on each run, so a failure can be
  // repeated.
  const uint32_t seed = 1216;
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  // The sizes include a one-document segment, and the deletions include both the first and the
  // last document of segment 2.
  open({300, 1, 500, 90}, {{}, {}, {0, 7, 100, 101, 102, 499}, {5}});
  std::vector<std::pair<Score, DocAddress>> reference;
  for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
    std::vector<Match> matches;
    for (DocId doc = 0; doc < readers_[ord].max_doc(); ++doc) {
      if (rng() % 3 == 0) continue;
      // Coarse scores: ties within and across segments.
      const Score score = static_cast<Score>(rng() % 20) * 0.25f;
      matches.push_back({doc, score});
      // Deleted documents stay in the weight's matches and are left out of the reference alone, so
      // the collector has to filter them.
      if (!readers_[ord].is_deleted(doc)) reference.emplace_back(score, DocAddress{ord, doc});
    }
    set(ord, matches);
  }
  // The hit order written out independently: higher score first, then the lower address.
  std::sort(reference.begin(), reference.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  // A limit of 1000 exceeds the 891 documents and returns every alive match; an offset of 10000
  // lies past them all and returns an empty page.
  for (const auto& [limit, offset] : std::vector<std::pair<uint64_t, uint64_t>>{
           {1, 0}, {10, 0}, {10, 5}, {7, 300}, {1000, 0}, {3, 598}, {50, 10000}}) {
    SCOPED_TRACE(testing::Message() << "limit " << limit << " offset " << offset);
    // Both ends are clamped to the list, which keeps the iterators valid when the page starts or
    // ends beyond it.
    const size_t first = std::min<size_t>(offset, reference.size());
    const size_t last = std::min<size_t>(first + limit, reference.size());
    const Hits expected(reference.begin() + static_cast<ptrdiff_t>(first),
                        reference.begin() + static_cast<ptrdiff_t>(last));
    EXPECT_THAT(search(top(limit, offset)), IsOkAndEq(expected));
    // Carrying the floor may save work but must not change the page, so both ways are held to the
    // same reference.
    EXPECT_THAT(search(top(limit, offset), true), IsOkAndEq(expected));
  }
}

TEST_F(TopDocsTest, ALaterSegmentStartsAboveTheNthBestScoreFoundBeforeIt) {
  // Segment 0's best is deleted: its alive 3.0s set the floor for limit 2.
  // Segment 1's 3.0 ties it and loses to segment 0's; its 4.0 enters.
  open({5, 5, 5}, {{0}});
  set(0, {{0, 9.0f}, {1, 3.0f}, {2, 1.0f}, {3, 3.0f}});
  set(1, {{0, 3.0f}, {1, 4.0f}, {2, 2.0f}});
  set(2, {{4, 3.5f}});
  const Hits expected = {{4.0f, {1, 1}}, {3.5f, {2, 4}}};
  EXPECT_THAT(search(top(2)), IsOkAndEq(expected));
  EXPECT_THAT(search(top(2), true), IsOkAndEq(expected));

  // The same search step by step. `top(2)` is built anew for each call; what links the segments is
  // the carry alone.
  TopDocs::Carry carry = top(2).start_carry();
  const Score lowest = std::numeric_limits<Score>::lowest();
  EXPECT_EQ(carry.floor(), lowest);
  EXPECT_THAT(top(2).collect_segment_carried(weight_, 0, readers_[0], carry),
              IsOkAndEq(Hits{{3.0f, {0, 1}}, {3.0f, {0, 3}}}));
  // Two hits are known now, and the floor is the second best of them.
  EXPECT_EQ(carry.floor(), 3.0f);
  EXPECT_THAT(top(2).collect_segment_carried(weight_, 1, readers_[1], carry),
              IsOkAndEq(Hits{{4.0f, {1, 1}}}));
  // The floor of 3.0 holds back this segment's 3.0 and 2.0, so 4.0 is the one offer. The best two
  // so far are then 4.0 and 3.0, and the threshold does not move.
  EXPECT_EQ(weight_.pruning_answers(), (std::vector<Score>{3.0f}));
  EXPECT_EQ(carry.floor(), 3.0f);
  EXPECT_THAT(top(2).collect_segment_carried(weight_, 2, readers_[2], carry),
              IsOkAndEq(Hits{{3.5f, {2, 4}}}));
  // 3.5 pushes out the remaining 3.0, leaving 4.0 and 3.5 as the best two.
  EXPECT_EQ(carry.floor(), 3.5f);

  // With an offset the floor is the (limit + offset)-th best.
  carry = top(1, 2).start_carry();
  ASSERT_THAT(top(1, 2).collect_segment_carried(weight_, 0, readers_[0], carry), IsOk());
  // Limit 1 and offset 2 need three hits; the alive ones in segment 0 score 3.0, 3.0 and 1.0.
  EXPECT_EQ(carry.floor(), 1.0f);
  // Skips 4.0 in segment 1 and 3.5 in segment 2, then takes the lower doc of the two 3.0s.
  EXPECT_THAT(search(top(1, 2), true), IsOkAndEq(Hits{{3.0f, {0, 1}}}));
}

// Segment results as a search hands them are best first; others (any
// order, a NaN) still merge into the hit order, without the NaN.
TEST_F(TopDocsTest, MergesSegmentResultsInAnyOrder) {
  const Score nan = std::numeric_limits<Score>::quiet_NaN();
  // The empty middle entry stands for a segment without hits; addresses come from the hits
  // themselves, not from the position in this list.
  const std::vector<Hits> best_first = {{{5.0f, {0, 4}}, {2.0f, {0, 1}}, {2.0f, {0, 3}}},
                                        {},
                                        {{5.0f, {2, 0}}, {2.0f, {2, 2}}, {1.0f, {2, 9}}}};
  const Hits all = {{5.0f, {0, 4}}, {5.0f, {2, 0}}, {2.0f, {0, 1}},
                    {2.0f, {0, 3}}, {2.0f, {2, 2}}, {1.0f, {2, 9}}};
  std::vector<Hits> shuffled = best_first;
  std::reverse(shuffled[0].begin(), shuffled[0].end());
  // The NaN sits between real hits, where a merge relying on sorted input would meet it before the
  // hits behind it.
  shuffled[2].insert(shuffled[2].begin() + 1, {nan, {2, 5}});
  for (const auto& [limit, offset] :
       std::vector<std::pair<uint64_t, uint64_t>>{{1, 0}, {2, 1}, {4, 2}, {10, 0}, {3, 5}}) {
    SCOPED_TRACE(testing::Message() << "limit " << limit << " offset " << offset);
    const size_t first = std::min<size_t>(offset, all.size());
    const size_t last = std::min<size_t>(first + limit, all.size());
    const Hits expected(all.begin() + static_cast<ptrdiff_t>(first),
                        all.begin() + static_cast<ptrdiff_t>(last));
    // The merge applies the offset: {2, 1} skips (5.0, segment 0) and returns (5.0, segment 2) and
    // (2.0, doc 1 of segment 0).
    EXPECT_THAT(top(limit, offset).merge_segment_results(best_first), IsOkAndEq(expected));
    EXPECT_THAT(top(limit, offset).merge_segment_results(shuffled), IsOkAndEq(expected));
  }
}

TEST_F(TopDocsTest, ReturnsTheWeightsError) {
  open({10});
  weight_.fail_with("no postings");
  EXPECT_THAT(search(top(3)), IsErrWithText("An invalid argument was passed: 'no postings'"));
  // Merging no segments gives an empty page; the weight plays no part in a merge, so its error
  // does not show here.
  EXPECT_THAT(top(3).merge_segment_results({}), IsOkAndEq(Hits{}));
}

}  // namespace
}  // namespace kestrix::collector
