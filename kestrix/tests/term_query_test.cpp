// The term query over real segments: weights built from statistics over the
// fixture's segment readers, BM25 against a reference written out from the
// formula, counts with and without deletions, explain, and block-max
// pruning against the exhaustive loop over the same scorer on random
// one-segment indexes.
#include "kestrix/query/term_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kestrix/collector/top_docs.h"
#include "kestrix/core/searcher.h"
#include "kestrix/fieldnorm/code.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/boolean_query.h"
#include "kestrix/query/statistics_testing.h"
#include "kestrix/query/term_scorer.h"
#include "kestrix/query/term_weight.h"
#include "kestrix/reader/index_reader.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace term_query_test {
namespace {

using index::SegmentReader;
using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using schema::IndexRecordOption;
using schema::Term;
using testutil::SegmentStatistics;

// body: frequencies and norms; plain: frequencies, no norms; basic: norms
// without frequencies; hidden: stored only.
schema::Schema make_schema() {
  schema::SchemaBuilder builder;
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqs);
  schema::TextOptions plain;
  // Turning the norms off here is what makes this field score every document as if it had length
  // one.
  plain.indexing =
      schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqs).set_fieldnorms(false);
  schema::TextOptions basic;
  basic.indexing = schema::TextFieldIndexing();
  schema::TextOptions hidden;
  hidden.stored = true;
  // Field ids follow the order of these four calls, and the constants BODY to HIDDEN name them by
  // number. Adding a field in between or reordering the calls silently points the tests at the
  // wrong field.
  EXPECT_THAT(builder.add_text_field("body", body), IsOk());
  EXPECT_THAT(builder.add_text_field("plain", plain), IsOk());
  EXPECT_THAT(builder.add_text_field("basic", basic), IsOk());
  EXPECT_THAT(builder.add_text_field("hidden", hidden), IsOk());
  return std::move(builder).build();
}

// Ids by position in make_schema: the first field added is 0, which is why the debug texts below
// print "field=0" for BODY.
const schema::Field BODY(0);
const schema::Field PLAIN(1);
const schema::Field BASIC(2);
const schema::Field HIDDEN(3);

// One document's text: `tf` times "t" among "w" fillers, `length` tokens.
std::string text_of(uint32_t length, uint32_t tf) {
  // The "t" tokens come first: text_of(5, 2) gives "t t w w w". A tf above length would yield only
  // length occurrences, and a length of 0 gives an empty text.
  std::string text;
  for (uint32_t i = 0; i < length; ++i) {
    if (!text.empty()) text += ' ';
    text += i < tf ? "t" : "w";
  }
  return text;
}

struct Doc {
  uint32_t length = 0;  // tokens in each indexed field
  uint32_t tf = 0;      // occurrences of "t", at most length
};

// Every document holds the same text in the three indexed fields.
KestrixResult<size_t> add_segment(TestIndex& index, const std::vector<Doc>& docs) {
  // Each call writes one segment, and the tests count on document ids following the order of docs,
  // starting at 0. If a document cannot be made, KX_TRY returns its error before a segment is
  // added.
  std::vector<schema::document::CompactDoc> compact;
  for (const Doc& doc : docs) {
    const std::string text = text_of(doc.length, doc.tf);
    using schema::document::OwnedValue;
    KX_TRY(schema::document::CompactDoc c,
           index::testutil::make_doc(index.schema(), {{"body", OwnedValue::str(text)},
                                                      {"plain", OwnedValue::str(text)},
                                                      {"basic", OwnedValue::str(text)},
                                                      {"hidden", OwnedValue::str(text)}}));
    compact.push_back(std::move(c));
  }
  return index.add_segment(compact);
}

// BM25 one single-precision step at a time, in the formula's order.
struct Reference {
  // These are totals over the whole index, not one segment: the number of documents, how many of
  // them hold the term, and the mean number of tokens per document.
  uint64_t total_docs;
  uint64_t doc_freq;
  float average;

  float score(uint32_t length, uint32_t tf) const {
    // Each step is stored in a volatile float, so the compiler can neither fuse a multiplication
    // with an addition nor carry extra precision along; the callers compare the result bit by bit.
    // The subtraction is still done on integers. With 8 documents, 6 of them matching: d = 2, x =
    // 2.5 / 6.5 = 0.385, idf = ln(1.385) = 0.325 and weight = 0.716.
    volatile float d = static_cast<float>(total_docs - doc_freq);
    volatile float x = (d + 0.5f) / (static_cast<float>(doc_freq) + 0.5f);
    volatile float idf = std::log(static_cast<float>(x + 1.0f));
    volatile float weight = idf * 2.2f;
    // The length goes through its one-byte id and back, because the index keeps only that id. A
    // long field may come back as a different length, and the reference has to make the same
    // rounding.
    const uint8_t id = fieldnorm::length_to_fieldnorm_id(length);
    volatile float l = static_cast<float>(fieldnorm::FIELDNORM_ID_TO_LENGTH[id]);
    volatile float a = 0.75f * l;
    volatile float b = a / average;
    volatile float c = b + 0.25f;
    // This is the part of the denominator that depends on length. For l = 5 and an average of
    // 27.5, b is 0.136, c is 0.386 and cache is 0.464; one occurrence then gives f = 1 / 1.464 =
    // 0.683, and with the weight of 0.716 a score of about 0.489.
    volatile float cache = c * 1.2f;
    volatile float t = static_cast<float>(tf);
    volatile float f = t / (cache + t);
    return weight * f;
  }
};

// The score is kept as its bit pattern, so equality means the very same float: a difference in the
// last bit counts as a mismatch, and so does 0.0 against -0.0.
struct Seen {
  DocId doc;
  uint32_t score_bits;
  bool operator==(const Seen&) const = default;
};

class TermQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The index is created here rather than in a constructor because ASSERT_THAT needs a function
    // that returns void; index_ is optional so that the fixture can exist before this has
    // succeeded.
    auto index = TestIndex::create(temp_.path(), make_schema());
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
  }

  // A weight for the term of the field, with statistics over every segment.
  std::unique_ptr<TermWeight> scored_weight(schema::Field field, std::string_view value,
                                            IndexRecordOption option) {
    // Statistics cover the segments that exist at the time of the call, so a test adds its
    // segments first. A segment added later is not part of the average length or the idf of a
    // weight already built.
    std::vector<SegmentReader> readers;
    for (size_t ord = 0; ord < index_->segment_metas().size(); ++ord) {
      readers.push_back(open(ord));
    }
    const SegmentStatistics statistics(std::move(readers));
    const std::array<Term, 1> terms = {Term::from_field_text(field, value)};
    auto similarity = Bm25Weight::for_terms(statistics, terms);
    EXPECT_THAT(similarity, IsOk());
    return std::make_unique<TermWeight>(terms[0], option, std::move(similarity).value(), true);
  }

  SegmentReader open(size_t ord) {
    // Every call opens a new reader. Tests that delete documents or replace a component call this
    // again afterwards in order to see the change.
    auto opened = index_->open_reader(ord);
    EXPECT_THAT(opened, IsOk());
    return std::move(opened).value();
  }

  // Declared before index_ so that it is destroyed after it: the directory outlives the index
  // stored in it.
  kx::testkit::TempDir temp_;
  std::optional<TestIndex> index_;
};

TEST_F(TermQueryTest, DebugTextAndTerms) {
  const TermQuery query(Term::from_field_text(BODY, "hello"), IndexRecordOption::WithFreqs);
  EXPECT_EQ(query.debug(), "TermQuery(Term(field=0, type=Str, \"hello\"))");
  std::vector<std::pair<Term, bool>> visited;
  // The terms are visited through a clone, so the check also shows that box_clone carries the term
  // along.
  query.box_clone()->query_terms([&](const Term& t, bool p) { visited.emplace_back(t, p); });
  ASSERT_EQ(visited.size(), 1u);
  EXPECT_EQ(visited[0].first, query.term());
  EXPECT_FALSE(visited[0].second);
}

TEST_F(TermQueryTest, WeightRefusesAFieldThatIsNotIndexedAndReadsBasicPostingsUnscored) {
  const schema::Schema schema = make_schema();
  const ScoringContext context = ScoringContext::disabled(schema);
  // The refusal comes when the weight is built, before a segment is touched: the context holds
  // nothing but a schema.
  EXPECT_THAT(
      TermQuery(Term::from_field_text(HIDDEN, "t"), IndexRecordOption::Basic).weight(context),
      IsErrWithText("Schema error: 'Field \"hidden\" is not indexed.'"));

  auto weight = TermQuery(Term::from_field_text(BODY, "t"), IndexRecordOption::WithFreqs)
                    .specialized_weight(context);
  ASSERT_THAT(weight, IsOk());
  // The query asked for frequencies, but without scoring nothing uses them, so the weight drops to
  // Basic.
  EXPECT_EQ((*weight)->index_record_option(), IndexRecordOption::Basic);
  EXPECT_FALSE((*weight)->is_scoring_enabled());
  // With scoring off the weight is the bare factor 2.2, which is what the formula's idf * 2.2
  // gives for an idf of 1.
  EXPECT_EQ((*weight)->similarity_weight().weight(), 2.2f);
}

TEST_F(TermQueryTest, ScoresMatchTheFormulaOverStatisticsOfEverySegment) {
  // Two segments, so the average length and the idf are the index's.
  ASSERT_THAT(add_segment(*index_, {{5, 1}, {3, 0}, {40, 7}, {1, 1}, {2, 2}}), IsOk());
  ASSERT_THAT(add_segment(*index_, {{100, 3}, {9, 0}, {60, 60}}), IsOk());
  const uint64_t tokens = 5 + 3 + 40 + 1 + 2 + 100 + 9 + 60;
  // The term is in 4 documents of the first segment and 2 of the second, hence 6 of 8. The 220
  // tokens give an average of 27.5. Figures taken from one segment alone would change every score.
  const Reference reference{8, 6, static_cast<float>(tokens) / 8.0f};
  // Only documents with a tf above 0 are listed, so document 1 is absent from both segments. Ids
  // start again at 0 in the second segment.
  const std::vector<std::vector<std::pair<DocId, Doc>>> expected = {
      {{0, {5, 1}}, {2, {40, 7}}, {3, {1, 1}}, {4, {2, 2}}}, {{0, {100, 3}}, {2, {60, 60}}}};

  const std::unique_ptr<TermWeight> weight = scored_weight(BODY, "t", IndexRecordOption::WithFreqs);
  for (size_t ord = 0; ord < 2; ++ord) {
    SCOPED_TRACE(ord);
    const SegmentReader segment = open(ord);
    std::vector<std::pair<DocId, Score>> seen;
    ASSERT_THAT(weight->for_each(segment, [&](DocId d, Score s) { seen.emplace_back(d, s); }),
                IsOk());
    ASSERT_EQ(seen.size(), expected[ord].size());
    for (size_t i = 0; i < seen.size(); ++i) {
      const auto& [doc, spec] = expected[ord][i];
      EXPECT_EQ(seen[i].first, doc);
      // The bits are compared, not a tolerance: the weight must round at each step exactly as the
      // reference does.
      EXPECT_EQ(std::bit_cast<uint32_t>(seen[i].second),
                std::bit_cast<uint32_t>(reference.score(spec.length, spec.tf)))
          << "doc " << doc;
    }
    // A boost scales every score of the scorer, and nothing else.
    auto boosted = weight->specialized_scorer(segment, 2.5f);
    ASSERT_THAT(boosted, IsOk());
    // A new scorer already stands on its first posting, so score() needs no advance. The norm id
    // and the frequency are taken from the scorer itself, which leaves the boost as the only thing
    // under test.
    EXPECT_EQ(boosted->score(), weight->similarity_weight().boost_by(2.5f).score(
                                    boosted->fieldnorm_id(), boosted->term_freq()));
  }
}

TEST_F(TermQueryTest, WithoutNormsOrUnscoredEveryDocumentHasLengthOne) {
  // Lengths of 1, 50 and 200 with one occurrence each: if the length entered the score, the three
  // would differ.
  ASSERT_THAT(add_segment(*index_, {{1, 1}, {50, 1}, {200, 1}}), IsOk());
  const SegmentReader segment = open(0);
  struct Case {
    const char* name;
    std::unique_ptr<TermWeight> weight;
  };
  std::vector<Case> cases;
  cases.push_back({"field without norms", scored_weight(PLAIN, "t", IndexRecordOption::WithFreqs)});
  const schema::Schema schema = make_schema();
  // BODY does store norms, so equal scores here can only come from scoring being disabled.
  auto unscored = TermQuery(Term::from_field_text(BODY, "t"), IndexRecordOption::WithFreqs)
                      .specialized_weight(ScoringContext::disabled(schema));
  ASSERT_THAT(unscored, IsOk());
  cases.push_back({"scoring disabled", std::move(unscored).value()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Score> scores;
    ASSERT_THAT(c.weight->for_each(segment, [&](DocId, Score s) { scores.push_back(s); }), IsOk());
    ASSERT_EQ(scores.size(), 3u);
    // Called with norm id 1 and a frequency of 1, the pair that every posting must be scored with
    // in both cases.
    const Score expected = c.weight->similarity_weight().score(1, 1);
    for (Score s : scores) EXPECT_EQ(s, expected);
  }
}

TEST_F(TermQueryTest, AnAbsentTermGivesAnExhaustedScorerAndCountsZero) {
  ASSERT_THAT(add_segment(*index_, {{3, 1}, {3, 0}, {4, 2}}), IsOk());
  ASSERT_THAT(index_->add_segment({}), IsOk());  // a segment without the field at all
  // No document holds the term, yet the weight stays finite: with 3 documents and a doc_freq of 0
  // the formula gives idf = ln(3.5 / 0.5 + 1) = ln 8, because the added 0.5 keeps the divisor
  // above zero.
  const std::unique_ptr<TermWeight> weight =
      scored_weight(BODY, "absent", IndexRecordOption::WithFreqs);
  for (size_t ord = 0; ord < 2; ++ord) {
    SCOPED_TRACE(ord);
    const SegmentReader segment = open(ord);
    auto scorer = weight->specialized_scorer(segment, 1.0f);
    ASSERT_THAT(scorer, IsOk());
    // An absent term is not an error: the scorer is valid and starts out exhausted, so callers
    // need no special case for it.
    EXPECT_EQ(scorer->doc(), END_OF_DOCS);
    EXPECT_EQ(scorer->size_hint(), 0u);
    EXPECT_THAT(weight->count(segment), IsOkAndEq(0u));
    std::vector<size_t> blocks;
    ASSERT_THAT(weight->for_each_no_score(
                    segment, [&](std::span<const DocId> block) { blocks.push_back(block.size()); }),
                IsOk());
    // With no match the callback still runs once, with an empty block. Callbacks passed to
    // for_each_no_score must therefore accept an empty span.
    EXPECT_EQ(blocks, std::vector<size_t>{0});
    size_t calls = 0;
    // BM25 scores are not negative, so a threshold of -1 filters nothing, and zero calls can only
    // mean that there were no postings.
    ASSERT_THAT(weight->for_each_pruning(-1.0f, segment,
                                         [&](DocId, Score s) {
                                           ++calls;
                                           return s;
                                         }),
                IsOk());
    EXPECT_EQ(calls, 0u);
  }
  // The deletion moves count off its dictionary shortcut, so the zero is checked on the other path
  // too.
  ASSERT_THAT(index_->delete_docs(0, std::vector<DocId>{1}), IsOk());
  EXPECT_THAT(weight->count(open(0)), IsOkAndEq(0u));
}

// Term queries whose lookups run in one batch get the weights each builds
// alone: the same errors, statistics, entries and scores, scored or not;
// a boolean of them still answers the error of its first failing clause.
TEST_F(TermQueryTest, WeightsOfABatchEqualWeightsBuiltAlone) {
  ASSERT_THAT(add_segment(*index_, {{5, 1}, {3, 0}, {40, 7}}), IsOk());
  ASSERT_THAT(add_segment(*index_, {{2, 0}, {9, 2}, {60, 60}, {1, 1}}), IsOk());
  // The reader is opened after both segments were added, so the searcher sees the two of them.
  auto reader = index_->index().reader();
  ASSERT_THAT(reader, IsOk());
  const core::Searcher searcher = reader->current_searcher();
  // Positions matter: the clause-order loop below takes entry 0 as the query that works and entry
  // 1 as the one on the unindexed field. The others cover a field without norms, a term found
  // nowhere and a field without frequencies.
  const std::vector<TermQuery> queries = {
      TermQuery(Term::from_field_text(BODY, "t"), IndexRecordOption::WithFreqs),
      TermQuery(Term::from_field_text(HIDDEN, "t"), IndexRecordOption::WithFreqs),
      TermQuery(Term::from_field_text(PLAIN, "w"), IndexRecordOption::WithFreqs),
      TermQuery(Term::from_field_text(BODY, "absent"), IndexRecordOption::WithFreqs),
      TermQuery(Term::from_field_text(BASIC, "t"), IndexRecordOption::Basic)};
  // The batch holds plain pointers into queries, so that vector must stay alive and must not grow
  // while the batch is in use.
  std::vector<const TermQuery*> batch;
  for (const TermQuery& query : queries) batch.push_back(&query);
  // Both contexts carry the searcher's segment readers and differ in whether scores are wanted, so
  // the same checks run over both kinds of weight.
  const ScoringContext contexts[] = {ScoringContext::enabled(searcher, searcher, searcher.schema())
                                         .with_segment_readers(searcher.segment_readers()),
                                     ScoringContext::disabled(searcher.schema(), &searcher)
                                         .with_segment_readers(searcher.segment_readers())};
  for (const ScoringContext& context : contexts) {
    SCOPED_TRACE(context.is_scoring_enabled() ? "scored" : "unscored");
    // Results come back one per query, in the order of the batch. The failing entry 1 fills only
    // its own slot and does not spoil its neighbours.
    auto batched = TermQuery::specialized_weights(context, batch);
    ASSERT_EQ(batched.size(), queries.size());
    for (size_t q = 0; q < queries.size(); ++q) {
      SCOPED_TRACE(queries[q].debug());
      auto alone = queries[q].specialized_weight(context);
      ASSERT_EQ(batched[q].is_ok(), alone.is_ok());
      // A failed query has no weight to compare, so the error text is compared and the rest of the
      // loop body, which calls value(), is skipped.
      if (alone.is_err()) {
        EXPECT_EQ(batched[q].error().to_string(), alone.error().to_string());
        continue;
      }
      const TermWeight& got = *batched[q].value();
      const TermWeight& want = *alone.value();
      EXPECT_EQ(std::bit_cast<uint32_t>(got.similarity_weight().weight()),
                std::bit_cast<uint32_t>(want.similarity_weight().weight()));
      EXPECT_EQ(got.index_record_option(), want.index_record_option());
      for (const SegmentReader& segment : searcher.segment_readers()) {
        EXPECT_THAT(got.doc_freq(segment), IsOkAndEq(want.doc_freq(segment).value()));
        std::vector<Seen> got_hits, want_hits;
        // Equal weights could still hide a wrong dictionary entry, so the hits are compared as
        // well, segment by segment, ids and score bits together.
        ASSERT_THAT(got.for_each(segment,
                                 [&](DocId d, Score s) {
                                   got_hits.push_back({d, std::bit_cast<uint32_t>(s)});
                                 }),
                    IsOk());
        ASSERT_THAT(want.for_each(segment,
                                  [&](DocId d, Score s) {
                                    want_hits.push_back({d, std::bit_cast<uint32_t>(s)});
                                  }),
                    IsOk());
        EXPECT_EQ(got_hits, want_hits);
      }
    }
    // The failing clause is tried in both positions: the valid clause must not hide the error,
    // whether it comes before or after.
    for (const bool hidden_first : {true, false}) {
      std::vector<BooleanQuery::Clause> clauses;
      clauses.emplace_back(Occur::Should, queries[hidden_first ? 1 : 0].box_clone());
      clauses.emplace_back(Occur::Should, queries[hidden_first ? 0 : 1].box_clone());
      EXPECT_THAT(BooleanQuery(std::move(clauses)).weight(context),
                  IsErrWithText("Schema error: 'Field \"hidden\" is not indexed.'"));
    }
  }
}

// A weight keeps the term's entry of the segments it was built over; on any
// other segment it looks the term up there: an entry never stands for
// another segment's term.
TEST_F(TermQueryTest, SegmentEntriesServeOnlyTheirOwnSegment) {
  ASSERT_THAT(add_segment(*index_, {{5, 1}, {3, 0}, {40, 7}}), IsOk());
  ASSERT_THAT(add_segment(*index_, {{2, 0}, {9, 2}, {60, 60}, {1, 1}}), IsOk());
  // This weight is built without entries and looks the term up in each segment, which makes it the
  // yardstick for the one that keeps an entry.
  const std::unique_ptr<TermWeight> plain = scored_weight(BODY, "t", IndexRecordOption::WithFreqs);
  const SegmentReader first = open(0);
  auto inverted = first.inverted_index(BODY);
  ASSERT_THAT(inverted, IsOk());
  auto info = (*inverted)->get_term_info(plain->term());
  ASSERT_THAT(info, IsOk());
  ASSERT_TRUE(info->has_value());
  std::vector<SegmentTermInfo> entries;
  // An entry pairs the field reader with the term info found in it. Only the first segment gets
  // one, so the second segment forces kept to do a look-up.
  entries.push_back({*inverted, *info});
  // The term and the similarity are those of plain, which leaves the kept entry as the only
  // difference between the two weights.
  const TermWeight kept(plain->term(), IndexRecordOption::WithFreqs, plain->similarity_weight(),
                        true, std::move(entries));
  const auto hits = [](const TermWeight& weight, const SegmentReader& segment) {
    std::vector<Seen> seen;
    EXPECT_THAT(weight.for_each(segment,
                                [&](DocId d, Score s) {
                                  seen.push_back({d, std::bit_cast<uint32_t>(s)});
                                }),
                IsOk());
    return seen;
  };
  for (const SegmentReader& segment : {first, open(1)}) {
    EXPECT_EQ(hits(kept, segment), hits(*plain, segment));
    EXPECT_THAT(kept.count(segment), IsOkAndEq(plain->count(segment).value()));
    EXPECT_THAT(kept.doc_freq(segment), IsOkAndEq(plain->doc_freq(segment).value()));
  }
  // The literal 3 settles it: the second segment has three matching documents and the first has
  // two, so the first segment's entry used here would answer 2.
  EXPECT_THAT(kept.doc_freq(open(1)), IsOkAndEq(3u));
}

TEST_F(TermQueryTest, CountsFromTheDictionaryWithoutDeletionsAndByTheAliveSetWithThem) {
  std::vector<Doc> docs;
  for (uint32_t d = 0; d < 300; ++d) docs.push_back({3, d % 3 == 0 ? 0u : 1u});  // 200 match
  ASSERT_THAT(add_segment(*index_, docs), IsOk());
  const std::unique_ptr<TermWeight> weight = scored_weight(BODY, "t", IndexRecordOption::WithFreqs);
  EXPECT_THAT(weight->count(open(0)), IsOkAndEq(200u));

  // Without deletions the postings are never opened: the count survives
  // postings bytes that are all damage.
  {
    auto postings =
        index::testutil::read_component(index_->segment(0), index::SegmentComponent::Postings);
    ASSERT_THAT(postings, IsOk());
    // The damage is done to a copy, because the original bytes are written back at the end of the
    // block for the rest of the test.
    std::vector<uint8_t> damaged = *postings;
    // Keep the composite's table and token counts; garble every block.
    for (size_t i = 8; i + 64 < damaged.size() / 2; ++i) damaged[i] = 0xFF;
    ASSERT_THAT(index::testutil::replace_component(index_->segment(0),
                                                   index::SegmentComponent::Postings, damaged),
                IsOk());
    // The segment is opened again so that the damaged bytes are the ones in use. The count can
    // still be right because it comes from the term's dictionary entry.
    EXPECT_THAT(weight->count(open(0)), IsOkAndEq(200u));
    // Reading them reports the damage instead of a short list.
    EXPECT_FALSE(weight->for_each(open(0), [](DocId, Score) {}).is_ok());
    ASSERT_THAT(index::testutil::replace_component(index_->segment(0),
                                                   index::SegmentComponent::Postings, *postings),
                IsOk());
  }

  // Of these five, 1, 2, 4 and 299 hold the term while 0 is a multiple of 3 and does not, so the
  // count falls by 4, from 200 to 196.
  ASSERT_THAT(index_->delete_docs(0, std::vector<DocId>{0, 1, 2, 4, 299}), IsOk());
  const auto with_deletes = weight->count(open(0));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_THAT(with_deletes, IsOk()) << with_deletes.error().to_string();
  EXPECT_EQ(*with_deletes, 196u);  // 0 did not match
  // The iterations still visit deleted documents; the unscored weight that
  // applies a deletion hands them over in blocks of 64.
  size_t visited = 0;
  ASSERT_THAT(weight->for_each(open(0), [&](DocId, Score) { ++visited; }), IsOk());
  // All 200 postings are visited, deleted ones included: leaving out deleted documents is up to
  // the caller of for_each, while count does it itself.
  EXPECT_EQ(visited, 200u);
  const schema::Schema schema = make_schema();
  auto unscored = TermQuery(Term::from_field_text(BODY, "t"), IndexRecordOption::WithFreqs)
                      .weight(ScoringContext::disabled(schema));
  ASSERT_THAT(unscored, IsOk());
  std::vector<size_t> blocks;
  std::vector<DocId> ids;
  ASSERT_THAT((*unscored)->for_each_no_score(open(0),
                                             [&](std::span<const DocId> block) {
                                               blocks.push_back(block.size());
                                               ids.insert(ids.end(), block.begin(), block.end());
                                             }),
              IsOk());
  // 200 postings make three blocks of 64 and a last one of 8. The sizes show that a final partial
  // block is handed over too.
  EXPECT_EQ(blocks, (std::vector<size_t>{64, 64, 64, 8}));
  std::vector<DocId> expected;
  // The deleted documents 1, 2, 4 and 299 belong in this list, because the block iteration does
  // not filter them.
  for (DocId d = 0; d < 300; ++d) {
    if (d % 3 != 0) expected.push_back(d);
  }
  EXPECT_EQ(ids, expected);
}

TEST_F(TermQueryTest, ExplainsAPostingAndRefusesDocumentsWithoutTheTerm) {
  // Only documents 1 and 3 hold the term. Document 3 has 6 tokens and one "t", the values the
  // expected explanation is built from.
  ASSERT_THAT(add_segment(*index_, {{2, 0}, {4, 2}, {3, 0}, {6, 1}}), IsOk());
  const std::unique_ptr<TermWeight> weight = scored_weight(BODY, "t", IndexRecordOption::WithFreqs);
  const SegmentReader segment = open(0);

  auto explanation = weight->explain(segment, 3);
  ASSERT_THAT(explanation, IsOk());
  const Explanation expected = [&] {
    Explanation e = weight->similarity_weight().explain(fieldnorm::length_to_fieldnorm_id(6), 1);
    e.add_context("Term=Term(field=0, type=Str, \"t\")");
    return e;
  }();
  EXPECT_EQ(explanation->debug(), expected.debug());
  std::vector<Score> scores;
  ASSERT_THAT(weight->for_each(segment, [&](DocId, Score s) { scores.push_back(s); }), IsOk());
  // Document 3 is the last posting, so its score is the last one collected. The explained value
  // must equal it exactly and not merely come close.
  EXPECT_EQ(explanation->value(), scores.back());

  struct Case {
    DocId doc;
    const char* text;
  };
  // For document 2 the next posting is 3: reaching a later posting must not count as a match.
  // Document 4 lies past the last posting and also past the segment's last id, 3.
  const Case cases[] = {
      {0, "An invalid argument was passed: 'Document #(0) does not match'"},  // before the first
      {2, "An invalid argument was passed: 'Document #(2) does not match'"},  // between two
      {4, "An invalid argument was passed: 'Document #(4) does not match'"},  // past the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_THAT(weight->explain(segment, c.doc), IsErrWithText(c.text));
  }
}

// The exhaustive loop (the default for_each_pruning over the same scorer)
// and the pruned one, each with the callbacks it made.
struct Runs {
  std::vector<Seen> exhaustive;
  std::vector<Seen> pruned;
  // Equal callbacks alone would also come from a loop that skips nothing; these two counts show
  // whether blocks were really left undecoded.
  uint32_t blocks_exhaustive = 0;
  uint32_t blocks_pruned = 0;
};

// The callback keeps the k best seen, as the top-docs collector does, and
// answers the k-th best once it has k (the threshold otherwise).
Runs run_both(const TermWeight& weight, const SegmentReader& segment, Score threshold, size_t k) {
  Runs runs;
  // The body is a lambda returning void so that ASSERT_THAT can be used, which run_both itself,
  // returning a value, could not do. A failed assertion leaves only the lambda, and the runs
  // compared later then differ or stay empty.
  auto run = [&](bool prune, std::vector<Seen>& seen, uint32_t& blocks) {
    // Each run needs a new scorer, since a loop leaves the one it was given at the end of its
    // postings.
    auto scorer = weight.specialized_scorer(segment, 1.0f);
    ASSERT_THAT(scorer, IsOk());
    std::vector<Score> best;
    auto callback = [&](DocId doc, Score score) {
      seen.push_back({doc, std::bit_cast<uint32_t>(score)});
      // With k = 0 the threshold stays fixed for the whole run, so which blocks are read depends
      // on the starting threshold alone.
      if (k == 0) return threshold;
      best.push_back(score);
      // best stays in descending order with at most k entries, so its back is the k-th best. With
      // k = 2, a threshold of 0.1 and scores 0.5, 0.3, 0.7, the answers are 0.1, 0.3 and 0.5.
      std::sort(best.begin(), best.end(), std::greater<>());
      if (best.size() > k) best.resize(k);
      return best.size() == k ? best.back() : threshold;
    };
    if (prune) {
      for_each_pruning_term_scorer(*scorer, threshold, callback);
    } else {
      for_each_pruning_scorer(*scorer, threshold, callback);
    }
    ASSERT_THAT(scorer->status(), IsOk());
    // Read after the loop, because the counter belongs to the scorer's cursor and grows as the
    // loop moves on.
    blocks = scorer->postings().block_cursor().num_blocks_decoded();
  };
  run(false, runs.exhaustive, runs.blocks_exhaustive);
  run(true, runs.pruned, runs.blocks_pruned);
  return runs;
}

TEST_F(TermQueryTest, PruningSkipsBlocksBelowTheThresholdWithoutDecodingThem) {
  // 300 documents: two full blocks of long fields, and a tail of 44 whose
  // last document is short with a high frequency.
  std::vector<Doc> docs;
  // Every document matches, so a posting's position equals its document id: the blocks are 0 to
  // 127, 128 to 255 and the tail 256 to 299.
  for (uint32_t d = 0; d < 300; ++d) docs.push_back({200, 1});
  docs[299] = {20, 20};
  docs[50] = {190, 3};  // the first block's best
  ASSERT_THAT(add_segment(*index_, docs), IsOk());
  const std::unique_ptr<TermWeight> weight = scored_weight(BODY, "t", IndexRecordOption::WithFreqs);
  const SegmentReader segment = open(0);
  const Bm25Weight& bm25 = weight->similarity_weight();
  // The average length is about 199, so the three kinds of document lie far apart: (20, 20) gets
  // about 0.98 of the weight, (190, 3) about 0.72 and the (200, 1) fillers about 0.45.
  const Score best = bm25.score(fieldnorm::length_to_fieldnorm_id(20), 20);
  const Score first_block_best = bm25.score(fieldnorm::length_to_fieldnorm_id(190), 3);

  // Bounds: a full block's comes from its skip entry; the tail's is the
  // maximum score until it is decoded, then the exact best of its 44.
  {
    auto scorer = weight->specialized_scorer(segment, 1.0f);
    ASSERT_THAT(scorer, IsOk());
    EXPECT_EQ(scorer->block_max_score(), first_block_best);
    EXPECT_EQ(scorer->last_doc_in_block(), 127u);
    // A shallow seek moves only the block information. It decodes nothing, so the tail, which has
    // no skip entry, can offer just the general maximum as its bound and END_OF_DOCS as its last
    // document.
    scorer->shallow_seek(256);
    EXPECT_EQ(scorer->last_doc_in_block(), END_OF_DOCS);
    EXPECT_EQ(scorer->block_max_score(), bm25.max_score());
    EXPECT_EQ(scorer->seek(256), 256u);
    EXPECT_EQ(scorer->block_max_score(), best);
    // Two decodes: the first block when the scorer was built and the tail on the seek. The middle
    // block was passed by its skip entry alone.
    EXPECT_EQ(scorer->postings().block_cursor().num_blocks_decoded(), 2u);
  }

  struct Case {
    const char* name;
    Score threshold;
    std::vector<Seen> pruned;
    uint32_t blocks;
  };
  // A callback needs a score strictly above the threshold. That is why the second case uses the
  // float just below the best score, and why document 50 is not reported in the third, where the
  // threshold equals its score. The first block is counted in every case, because building the
  // scorer decodes it.
  const Case cases[] = {
      {"above the maximum score: no callback, nothing decoded past the first block",
       std::nextafter(bm25.max_score(), INFINITY),
       {},
       1},
      {"just below the best: only the tail is decoded",
       std::nextafter(best, 0.0f),
       {{299, std::bit_cast<uint32_t>(best)}},
       2},
      {"at the first block's best: that block is scanned, the second skipped",
       first_block_best,
       {{299, std::bit_cast<uint32_t>(best)}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // k = 0 holds the threshold still, which makes the expected block counts exact.
    const Runs runs = run_both(*weight, segment, c.threshold, 0);
    EXPECT_EQ(runs.pruned, c.pruned);
    EXPECT_EQ(runs.pruned, runs.exhaustive);
    EXPECT_EQ(runs.blocks_pruned, c.blocks);
    EXPECT_EQ(runs.blocks_exhaustive, 3u);
  }
}

TEST_F(TermQueryTest, PruningScansALaterBlockWithAShorterFieldWithoutFrequencies) {
  // Postings without frequencies bound every full block by the maximum
  // score: the second block, holding the shortest field, is still scanned.
  std::vector<Doc> docs;
  // 256 documents fill two blocks with no tail, so both bounds come from skip entries. The short
  // document 200 lies in the second.
  for (uint32_t d = 0; d < 256; ++d) docs.push_back({100, 1});
  docs[200] = {1, 1};
  ASSERT_THAT(add_segment(*index_, docs), IsOk());
  const std::unique_ptr<TermWeight> weight = scored_weight(BASIC, "t", IndexRecordOption::Basic);
  const SegmentReader segment = open(0);
  const Score best = weight->similarity_weight().score(fieldnorm::length_to_fieldnorm_id(1), 1);
  auto scorer = weight->specialized_scorer(segment, 1.0f);
  ASSERT_THAT(scorer, IsOk());
  // Without frequencies the entry names no best pair, so the loosest bound is the only one that
  // cannot lose a hit.
  EXPECT_EQ(scorer->block_max_score(), weight->similarity_weight().max_score());
  // The threshold lies one float below the best score, so document 200 is the only one that may be
  // reported; a bound that is too low would lose it.
  const Runs runs = run_both(*weight, segment, std::nextafter(best, 0.0f), 0);
  EXPECT_EQ(runs.pruned, (std::vector<Seen>{{200, std::bit_cast<uint32_t>(best)}}));
  EXPECT_EQ(runs.pruned, runs.exhaustive);
}

TEST_F(TermQueryTest, PruningOverAFieldWithoutNormsFindsEveryHit) {
  // Such a field's skip entries carry no usable pair: the bound must not
  // drop its blocks.
  std::vector<Doc> docs;
  // The frequency rises from 1 to 8 in steps of 50 documents and never exceeds the length of 10.
  // As each later step scores higher, a block dropped by mistake would lose hits that belong in
  // the result.
  for (uint32_t d = 0; d < 400; ++d) docs.push_back({10, 1 + d / 50});  // best ones last
  ASSERT_THAT(add_segment(*index_, docs), IsOk());
  const std::unique_ptr<TermWeight> weight =
      scored_weight(PLAIN, "t", IndexRecordOption::WithFreqs);
  // With k = 10 the threshold follows the tenth best score. The first ten documents of each step
  // get through and the other forty only tie with it, so the callbacks number 8 * 10 = 80.
  const Runs runs = run_both(*weight, open(0), 0.0f, 10);
  EXPECT_EQ(runs.pruned, runs.exhaustive);
  EXPECT_FALSE(runs.pruned.empty());
}

// Random one-segment indexes: lengths and frequencies over several
// shapes, lists shorter than a block and full blocks with a tail, the three
// kinds of field, thresholds near the best scores and top-k callbacks.
TEST_F(TermQueryTest, PruningAgreesWithTheExhaustiveLoopOnRandomSegments) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0x7E57B10C);
  // Summed over all rounds, since a single round may save nothing: a list shorter than one block
  // has no block to skip.
  uint64_t decoded_exhaustive = 0;
  uint64_t decoded_pruned = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round has its own directory and index; in the fixture's index the segments of earlier
    // rounds would pile up.
    kx::testkit::TempDir temp;
    auto created = TestIndex::create(temp.path(), make_schema());
    ASSERT_THAT(created, IsOk());
    TestIndex index = std::move(created).value();

    // Lists shorter than a block, of exactly one or two blocks, and full
    // blocks with a tail; the matching documents spread among others.
    const uint32_t list_lengths[] = {1, 100, 127, 128, 129, 256, 300, 700, 1500};
    // The lengths stand on both sides of the 128 postings of a block: 127 is all tail, 128 one
    // full block without a tail, and 129 a full block with a tail of one.
    const uint32_t num_matches = list_lengths[rng() % std::size(list_lengths)];
    // Between num_matches and twice that number, both included: 128 matches give 128 to 256
    // documents. At the lower end every document matches.
    const uint32_t num_docs = num_matches + static_cast<uint32_t>(rng() % (num_matches + 1));
    std::vector<bool> matches(num_docs, false);
    // Marking exactly num_matches entries and then shuffling keeps the list length exact, which
    // drawing each document on its own would not.
    std::fill(matches.begin(), matches.begin() + num_matches, true);
    std::shuffle(matches.begin(), matches.end(), rng);
    const uint32_t max_length = std::vector<uint32_t>{3, 30, 300}[rng() % 3];
    std::vector<Doc> docs;
    for (uint32_t d = 0; d < num_docs; ++d) {
      Doc doc;
      // At least 1, so that a matching document has room for its "t" and the remainder by cap
      // below never divides by zero.
      doc.length = 1 + static_cast<uint32_t>(rng() % max_length);
      if (matches[d]) {
        // Mostly small frequencies, now and then a high one.
        const uint32_t cap = rng() % 16 == 0 ? doc.length : std::min<uint32_t>(doc.length, 3);
        // Between 1 and cap, and cap never exceeds the length, so the text really holds tf
        // occurrences.
        doc.tf = 1 + static_cast<uint32_t>(rng() % cap);
      }
      docs.push_back(doc);
    }
    ASSERT_THAT(add_segment(index, docs), IsOk());
    auto opened = index.open_reader(0);
    ASSERT_THAT(opened, IsOk());
    const SegmentReader segment = std::move(opened).value();
    // The statistics cover this one segment, so the average used for the scores is the segment's
    // own.
    const SegmentStatistics statistics({segment});

    for (const auto& [field, option] : {std::pair{BODY, IndexRecordOption::WithFreqs},
                                        std::pair{PLAIN, IndexRecordOption::WithFreqs},
                                        std::pair{BASIC, IndexRecordOption::Basic}}) {
      SCOPED_TRACE("field " + std::to_string(field.field_id()));
      const std::array<Term, 1> terms = {Term::from_field_text(field, "t")};
      auto similarity = Bm25Weight::for_terms(statistics, terms);
      ASSERT_THAT(similarity, IsOk());
      const TermWeight weight(terms[0], option, std::move(similarity).value(), true);

      std::vector<Score> scores;
      ASSERT_THAT(weight.for_each(segment, [&](DocId, Score s) { scores.push_back(s); }), IsOk());
      // Descending order makes scores[i] the score at rank i, counted from 0, which the choice of
      // thresholds below relies on.
      std::sort(scores.begin(), scores.end(), std::greater<>());
      std::vector<Score> thresholds = {std::numeric_limits<Score>::lowest(), 0.0f};
      // Ranks 0, 1 and 4 and the middle of the list. The size check matters for short lists: with
      // one posting only rank 0 exists, and it is taken twice.
      for (size_t i : {size_t{0}, size_t{1}, size_t{4}, scores.size() / 2}) {
        if (i < scores.size()) {
          // Each chosen score is used as it is, which shuts out documents that tie with it, and
          // one float lower, which lets them in. Mistakes between "above" and "at least" show up
          // at exactly these two values.
          thresholds.push_back(scores[i]);
          thresholds.push_back(std::nextafter(scores[i], 0.0f));
        }
      }
      for (Score threshold : thresholds) {
        for (size_t k : {size_t{0}, size_t{1}, size_t{10}}) {
          SCOPED_TRACE("threshold " + std::to_string(threshold) + " k " + std::to_string(k));
          const Runs runs = run_both(weight, segment, threshold, k);
          // The callbacks must agree in order as well as content, since the threshold each one
          // returns steers the rest of the walk.
          ASSERT_EQ(runs.pruned, runs.exhaustive);
          // Equality is allowed because a low threshold or a short list leaves nothing to skip.
          EXPECT_LE(runs.blocks_pruned, runs.blocks_exhaustive);
          decoded_exhaustive += runs.blocks_exhaustive;
          decoded_pruned += runs.blocks_pruned;
        }
      }

      // Top-10 through the collector, pruned and exhaustive.
      class Exhaustive final : public Weight {
       public:
        // Only scorer and explain are overridden, so the collector gets the base class's default
        // for_each_pruning, which does not skip blocks, over the same scorers. The inner weight is
        // held by reference and must outlive this object.
        explicit Exhaustive(const TermWeight& inner) : inner_(inner) {}
        KestrixResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& segment_reader,
                                                      Score boost) const override {
          return inner_.scorer(segment_reader, boost);
        }
        KestrixResult<Explanation> explain(const SegmentReader& segment_reader,
                                           DocId doc) const override {
          return inner_.explain(segment_reader, doc);
        }

       private:
        const TermWeight& inner_;
      };
      auto top = collector::TopDocs::with_limit(10);
      ASSERT_THAT(top, IsOk());
      auto pruned = top->collect_segment(weight, 0, segment);
      auto exhaustive = top->collect_segment(Exhaustive(weight), 0, segment);
      ASSERT_THAT(pruned, IsOk());
      ASSERT_THAT(exhaustive, IsOk());
      // The collector sets its own threshold as hits come in, so this covers the pruned loop as
      // top-10 collection drives it.
      EXPECT_EQ(*pruned, *exhaustive);
    }
  }
  // Over all rounds pruning saved decoding work.
  EXPECT_LT(decoded_pruned, decoded_exhaustive);
}

// Over the searcher's own segments a weight sums the statistics from the
// field's readers it opens and opens each scorer's postings in place, into
// the scorer's own empty cursor: the same weight, cursor steps, bounds and
// scores as statistics asked of another provider and a scorer built around
// the cursor read_postings gives.
TEST_F(TermQueryTest, InPlaceScorersOverSummedStatisticsEqualFreshOnes) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0x1D9ACE5);
  // Lists shorter than a block, of one block, and of full blocks and a tail.
  for (const uint32_t num_matches : {3u, 128u, 700u}) {
    std::vector<Doc> docs;
    // Twice num_matches documents are drawn and each matches with a chance of one half, so matches
    // average num_matches. The calls add three segments to the same index.
    for (uint32_t d = 0; d < 2 * num_matches; ++d) {
      const uint32_t length = 1 + static_cast<uint32_t>(rng() % 40);
      docs.push_back({length, rng() % 2 == 0 ? 1 + static_cast<uint32_t>(rng() % length) : 0});
    }
    ASSERT_THAT(add_segment(*index_, docs), IsOk());
  }
  auto reader = index_->index().reader();
  ASSERT_THAT(reader, IsOk());
  const core::Searcher searcher = reader->current_searcher();
  // This wraps the same readers in a separate provider, so both ways of getting the statistics
  // have the same data to work from.
  const SegmentStatistics asked(searcher.segment_readers());
  // The searcher is passed as its own statistics provider, which lets the weight sum the figures
  // from the field readers. The next context differs only in that argument.
  const ScoringContext summed_context =
      ScoringContext::enabled(searcher, searcher, searcher.schema())
          .with_segment_readers(searcher.segment_readers());
  const ScoringContext asked_context = ScoringContext::enabled(searcher, asked, searcher.schema())
                                           .with_segment_readers(searcher.segment_readers());
  // Two pairs ask for something other than what the field records: BODY without its frequencies,
  // and BASIC with frequencies it does not have.
  for (const auto& [field, option] :
       {std::pair{BODY, IndexRecordOption::WithFreqs}, std::pair{BODY, IndexRecordOption::Basic},
        std::pair{PLAIN, IndexRecordOption::WithFreqs},
        std::pair{BASIC, IndexRecordOption::WithFreqs}}) {
    SCOPED_TRACE("field " + std::to_string(field.field_id()) + " option " +
                 std::to_string(static_cast<int>(option)));
    const TermQuery query(Term::from_field_text(field, "t"), option);
    auto summed = query.specialized_weight(summed_context);
    auto fresh = query.specialized_weight(asked_context);
    ASSERT_THAT(summed, IsOk());
    ASSERT_THAT(fresh, IsOk());
    // The hand-built scorers use the similarity of the weight with asked statistics; the two
    // checks that follow tie the summed one to it bit by bit.
    const Bm25Weight& similarity = (*fresh)->similarity_weight();
    EXPECT_EQ(std::bit_cast<uint32_t>((*summed)->similarity_weight().weight()),
              std::bit_cast<uint32_t>(similarity.weight()));
    EXPECT_EQ(std::bit_cast<uint32_t>((*summed)->similarity_weight().average_fieldnorm()),
              std::bit_cast<uint32_t>(similarity.average_fieldnorm()));
    for (const SegmentReader& segment : searcher.segment_readers()) {
      auto in_place = (*summed)->specialized_scorer(segment, 1.0f);
      ASSERT_THAT(in_place, IsOk());
      auto inverted = segment.inverted_index(field);
      ASSERT_THAT(inverted, IsOk());
      auto postings = (*inverted)->read_postings(query.term(), option);
      ASSERT_THAT(postings, IsOk());
      ASSERT_TRUE(postings->has_value());
      // A field without norms gets a constant reader that answers id 1 for every document, so the
      // hand-built scorer treats all lengths as one, as the weight's own scorer must.
      const bool norms = segment.schema().get_field_entry(field).has_fieldnorms();
      auto norms_reader = norms ? segment.fieldnorm_reader(field)
                                : KestrixResult<fieldnorm::FieldNormReader>(
                                      fieldnorm::FieldNormReader::constant(segment.max_doc(), 1));
      ASSERT_THAT(norms_reader, IsOk());
      // The segment's own average, tokens divided by documents, is passed beside the index-wide
      // similarity, because the skip entries' best pairs were chosen under it and the block bounds
      // have to allow for the difference.
      const Score segment_average = static_cast<Score>((*inverted)->total_num_tokens()) /
                                    static_cast<Score>(norms_reader->num_docs());
      // The cursor is moved out of postings, which must not be read after this.
      TermScorer plain(std::move(**postings), std::move(norms_reader).value(), similarity,
                       segment_average);
      TermScorer& got = *in_place;
      ASSERT_EQ(got.size_hint(), plain.size_hint());
      // The same steps on both: advances, seeks, and shallow seeks with the
      // blocks' bounds before a seek, as the pruning walk takes them.
      while (true) {
        // Positions are compared before the end test, so one scorer running out earlier than the
        // other fails here instead of ending the loop.
        ASSERT_EQ(got.doc(), plain.doc());
        const DocId doc = plain.doc();
        if (doc == END_OF_DOCS) break;
        ASSERT_EQ(got.term_freq(), plain.term_freq());
        ASSERT_EQ(std::bit_cast<uint32_t>(got.score()), std::bit_cast<uint32_t>(plain.score()));
        ASSERT_EQ(std::bit_cast<uint32_t>(got.block_max_score()),
                  std::bit_cast<uint32_t>(plain.block_max_score()));
        ASSERT_EQ(got.last_doc_in_block(), plain.last_doc_in_block());
        // Always 1 to 300 past the current document: far enough to jump over whole blocks, and
        // near the end of a segment often past the last posting, which tests the move to
        // END_OF_DOCS.
        const DocId target = doc + 1 + static_cast<DocId>(rng() % 300);
        // One draw picks the step for both scorers; drawing separately would send them apart.
        switch (rng() % 3) {
          case 0:
            got.advance();
            plain.advance();
            break;
          case 1:
            got.seek(target);
            plain.seek(target);
            break;
          default:
            // The shallow seek changes the block's bound and last document but not the current
            // document, so the bounds are compared before the real seek to the same target.
            got.shallow_seek(target);
            plain.shallow_seek(target);
            ASSERT_EQ(std::bit_cast<uint32_t>(got.block_max_score()),
                      std::bit_cast<uint32_t>(plain.block_max_score()));
            ASSERT_EQ(got.last_doc_in_block(), plain.last_doc_in_block());
            got.seek(target);
            plain.seek(target);
            break;
        }
      }
      // An error while reading could also end the walk, so reaching the end counts only together
      // with a good status.
      EXPECT_THAT(got.status(), IsOk());
    }
  }
}

}  // namespace
}  // namespace term_query_test
}  // namespace kestrix::query
