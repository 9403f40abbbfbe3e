// The boolean query's rules on a small fixed segment: defaults and debug
// form, which scorer each clause shape builds, the minimum of Should
// clauses, explanations, and the threshold rule of pruning.
#include "kestrix/query/boolean_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kestrix/index/segment_testing.h"
#include "kestrix/query/boolean_weight.h"
#include "kestrix/query/buffered_union.h"
#include "kestrix/query/exclude.h"
#include "kestrix/query/statistics_testing.h"
#include "kestrix/query/term_query.h"
#include "kestrix/query/term_weight.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace boolean_query_test {
namespace {

using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using schema::IndexRecordOption;
using Boxed = std::unique_ptr<Scorer>;

// doc 0 "a b", 1 "a", 2 "b c", 3 "c", 4 "a b c", 5 "d", 6 "a"
class BooleanQueryTest : public ::testing::Test {
 protected:
  // A fatal assertion here returns early, and gtest then skips the test body, so the tests may
  // dereference the optionals without checking them.
  void SetUp() override {
    schema::SchemaBuilder builder;
    schema::TextOptions options;
    options.indexing = schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqs);
    auto body = builder.add_text_field("body", options);
    ASSERT_THAT(body, IsOk());
    body_ = *body;
    auto index = TestIndex::create(temp_.path(), std::move(builder).build());
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
    std::vector<schema::document::CompactDoc> docs;
    for (const char* text : {"a b", "a", "b c", "c", "a b c", "d", "a"}) {
      auto doc = index::testutil::make_doc(index_->schema(),
                                           {{"body", schema::document::OwnedValue::str(text)}});
      ASSERT_THAT(doc, IsOk());
      docs.push_back(std::move(doc).value());
    }
    // A single add_segment call puts all seven texts in segment 0, in the order given; the
    // document ids expected throughout the tests rest on that order.
    ASSERT_THAT(index_->add_segment(docs), IsOk());
    auto reader = index_->open_reader(0);
    ASSERT_THAT(reader, IsOk());
    reader_.emplace(std::move(reader).value());
    // The statistics come from the same single segment, so every score in these tests depends on
    // the seven texts; adding a document can change scores as well as matches.
    statistics_.emplace(std::vector<index::SegmentReader>{*reader_});
  }

  schema::Term term(std::string_view word) const {
    return schema::Term::from_field_text(body_, word);
  }
  // Builds the weight directly, without a TermQuery, so a test can choose the postings option:
  // Basic gives a weight without frequencies even though the field records them. The word need not
  // occur in the segment, as "x" in the cases below does not.
  std::unique_ptr<TermWeight> term_weight(std::string_view word,
                                          IndexRecordOption option = IndexRecordOption::WithFreqs) {
    const std::array<schema::Term, 1> terms = {term(word)};
    auto similarity = Bm25Weight::for_terms(*statistics_, terms);
    // EXPECT because ASSERT returns void and cannot be used in a function with a result.
    EXPECT_THAT(similarity, IsOk());
    return std::make_unique<TermWeight>(terms[0], option, std::move(similarity).value(), true);
  }
  // Clauses such as "+a ?b -c" (Must, Should, MustNot).
  std::vector<BooleanWeight::Clause> clauses(const std::vector<std::string>& spec) {
    std::vector<BooleanWeight::Clause> out;
    for (const std::string& clause : spec) {
      // Any first character other than + or ? means MustNot, and substr(1) drops it whatever it
      // was. A clause written without its sign would thus exclude a word that lacks its first
      // letter.
      const Occur occur = clause[0] == '+'   ? Occur::Must
                          : clause[0] == '?' ? Occur::Should
                                             : Occur::MustNot;
      out.emplace_back(occur, term_weight(clause.substr(1)));
    }
    return out;
  }
  // The minimum is taken as given. BooleanQuery's default of 1 for Should-only clauses does not
  // apply here, so each test states its own.
  BooleanWeight weight(const std::vector<std::string>& spec, size_t minimum, bool scoring = true) {
    return BooleanWeight(clauses(spec), minimum, scoring, [] { return SumCombiner(); });
  }
  std::vector<DocId> docs(const Weight& weight) {
    std::vector<DocId> out;
    auto scorer = weight.scorer(*reader_, 1.0f);
    EXPECT_THAT(scorer, IsOk());
    // A new scorer already stands on its first match, so doc() is read before any advance();
    // calling advance() first would lose that match. A scorer without matches starts at
    // END_OF_DOCS and the list stays empty.
    for (DocId doc = (*scorer)->doc(); doc != END_OF_DOCS; doc = (*scorer)->advance()) {
      out.push_back(doc);
    }
    return out;
  }

  // Declared first so that it is destroyed last: members go in reverse order, and the index and
  // reader over this directory are gone before it is.
  kx::testkit::TempDir temp_;
  schema::Field body_{0};
  std::optional<TestIndex> index_;
  std::optional<index::SegmentReader> reader_;
  std::optional<testutil::SegmentStatistics> statistics_;
};

// Checks both sides of the derived minimum, 1 for Should clauses alone and 0 for an empty or mixed
// list, and that the debug text embeds each subquery's own.
TEST_F(BooleanQueryTest, DefaultsDebugFormAndTerms) {
  std::vector<BooleanQuery::Clause> should;
  should.emplace_back(Occur::Should,
                      std::make_unique<TermQuery>(term("a"), IndexRecordOption::Basic));
  should.emplace_back(Occur::Should,
                      std::make_unique<TermQuery>(term("b"), IndexRecordOption::Basic));
  const BooleanQuery shoulds(std::move(should));
  EXPECT_EQ(shoulds.minimum_number_should_match(), 1u);
  EXPECT_EQ(shoulds.debug(), "BooleanQuery { subqueries: [(Should, " +
                                 TermQuery(term("a"), IndexRecordOption::Basic).debug() +
                                 "), (Should, " +
                                 TermQuery(term("b"), IndexRecordOption::Basic).debug() +
                                 ")], minimum_number_should_match: 1 }");
  EXPECT_EQ(shoulds.box_clone()->debug(), shoulds.debug());
  EXPECT_EQ(BooleanQuery({}).minimum_number_should_match(), 0u);
  EXPECT_EQ(BooleanQuery({}).debug(),
            "BooleanQuery { subqueries: [], minimum_number_should_match: 0 }");

  std::vector<BooleanQuery::Clause> mixed;
  mixed.emplace_back(Occur::Should,
                     std::make_unique<TermQuery>(term("a"), IndexRecordOption::Basic));
  mixed.emplace_back(Occur::MustNot,
                     std::make_unique<TermQuery>(term("c"), IndexRecordOption::Basic));
  mixed.emplace_back(Occur::Must, std::make_unique<TermQuery>(term("b"), IndexRecordOption::Basic));
  const BooleanQuery query(std::move(mixed));
  EXPECT_EQ(query.minimum_number_should_match(), 0u);
  EXPECT_THAT(query.debug(), testing::HasSubstr("(MustNot, "));
  std::vector<std::string> visited;
  // The terms must arrive in clause order, a, c, b, with the MustNot term c among them. Term
  // queries need no positions, which the flag has to say for each.
  query.query_terms([&](const schema::Term& t, bool needs_positions) {
    EXPECT_FALSE(needs_positions);
    visited.push_back(t.debug());
  });
  EXPECT_EQ(visited,
            (std::vector<std::string>{term("a").debug(), term("c").debug(), term("b").debug()}));
}

// Each case runs through four ways of reading a weight: its scorer, count, for_each and
// for_each_no_score. Those can take different paths inside BooleanWeight, so a new shape belongs
// in this table, where they are held to one answer.
TEST_F(BooleanQueryTest, ClauseShapesAndTheMinimumOfShouldClauses) {
  struct Case {
    std::vector<std::string> clauses;
    size_t minimum;
    std::vector<DocId> docs;
  };
  // With "?a ?b ?c" and minimum 2, doc 0 holds a and b, doc 2 holds b and c, and doc 4 all three,
  // which gives 0, 2, 4. Adding a Must changes the sum: "+a ?b ?c" with minimum 2 keeps only doc
  // 4, since the Must clause does not count towards the minimum. Should clauses alone still need
  // one match at minimum 0, so doc 5 stays out of "?a ?c". MustNot clauses alone match nothing,
  // not the remaining documents.
  const Case cases[] = {
      {{}, 0, {}},
      {{"-a"}, 0, {}},
      {{"-a", "-b"}, 0, {}},
      {{"?a"}, 1, {0, 1, 4, 6}},
      {{"?a"}, 2, {}},
      {{"+a"}, 0, {0, 1, 4, 6}},
      {{"+a"}, 1, {}},  // a lone Must clause with a minimum matches nothing, as on every path
      {{"?a", "?c"}, 1, {0, 1, 2, 3, 4, 6}},
      {{"?a", "?c"}, 0, {0, 1, 2, 3, 4, 6}},
      {{"?a", "?c"}, 3, {}},
      {{"?a", "?b"}, 2, {0, 4}},
      {{"?a", "?b", "?c"}, 2, {0, 2, 4}},
      {{"?a", "?b", "?c"}, 3, {4}},
      {{"+a", "?c"}, 0, {0, 1, 4, 6}},
      {{"+a", "?c"}, 1, {4}},
      {{"+a", "?b", "?c"}, 2, {4}},
      {{"+a", "-b"}, 0, {1, 6}},
      {{"?a", "?c", "-b"}, 1, {1, 3, 6}},
      {{"-b", "+c"}, 0, {3}},
      {{"+a", "+x"}, 0, {}},
      {{"+b"}, 0, {0, 2, 4}},
      {{"?d", "-d"}, 1, {}},
      {{"+b", "-a"}, 1, {}},  // a minimum without Should clauses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << testing::PrintToString(c.clauses) << " minimum " << c.minimum);
    // Scoring may change which scorers are built but never which documents match, so both settings
    // share one expected list.
    for (bool scoring : {true, false}) {
      const BooleanWeight w = weight(c.clauses, c.minimum, scoring);
      EXPECT_EQ(docs(w), c.docs);
      // The count can come from a path that never lists the documents. For "?a ?c",
      // count_union_of_two_terms takes the frequencies 4 and 3 less the one document both hold,
      // doc 4, and gets the 6 listed.
      EXPECT_THAT(w.count(*reader_), IsOkAndEq(static_cast<uint32_t>(c.docs.size())));
      std::vector<DocId> visited;
      // The vectors are compared element by element, so this also requires ascending order and no
      // document reported twice.
      EXPECT_THAT(w.for_each(*reader_, [&](DocId doc, Score) { visited.push_back(doc); }), IsOk());
      EXPECT_EQ(visited, c.docs);
      std::vector<DocId> blocks;
      // Blocks are joined before the comparison: their order and content matter, while where one
      // ends and the next begins is left open.
      EXPECT_THAT(w.for_each_no_score(*reader_,
                                      [&](std::span<const DocId> block) {
                                        blocks.insert(blocks.end(), block.begin(), block.end());
                                      }),
                  IsOk());
      EXPECT_EQ(blocks, c.docs);
    }
  }
}

// Looks at the type of scorer built, which the matches alone cannot show: a wrong choice here
// could still return the right documents and only lose speed or pruning.
TEST_F(BooleanQueryTest, WhichScorerEachShapeBuilds) {
  // A lone clause: its own scorer, scores unchanged.
  const BooleanWeight lone = weight({"?a"}, 1);
  auto scorer = lone.scorer(*reader_, 2.0f);
  ASSERT_THAT(scorer, IsOk());
  EXPECT_TRUE(is<TermScorer>(**scorer));
  auto own = term_weight("a")->scorer(*reader_, 2.0f);
  ASSERT_THAT(own, IsOk());
  // Both scorers stand on doc 0, their first match, and had the same boost of 2, so the scores
  // must be exactly equal; a combiner or a second boost in between would show here.
  EXPECT_EQ((*scorer)->score(), (*own)->score());

  const CombinerFactory<SumCombiner> sum = [] { return SumCombiner(); };
  // Returns the variant before scorer() boxes it, so that a test can tell a list of term scorers,
  // still open to pruning, from a scorer already boxed.
  const auto form = [&](const BooleanWeight& w) {
    auto combined = w.complex_scorer(*reader_, 1.0f, sum);
    EXPECT_THAT(combined, IsOk());
    return std::move(combined).value();
  };
  // Should-only term clauses with frequencies: the term-union form.
  EXPECT_TRUE(std::holds_alternative<std::vector<TermScorer>>(form(weight({"?a", "?b"}, 1))));
  // A MustNot clause wraps the union in an exclusion; a Must clause in an
  // intersection.
  SpecializedScorer excluded = form(weight({"?a", "?b", "-c"}, 1));
  // Fatal because std::get on the next line throws when the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<Boxed>(excluded));
  EXPECT_TRUE((is<Exclude<Boxed, Boxed>>(*std::get<Boxed>(excluded))));
  EXPECT_TRUE(std::holds_alternative<Boxed>(form(weight({"?a", "?b", "+c"}, 1))));
  // Postings without frequencies: a union over the term scorers, unpruned.
  std::vector<BooleanWeight::Clause> basic;
  // Same words and minimum as the term-union case above; only the postings option differs, so the
  // change of form comes from the missing frequencies.
  basic.emplace_back(Occur::Should, term_weight("a", IndexRecordOption::Basic));
  basic.emplace_back(Occur::Should, term_weight("b", IndexRecordOption::Basic));
  SpecializedScorer no_freqs = form(BooleanWeight(std::move(basic), 1, true, sum));
  ASSERT_TRUE(std::holds_alternative<Boxed>(no_freqs));
  EXPECT_TRUE((is<BufferedUnionScorer<TermScorer, SumCombiner>>(*std::get<Boxed>(no_freqs))));
  // Without scoring, a Must clause drops the optional Should clauses.
  const BooleanWeight unscored = weight({"+a", "?c"}, 0, false);
  auto must_only = unscored.complex_scorer(*reader_, 1.0f, sum);
  ASSERT_THAT(must_only, IsOk());
  // A bare TermScorer shows that c has been left out entirely: a combination with it would have
  // another type. Dropping it is sound because the minimum is 0 and no score is read.
  EXPECT_TRUE(is<TermScorer>(*std::get<Boxed>(*must_only)));
  // The unscored scorer scores 1.
  auto ones = weight({"?a", "?b"}, 1, false).scorer(*reader_, 1.0f);
  ASSERT_THAT(ones, IsOk());
  EXPECT_EQ((*ones)->score(), 1.0f);
}

TEST_F(BooleanQueryTest, Explanations) {
  const BooleanWeight scored = weight({"?a", "?c", "-d"}, 1);
  // Doc 5 is "d": it holds neither a nor c and is excluded as well, so the explanation has to be
  // an error and not a value of zero.
  EXPECT_THAT(scored.explain(*reader_, 5),
              IsErrWithText("An invalid argument was passed: 'Document #(5) does not match'"));
  auto on_both = scored.explain(*reader_, 4);
  ASSERT_THAT(on_both, IsOk());
  EXPECT_EQ(on_both->description(), "BooleanClause. sum of ...");
  // Doc 4 is "a b c", so a and c each add a detail. The MustNot clause on d adds none.
  EXPECT_EQ(on_both->details().size(), 2u);
  auto s = scored.scorer(*reader_, 1.0f);
  ASSERT_THAT(s, IsOk());
  // The seek comes before the score is read because a scorer only scores the document it stands
  // on, and this one starts at doc 0.
  EXPECT_EQ((*s)->seek(4), 4u);
  // Exact equality: the explained value has to be the very score that a search reports, not an
  // approximation of it.
  EXPECT_EQ(on_both->value(), (*s)->score());
  auto on_one = scored.explain(*reader_, 1);  // c's explanation fails and is left out
  ASSERT_THAT(on_one, IsOk());
  EXPECT_EQ(on_one->details().size(), 1u);

  // Without scoring the explanation is a fixed 1 with no detail per clause, the same value the
  // unscored scorer gives.
  auto plain = weight({"?a", "?c"}, 1, false).explain(*reader_, 1);
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(*plain, Explanation("BooleanQuery with no scoring", 1.0f));
}

TEST_F(BooleanQueryTest, PruningNeverReportsAScoreEqualToTheThreshold) {
  // Docs 1 and 6 hold the same single "a": equal scores. The callback
  // raises the threshold to each score it sees.
  const BooleanWeight w = weight({"?a", "?d"}, 1);
  std::vector<std::pair<DocId, Score>> seen;
  // Starting from minus infinity lets the first match through whatever it scores. The callback's
  // return value becomes the threshold for the documents after it.
  ASSERT_THAT(w.for_each_pruning(-INFINITY, *reader_,
                                 [&](DocId doc, Score score) {
                                   seen.emplace_back(doc, score);
                                   return score;
                                 }),
              IsOk());
  std::vector<std::pair<DocId, Score>> all;
  ASSERT_THAT(w.for_each(*reader_, [&](DocId doc, Score score) { all.emplace_back(doc, score); }),
              IsOk());
  // Replays the rule over the unpruned scores: a document is reported only when it beats the
  // highest score reported before it. Computing the list this way keeps the test free of
  // written-out scores.
  std::vector<std::pair<DocId, Score>> expected;
  Score threshold = -INFINITY;
  for (const auto& [doc, score] : all) {
    // Strictly greater, as in the pruned run. With >= a document that ties with the threshold
    // would be expected too, and the lists would differ.
    if (score > threshold) {
      expected.emplace_back(doc, score);
      threshold = score;
    }
  }
  EXPECT_EQ(seen, expected);
  // The matches are docs 0, 1, 4, 5 and 6. Doc 6 scores the same as doc 1, so at least that one
  // must be missing from the pruned run; without this check the test could pass with nothing
  // pruned.
  ASSERT_GE(all.size(), 4u);
  EXPECT_LT(seen.size(), all.size());
}

// In a field without norms every document reads as length 1, so a high
// term frequency scores close to the full weight: above the score of that
// frequency at the longest length, which is therefore no bound. Pruning
// bounds each term by its weight and finds the document.
TEST(BooleanPruningTest, FindsHighFrequenciesInFieldsWithoutNorms) {
  kx::testkit::TempDir temp;
  schema::SchemaBuilder builder;
  schema::TextOptions options;
  // Frequencies are kept and norms are not, the combination this test needs: a count of 40 raises
  // the score while the length of the document cannot lower it.
  options.indexing =
      schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqs).set_fieldnorms(false);
  auto body = builder.add_text_field("body", options);
  ASSERT_THAT(body, IsOk());
  auto index = TestIndex::create(temp.path(), std::move(builder).build());
  ASSERT_THAT(index, IsOk());
  std::vector<schema::document::CompactDoc> docs;
  std::string many_a;
  for (int i = 0; i < 40; ++i) many_a += "a ";
  // Docs 0 to 4 hold a single b, and doc 5 holds a forty times. The strong document comes last, so
  // the threshold is already raised by a b document when it is reached.
  for (const std::string& text : {std::string("b"), std::string("b"), std::string("b"),
                                  std::string("b"), std::string("b"), many_a}) {
    auto doc = index::testutil::make_doc(index->schema(),
                                         {{"body", schema::document::OwnedValue::str(text)}});
    ASSERT_THAT(doc, IsOk());
    docs.push_back(std::move(doc).value());
  }
  ASSERT_THAT(index->add_segment(docs), IsOk());
  auto reader = index->open_reader(0);
  ASSERT_THAT(reader, IsOk());
  const testutil::SegmentStatistics statistics({*reader});
  const auto similarity = [&](std::string_view word) {
    const std::array<schema::Term, 1> terms = {schema::Term::from_field_text(*body, word)};
    auto weight = Bm25Weight::for_terms(statistics, terms);
    EXPECT_THAT(weight, IsOk());
    return std::move(weight).value();
  };
  const Bm25Weight a = similarity("a");
  const Bm25Weight b_unboosted = similarity("b");
  const Score a_score = a.score(1, 40);  // every document reads as fieldnorm id 1
  // The tempting but wrong upper limit for a. The test depends on it being lower than a_score,
  // which the assertions below confirm.
  const Score a_at_longest = a.score(255, 2013265920);
  // Boost b so that its documents score between the two.
  const Score b_target = (a_score + a_at_longest) / 2;
  // Boosting scales the score, so target over current score gives the factor: a score of 0.5 and a
  // target of 1.5 would need a boost of 3.
  const Bm25Weight b = b_unboosted.boost_by(b_target / b_unboosted.score(1, 1));
  // These two checks guard the setup. If b did not fall strictly between the two scores of a, the
  // pruned run would find doc 5 with either bound and the test would prove nothing.
  ASSERT_LT(a_at_longest, b.score(1, 1));
  ASSERT_LT(b.score(1, 1), a_score);

  std::vector<BooleanWeight::Clause> clauses;
  clauses.emplace_back(Occur::Should,
                       std::make_unique<TermWeight>(schema::Term::from_field_text(*body, "b"),
                                                    IndexRecordOption::WithFreqs, b, true));
  clauses.emplace_back(Occur::Should,
                       std::make_unique<TermWeight>(schema::Term::from_field_text(*body, "a"),
                                                    IndexRecordOption::WithFreqs, a, true));
  const BooleanWeight weight(std::move(clauses), 1, true, [] { return SumCombiner(); });
  // Doc 0 is reported and sets the threshold to b's score. Docs 1 to 4 tie with it and are passed
  // over. Only a can beat it now, so if its bound were a_at_longest, below the threshold, doc 5
  // would be skipped.
  std::vector<DocId> reported;
  ASSERT_THAT(weight.for_each_pruning(-INFINITY, *reader,
                                      [&](DocId doc, Score score) {
                                        reported.push_back(doc);
                                        return score;  // a top 1
                                      }),
              IsOk());
  // Exactly these two: a missing 5 means the bound for a was too low, and any of 1 to 4 means that
  // a tie was reported.
  EXPECT_EQ(reported, (std::vector<DocId>{0, 5}));
}

}  // namespace
}  // namespace boolean_query_test
}  // namespace kestrix::query
