// The all and boost queries over real segments.
#include "kestrix/query/all_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "kestrix/query/boost_query.h"
#include "kestrix/query/query_testing.h"
#include "kestrix/query/statistics_testing.h"
#include "kestrix/query/term_query.h"
#include "kestrix/query/term_weight.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace all_query_test {
namespace {

using index::SegmentReader;
using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;

// Fixture whose readers_ are opened once, before a test deletes anything, so a test that needs
// deletions applied opens its own reader.
class AllQueryTest : public ::testing::Test {
 protected:
  // Segments of 3, 0 and 130 documents; field "n" holds the doc id.
  void SetUp() override {
    auto index = testutil::make_index(temp_.path(), {3, 0, 130});
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
    // Opened in segment order, so readers_[ord] is segment ord: index 1 is the empty one and index
    // 2 the one with 130 documents.
    for (size_t ord = 0; ord < 3; ++ord) {
      auto reader = index_->open_reader(ord);
      ASSERT_THAT(reader, IsOk());
      readers_.push_back(std::move(reader).value());
    }
  }

  // Gathers hits in visiting order. It uses EXPECT because ASSERT returns without a value, which a
  // function returning a vector cannot do.
  std::vector<std::pair<DocId, Score>> collect(const Weight& weight, size_t ord) {
    std::vector<std::pair<DocId, Score>> seen;
    EXPECT_THAT(weight.for_each(readers_[ord], [&](DocId d, Score s) { seen.emplace_back(d, s); }),
                IsOk());
    return seen;
  }

  // Members are destroyed in reverse order, so the readers and the index go before the directory
  // they were made in.
  kx::testkit::TempDir temp_;
  std::optional<TestIndex> index_;
  std::vector<SegmentReader> readers_;
};

TEST_F(AllQueryTest, MatchesEveryDocumentWithTheBoostAsScore) {
  const schema::Schema& schema = index_->schema();
  // Even with scoring disabled the weight yields a score, since the score is just the boost, here
  // 1.
  auto weight = AllQuery().weight(ScoringContext::disabled(schema));
  ASSERT_THAT(weight, IsOk());
  EXPECT_EQ(AllQuery().box_clone()->debug(), "AllQuery");
  using Hits = std::vector<std::pair<DocId, Score>>;
  EXPECT_EQ(collect(**weight, 0), (Hits{{0, 1.0f}, {1, 1.0f}, {2, 1.0f}}));
  EXPECT_EQ(collect(**weight, 1), Hits{});
  EXPECT_THAT((*weight)->count(readers_[1]), IsOkAndEq(0u));
  EXPECT_THAT((*weight)->count(readers_[2]), IsOkAndEq(130u));

  // Asks the scorer for a boost directly and walks it by hand: each of the three documents scores
  // 2.5, and the third advance must reach END_OF_DOCS.
  auto boosted = (*weight)->scorer(readers_[0], 2.5f);
  ASSERT_THAT(boosted, IsOk());
  for (DocId d = 0; d < 3; ++d) {
    EXPECT_EQ((*boosted)->doc(), d);
    EXPECT_EQ((*boosted)->score(), 2.5f);
    (*boosted)->advance();
  }
  EXPECT_EQ((*boosted)->doc(), END_OF_DOCS);

  // Deleted documents are visited, not counted.
  ASSERT_THAT(index_->delete_docs(2, std::vector<DocId>{0, 64, 129}), IsOk());
  // A new reader is opened after the deletion to pick it up. Three of 130 documents are gone, so
  // count gives 127 while for_each still visits 130.
  auto with_deletes = index_->open_reader(2);
  ASSERT_THAT(with_deletes, IsOk());
  EXPECT_THAT((*weight)->count(*with_deletes), IsOkAndEq(127u));
  size_t visited = 0;
  ASSERT_THAT((*weight)->for_each(*with_deletes, [&](DocId, Score) { ++visited; }), IsOk());
  EXPECT_EQ(visited, 130u);
}

TEST_F(AllQueryTest, FillsBuffersOfConsecutiveIdsLikeTheDefault) {
  // Sizes on both sides of the 64-id block, plus 128, where the last block is exactly full and
  // takes the closing path of fill_buffer.
  for (uint32_t max_doc : {0u, 1u, 63u, 64u, 65u, 128u, 130u}) {
    SCOPED_TRACE(max_doc);
    AllScorer own(max_doc);
    // A scorer over the explicit list 0 to max_doc - 1 serves as the reference for the block-wise
    // fill.
    testutil::VecScorer reference = [&] {
      std::vector<DocId> docs;
      for (DocId d = 0; d < max_doc; ++d) docs.push_back(d);
      return testutil::VecScorer::of_docs(docs);
    }();
    std::array<DocId, DOC_BLOCK_LEN> a;
    std::array<DocId, DOC_BLOCK_LEN> b;
    while (true) {
      const size_t n = own.fill_buffer(a);
      ASSERT_EQ(n, reference.fill_buffer(b));
      ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(n), b.begin()));
      // The position after a fill matters too: for 128 ids the second full fill must already leave
      // both scorers at END_OF_DOCS.
      ASSERT_EQ(own.doc(), reference.doc());
      // Only a short fill ends the loop, so exact multiples of 64 get one more call, which must
      // return 0.
      if (n < DOC_BLOCK_LEN) break;
    }
  }
  AllScorer scorer(130);
  std::array<DocId, DOC_BLOCK_LEN> block;
  std::vector<size_t> fills;
  for (int i = 0; i < 4; ++i) fills.push_back(scorer.fill_buffer(block));
  // 130 ids give two full blocks, since 64 + 64 is still below 130, then the remaining 2, then
  // nothing from the exhausted scorer.
  EXPECT_EQ(fills, (std::vector<size_t>{64, 64, 2, 0}));

  AllScorer counted(130);
  // One advance moves past document 0, so the count covers 1 to 129. Counting uses the scorer up,
  // hence 0 the second time.
  counted.advance();
  EXPECT_EQ(counted.count_including_deleted(), 129u);
  EXPECT_EQ(counted.doc(), END_OF_DOCS);
  EXPECT_EQ(counted.count_including_deleted(), 0u);
}

TEST_F(AllQueryTest, ExplainsDocumentsOfTheSegmentOnly) {
  const AllWeight weight;
  // Document 2 is the last of three; 3 equals max_doc and is the first id refused.
  auto explanation = weight.explain(readers_[0], 2);
  ASSERT_THAT(explanation, IsOk());
  EXPECT_EQ(*explanation, Explanation("AllQuery", 1.0f));
  EXPECT_THAT(weight.explain(readers_[0], 3),
              IsErrWithText("An invalid argument was passed: 'Document #(3) does not match'"));
  // The boost is not part of it; the boost weight adds its own node.
  const BoostWeight boosted(std::make_unique<AllWeight>(), 1.5f);
  auto boosted_explanation = boosted.explain(readers_[0], 2);
  ASSERT_THAT(boosted_explanation, IsOk());
  // The outer value is 1.5 times the inner 1.0, and the inner explanation hangs below it
  // unchanged.
  Explanation expected("Boost x1.5 of ...", 1.5f);
  expected.add_detail(Explanation("AllQuery", 1.0f));
  EXPECT_EQ(*boosted_explanation, expected);
  // The empty segment has no document 0, and the inner weight's error comes through the boost
  // without a wrapper.
  EXPECT_THAT(boosted.explain(readers_[1], 0),
              IsErrWithText("An invalid argument was passed: 'Document #(0) does not match'"));
}

TEST_F(AllQueryTest, BoostQueryTextTermsAndUnscoredWeight) {
  const schema::Term term = schema::Term::from_field_u64(schema::Field(0), 7);
  const BoostQuery query(std::make_unique<TermQuery>(term, schema::IndexRecordOption::Basic), 2.0f);
  EXPECT_EQ(query.debug(), "Boost(query=TermQuery(Term(field=0, type=U64, 7)), boost=2)");
  EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), 1.5f).debug(),
            "Boost(query=AllQuery, boost=1.5)");
  // 0.1 has no exact float value, so this checks that the shortest text is printed and not the
  // digits of the widened number.
  EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), 0.1f).debug(),
            "Boost(query=AllQuery, boost=0.1)");
  // The clone must carry the inner query and the boost, seen in the text, and still report the
  // inner term.
  const std::unique_ptr<Query> copy = query.box_clone();
  EXPECT_EQ(copy->debug(), query.debug());
  std::vector<schema::Term> terms;
  copy->query_terms([&](const schema::Term& t, bool) { terms.push_back(t); });
  EXPECT_EQ(terms, std::vector<schema::Term>{term});

  // Scoring disabled (a count): the inner weight itself, no wrapper.
  auto weight = query.weight(ScoringContext::disabled(index_->schema()));
  ASSERT_THAT(weight, IsOk());
  EXPECT_TRUE(is<TermWeight>(**weight));
  // Field "n" holds the document id, so the value 7 matches just document 7 of the 130.
  EXPECT_THAT((*weight)->count(readers_[2]), IsOkAndEq(1u));
  auto all = BoostQuery(std::make_unique<AllQuery>(), 3.0f)
                 .weight(ScoringContext::disabled(index_->schema()));
  ASSERT_THAT(all, IsOk());
  EXPECT_TRUE(is<AllWeight>(**all));
  // The inner query's error passes through.
  schema::SchemaBuilder builder;
  // The field is stored but not indexed, so building the term query's weight fails, and the boost
  // query must return that same error.
  ASSERT_THAT(builder.add_u64_field("kept", {.stored = true}), IsOk());
  const schema::Schema stored_only = std::move(builder).build();
  EXPECT_THAT(
      BoostQuery(std::make_unique<TermQuery>(schema::Term::from_field_u64(schema::Field(0), 1),
                                             schema::IndexRecordOption::Basic),
                 2.0f)
          .weight(ScoringContext::disabled(stored_only)),
      IsErrWithText("Schema error: 'Field \"kept\" is not indexed.'"));
}

TEST_F(AllQueryTest, NestedBoostsMultiplyIntoTheTermScorersWeight) {
  const schema::Term term = schema::Term::from_field_u64(schema::Field(0), 2);
  // Statistics span all three segments, so one similarity serves both segments scored below and
  // the expected score is the same in each.
  const testutil::SegmentStatistics statistics(readers_);
  const std::array<schema::Term, 1> terms = {term};
  auto bm25 = Bm25Weight::for_terms(statistics, terms);
  ASSERT_THAT(bm25, IsOk());
  const Bm25Weight similarity = *bm25;
  const BoostWeight nested(
      std::make_unique<BoostWeight>(
          std::make_unique<TermWeight>(term, schema::IndexRecordOption::Basic, similarity, true),
          3.0f),
      2.0f);
  // Segment 1 is skipped because it is empty; the value 2 occurs once in each of the others, at
  // document 2.
  for (size_t ord : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(ord);
    const auto hits = collect(nested, ord);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, 2u);
    // No field norms on u64 fields: the constant id 1.
    EXPECT_EQ(hits[0].second, similarity.boost_by(6.0f).score(1, 1));
    EXPECT_THAT(nested.count(readers_[ord]), IsOkAndEq(1u));
  }
  auto explanation = nested.explain(readers_[0], 2);
  ASSERT_THAT(explanation, IsOk());
  EXPECT_EQ(explanation->description(), "Boost x2 of ...");
  ASSERT_EQ(explanation->details().size(), 1u);
  EXPECT_EQ(explanation->details()[0].description(), "Boost x3 of ...");
  // The explanation multiplies level by level, by 3 and then by 2. The expected value keeps that
  // order because the comparison is exact and float rounding can depend on it.
  EXPECT_EQ(explanation->value(), similarity.score(1, 1) * 3.0f * 2.0f);
}

}  // namespace
}  // namespace all_query_test
}  // namespace kestrix::query
