// The weight's default operations over real segment readers, with a scorer
// of fixed matches that replaces none of the doc set's defaults.
#include "kestrix/query/weight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kestrix/query/query.h"
#include "kestrix/query/query_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace weight_test {
namespace {

using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using testutil::Match;
using testutil::VecScorer;
using testutil::VecWeight;

// Compares unequal even to itself, so the tests check for it with std::isnan and not with
// EXPECT_EQ.
const Score NaN = std::numeric_limits<Score>::quiet_NaN();

// Gives documents 0 to n - 1 in ascending order, document d scoring d + 1, so the expected ids can
// be rebuilt from n alone.
std::vector<Match> first_docs(DocId n) {
  std::vector<Match> matches;
  for (DocId d = 0; d < n; ++d) matches.push_back({d, 1.0f + static_cast<Score>(d)});
  return matches;
}

// The segment reader is real, but the matches come from each test's VecWeight, which files them
// under the reader's segment id. A fatal failure in SetUp keeps the test body from running, so the
// tests use reader_ without checking it.
class WeightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = testutil::make_index(temp_.path(), {200});
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
    auto reader = index_->open_reader(0);
    ASSERT_THAT(reader, IsOk());
    reader_.emplace(std::move(reader).value());
  }

  // Declared first so that it is destroyed last, after the reader and the index built in its
  // directory.
  kx::testkit::TempDir temp_;
  std::optional<TestIndex> index_;
  std::optional<index::SegmentReader> reader_;
};

// The sizes sit around the block length of 64. With 63 matches the first fill is already short and
// ends the loop; with 64 it is full, so a second, empty block must follow; 130 gives 64 + 64 + 2.
// No matches still means one callback, with an empty block.
TEST_F(WeightTest, ForEachNoScoreHandsOverEveryFillIncludingTheLastShortOne) {
  struct Case {
    DocId matches;
    std::vector<size_t> blocks;
  };
  const Case cases[] = {{0, {0}},      {1, {1}},           {63, {63}},
                        {64, {64, 0}}, {128, {64, 64, 0}}, {130, {64, 64, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.matches);
    VecWeight weight;
    weight.set_matches(reader_->segment_id(), first_docs(c.matches));
    std::vector<size_t> blocks;
    std::vector<DocId> seen;
    ASSERT_THAT(weight.for_each_no_score(*reader_,
                                         [&](std::span<const DocId> block) {
                                           blocks.push_back(block.size());
                                           // The ids are copied out because the span's buffer is
                                           // filled again for the next block.
                                           seen.insert(seen.end(), block.begin(), block.end());
                                         }),
                IsOk());
    EXPECT_EQ(blocks, c.blocks);
    // The blocks joined together must be 0 to n - 1, which would show a document lost or repeated
    // where two blocks meet.
    std::vector<DocId> expected;
    for (DocId d = 0; d < c.matches; ++d) expected.push_back(d);
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(WeightTest, ForEachVisitsEveryMatchWithItsScore) {
  VecWeight weight;
  // The NaN sits between two ordinary scores to show that for_each hands over each match without
  // comparing scores.
  weight.set_matches(reader_->segment_id(), {{3, 0.5f}, {7, NaN}, {150, 2.0f}});
  std::vector<DocId> docs;
  std::vector<Score> scores;
  ASSERT_THAT(weight.for_each(*reader_,
                              [&](DocId doc, Score score) {
                                docs.push_back(doc);
                                scores.push_back(score);
                              }),
              IsOk());
  EXPECT_EQ(docs, (std::vector<DocId>{3, 7, 150}));
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(scores[0], 0.5f);
  EXPECT_TRUE(std::isnan(scores[1]));
  EXPECT_EQ(scores[2], 2.0f);

  // A weight given no matches for the segment still succeeds; it just never reaches the callback.
  VecWeight empty;
  int calls = 0;
  ASSERT_THAT(empty.for_each(*reader_, [&](DocId, Score) { ++calls; }), IsOk());
  EXPECT_EQ(calls, 0);
}

// Each case lists the scores of documents 0, 1, 2 and so on, and the documents the callback should
// see.
TEST_F(WeightTest, ForEachPruningPassesOnlyScoresStrictlyAboveTheThreshold) {
  struct Case {
    const char* name;
    std::vector<Score> scores;
    Score threshold;
    bool raise;  // the callback answers the score it saw, else the threshold it had
    std::vector<DocId> seen;
  };
  // In the first case 0.5 only ties the threshold, 0.7 passes and becomes the bar, NaN fails and
  // 0.9 passes, giving {1, 3}. In the second the bar goes 0, 1, 3, so the later 2 and the second 3
  // are dropped and 4 passes. With infinities, negative infinity lies below the lowest finite
  // float, and the second positive infinity only ties the bar the first one set.
  const Case cases[] = {
      {"the edge case", {0.5f, 0.7f, NaN, 0.9f}, 0.5f, true, {1, 3}},
      {"answers raise the bar", {1.0f, 3.0f, 2.0f, 3.0f, 4.0f}, 0.0f, true, {0, 1, 4}},
      {"a constant bar only filters", {1.0f, 3.0f, 2.0f, 3.0f, 4.0f}, 2.0f, false, {1, 3, 4}},
      {"NaN never qualifies, not even below the lowest score",
       {NaN, NaN},
       -std::numeric_limits<Score>::max(),
       false,
       {}},
      {"infinities",
       {-INFINITY, INFINITY, INFINITY},
       -std::numeric_limits<Score>::max(),
       true,
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Match> matches;
    for (size_t i = 0; i < c.scores.size(); ++i) {
      // The document id is the score's index, so the seen list reads as positions in the case's
      // scores.
      matches.push_back({static_cast<DocId>(i), c.scores[i]});
    }
    VecWeight weight;
    weight.set_matches(reader_->segment_id(), matches);
    std::vector<DocId> seen;
    ASSERT_THAT(weight.for_each_pruning(c.threshold, *reader_,
                                        [&](DocId doc, Score score) {
                                          seen.push_back(doc);
                                          return c.raise ? score : c.threshold;
                                        }),
                IsOk());
    EXPECT_EQ(seen, c.seen);
  }
}

// Without deletions count goes through count_including_deleted, with them through the alive set;
// both routes are checked on the same 130 matches.
TEST_F(WeightTest, CountTakesTheAliveSetOnlyWhenTheSegmentHasDeletions) {
  VecWeight weight;
  std::vector<Match> matches = first_docs(130);
  weight.set_matches(reader_->segment_id(), matches);
  EXPECT_THAT(weight.count(*reader_), IsOkAndEq(130u));

  // Documents 0, 5, 64 and 129 are matches, the last being the highest one; 150 lies beyond them,
  // so the count falls by 4 and not by 5.
  const std::vector<DocId> deleted = {0, 5, 64, 129, 150};
  ASSERT_THAT(index_->delete_docs(0, deleted), IsOk());
  // A new reader is opened after the deletion, and its alive set is asserted, since count would
  // otherwise take the other route.
  auto with_deletes = index_->open_reader(0);
  ASSERT_THAT(with_deletes, IsOk());
  ASSERT_TRUE(with_deletes->alive_bitset().has_value());
  VecWeight same;
  same.set_matches(with_deletes->segment_id(), matches);
  EXPECT_THAT(same.count(*with_deletes), IsOkAndEq(126u));  // 150 is deleted but no match
  // The iterations still visit deleted documents.
  size_t visited = 0;
  ASSERT_THAT(same.for_each(*with_deletes, [&](DocId, Score) { ++visited; }), IsOk());
  EXPECT_EQ(visited, 130u);
}

// The error arises while the scorer is being built, so each operation returns before its loop
// starts. That is why even for_each_no_score, which calls back once for an empty match set, makes
// no call here.
TEST_F(WeightTest, AFailingScorerFailsEveryDefaultBeforeAnyCallback) {
  VecWeight weight;
  weight.set_matches(reader_->segment_id(), first_docs(10));
  weight.fail_with("no postings");
  int calls = 0;
  EXPECT_THAT(weight.count(*reader_),
              IsErrWithText("An invalid argument was passed: 'no postings'"));
  EXPECT_THAT(weight.for_each(*reader_, [&](DocId, Score) { ++calls; }),
              IsErrWithText("An invalid argument was passed: 'no postings'"));
  EXPECT_THAT(weight.for_each_no_score(*reader_, [&](std::span<const DocId>) { ++calls; }),
              IsErrWithText("An invalid argument was passed: 'no postings'"));
  EXPECT_THAT(weight.for_each_pruning(0.0f, *reader_,
                                      [&](DocId, Score) {
                                        ++calls;
                                        return 0.0f;
                                      }),
              IsErrWithText("An invalid argument was passed: 'no postings'"));
  EXPECT_EQ(calls, 0);
  // One attempt for each of the four operations; failed attempts are counted too.
  EXPECT_EQ(weight.scorers_built(), 4u);
}

TEST(ScorerTest, RecoversTheConcreteTypeInEveryOwnershipForm) {
  // Has no documents from the start; it exists only to be a scorer of a different type than
  // VecScorer.
  class OtherScorer final : public Scorer {
   public:
    DocId advance() override { return END_OF_DOCS; }
    DocId doc() const override { return END_OF_DOCS; }
    uint32_t size_hint() const override { return 0; }
    Score score() override { return 0.0f; }
  };
  std::unique_ptr<Scorer> owned = std::make_unique<VecScorer>(VecScorer::of_docs({4, 8}));
  EXPECT_TRUE(is<VecScorer>(*owned));
  EXPECT_FALSE(is<OtherScorer>(*owned));
  EXPECT_EQ(downcast<OtherScorer>(owned.get()), nullptr);
  // The const pointer form must find the type as well, and gives access to the same object, still
  // on its first document.
  const Scorer* borrowed = owned.get();
  ASSERT_NE(downcast<VecScorer>(borrowed), nullptr);
  EXPECT_EQ(downcast<VecScorer>(borrowed)->doc(), 4u);

  // Here the owning pointer itself is passed. A mismatch returns null and leaves it untouched,
  // while a match moves the object out and leaves owned null.
  EXPECT_EQ(downcast<OtherScorer>(owned), nullptr);
  ASSERT_NE(owned, nullptr);  // a failed downcast leaves the object where it was
  std::unique_ptr<VecScorer> concrete = downcast<VecScorer>(owned);
  ASSERT_NE(concrete, nullptr);
  EXPECT_EQ(owned, nullptr);
  // The cursor goes from 4 to 8, so the object was handed over with its position and not built
  // anew.
  EXPECT_EQ(concrete->advance(), 8u);

  std::shared_ptr<Scorer> shared = std::make_shared<OtherScorer>();
  EXPECT_EQ(downcast<VecScorer>(shared), nullptr);
  EXPECT_NE(downcast<OtherScorer>(shared), nullptr);
  // Whatever the two downcasts returned was a temporary that is gone by now, so neither the failed
  // nor the successful one may leave a reference behind.
  EXPECT_EQ(shared.use_count(), 1);
}

// A query with a term, to show box_clone, the type check and query_terms.
class OneTermQuery final : public QueryClone<OneTermQuery> {
 public:
  explicit OneTermQuery(schema::Term term) : term_(std::move(term)) {}
  std::string debug() const override { return "OneTermQuery"; }
  KestrixResult<std::unique_ptr<Weight>> weight(const ScoringContext& context) const override {
    (void)context;
    return std::unique_ptr<Weight>(std::make_unique<VecWeight>());
  }
  // The false is the positions flag; the test reads it back through the clone.
  void query_terms(TermVisitor visitor) const override { visitor(term_, false); }

 private:
  schema::Term term_;
};

// Leaves query_terms to the base class, so that the default can be tested. Its weight also checks
// that the context passed in has scoring disabled.
class NoTermQuery final : public QueryClone<NoTermQuery> {
 public:
  std::string debug() const override { return "NoTermQuery"; }
  KestrixResult<std::unique_ptr<Weight>> weight(const ScoringContext& context) const override {
    EXPECT_FALSE(context.is_scoring_enabled());
    return std::unique_ptr<Weight>(std::make_unique<VecWeight>());
  }
};

TEST(QueryTest, ClonesKeepTheirTypeAndTermsAndTheDefaultVisitsNothing) {
  const schema::Term term = schema::Term::from_field_u64(schema::Field(0), 42);
  const std::unique_ptr<Query> query = std::make_unique<OneTermQuery>(term);
  // Cloned through the base pointer, so the concrete type and the term survive only if box_clone
  // copies the whole derived object.
  const std::unique_ptr<Query> copy = query->box_clone();
  EXPECT_TRUE(is<OneTermQuery>(*copy));
  EXPECT_EQ(copy->debug(), "OneTermQuery");
  std::vector<std::pair<schema::Term, bool>> visited;
  copy->query_terms(
      [&](const schema::Term& t, bool positions) { visited.emplace_back(t, positions); });
  ASSERT_EQ(visited.size(), 1u);
  EXPECT_EQ(visited[0].first, term);
  EXPECT_FALSE(visited[0].second);

  // The query cloned here is a temporary destroyed at the end of this statement, so the clone has
  // to stand on its own.
  const std::unique_ptr<Query> none = NoTermQuery().box_clone();
  size_t calls = 0;
  none->query_terms([&](const schema::Term&, bool) { ++calls; });
  EXPECT_EQ(calls, 0u);

  schema::SchemaBuilder builder;
  const schema::Schema schema = std::move(builder).build();
  const ScoringContext context = ScoringContext::disabled(schema);
  // The addresses are compared: the context refers to the caller's schema and holds no copy, so
  // the schema must outlive it.
  EXPECT_EQ(&context.schema(), &schema);
  EXPECT_EQ(context.searcher(), nullptr);
  EXPECT_THAT(none->weight(context), IsOk());
}

}  // namespace
}  // namespace weight_test
}  // namespace kestrix::query
