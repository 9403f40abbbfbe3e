// The phrase query over real segments: building and refusing queries, the
// positions check, exact and sloppy matching on small fixtures, BM25 with
// the phrase count as term frequency, explain, deletions, and a seeded
// random corpus checked against a slow reference that applies the matching
// rule to each document's positions directly.
#include "kestrix/query/phrase_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/core/searcher.h"
#include "kestrix/fieldnorm/code.h"
#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/boolean_query.h"
#include "kestrix/query/phrase_scorer.h"
#include "kestrix/query/phrase_weight.h"
#include "kestrix/reader/index_reader.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace phrase_query_test {
namespace {

using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using schema::IndexRecordOption;
using schema::Term;
using schema::document::OwnedValue;

using Words = std::vector<std::pair<size_t, std::string>>;

// body: positions and norms; nonorms: positions, no norms; freqs: no
// positions; n: u64; json: JSON object with positions.
schema::Schema make_schema() {
  // Field ids follow the order of the add calls below: body gets 0 and json gets 4. The Field
  // constants after this function and the debug text expected by the first test depend on that
  // order, so a new field belongs at the end.
  schema::SchemaBuilder builder;
  schema::TextOptions body;
  body.indexing = schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqsAndPositions);
  schema::TextOptions nonorms;
  nonorms.indexing = schema::TextFieldIndexing()
                         .set_record(IndexRecordOption::WithFreqsAndPositions)
                         .set_fieldnorms(false);
  schema::TextOptions freqs;
  freqs.indexing = schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqs);
  schema::JsonObjectOptions json;
  json.indexing = schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqsAndPositions);
  // These are EXPECT checks because the ASSERT macros return without a value and so can't be used
  // in a function that returns one. The same holds for the other helpers here that return a
  // result.
  EXPECT_THAT(builder.add_text_field("body", body), IsOk());
  EXPECT_THAT(builder.add_text_field("nonorms", nonorms), IsOk());
  EXPECT_THAT(builder.add_text_field("freqs", freqs), IsOk());
  EXPECT_THAT(builder.add_u64_field("n", {.indexed = true}), IsOk());
  EXPECT_THAT(builder.add_json_field("json", json), IsOk());
  return std::move(builder).build();
}

// These ids are written out by hand rather than looked up by name, so they must be kept in step
// with the order of the add calls in make_schema.
const schema::Field BODY(0);
const schema::Field NONORMS(1);
const schema::Field FREQS(2);
const schema::Field N(3);
const schema::Field JSON(4);

// The whitespace-separated words of a text; the default analyzer gives the
// i-th word position i.
std::vector<std::string> words_of(const std::string& text) {
  // Extraction skips runs of whitespace, so an empty or blank text gives no words, and the index
  // of each word in the result can stand for its position.
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A text of `n` copies of `word`.
std::string repeated(const std::string& word, size_t n) {
  std::string text;
  // The separator goes before each copy but the first, so there is no trailing space, and n = 0
  // gives an empty text. The word may itself hold several words: 300 copies of "a c b" make 900
  // tokens.
  for (size_t i = 0; i < n; ++i) text += (i > 0 ? " " : "") + word;
  return text;
}

// Pairs each word with the offset the caller gave it and passes the terms on in the caller's
// order, so sorting them is left to PhraseQuery. It expects a valid phrase: two words or more,
// since shorter ones are refused. Refusals are tested by calling PhraseQuery::create directly.
PhraseQuery phrase(schema::Field field, const Words& words, uint32_t slop = 0) {
  std::vector<PhraseQuery::PhraseTerm> terms;
  for (const auto& [offset, word] : words) {
    terms.emplace_back(offset, Term::from_field_text(field, word));
  }
  auto query = PhraseQuery::create_with_offset_and_slop(std::move(terms), slop);
  EXPECT_THAT(query, IsOk());
  return std::move(query).value();
}

// Words at offsets 0, 1, 2, ...
Words consecutive(const std::vector<std::string>& words) {
  // For {"a", "b", "c"} this gives (0, a), (1, b), (2, c), the phrase with no gaps. Phrases with
  // gaps or shared offsets are written out as Words by the tests.
  Words out;
  for (size_t i = 0; i < words.size(); ++i) out.emplace_back(i, words[i]);
  return out;
}

// Gives each test an empty index in its own temporary directory. A test adds its segments, applies
// any deletions or damage, and then calls searcher(). The helpers below turn a query into a
// concrete PhraseWeight, so that a test can reach the phrase scorer and the similarity weight as
// well as the public search calls.
class PhraseQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The index gets its own call of make_schema, while the scoring contexts use schema_. Both
    // come from the same function, so their field ids agree.
    auto index = TestIndex::create(temp_.path(), make_schema());
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
  }

  // One segment; each text goes into body, nonorms and freqs.
  void add_segment(const std::vector<std::string>& texts) {
    // The i-th text becomes document i of the new segment, which is why tests can write expected
    // ids as indexes into their list of texts. The field n stores the same number, and json is
    // left unset.
    std::vector<schema::document::CompactDoc> docs;
    for (size_t i = 0; i < texts.size(); ++i) {
      auto doc =
          index::testutil::make_doc(index_->schema(), {{"body", OwnedValue::str(texts[i])},
                                                       {"nonorms", OwnedValue::str(texts[i])},
                                                       {"freqs", OwnedValue::str(texts[i])},
                                                       {"n", OwnedValue::u64(i)}});
      ASSERT_THAT(doc, IsOk());
      docs.push_back(std::move(doc).value());
    }
    ASSERT_THAT(index_->add_segment(docs), IsOk());
  }

  // Builds a new searcher over the index as it stands at the call. Tests therefore call it after
  // their last add_segment, delete_docs or replaced component.
  core::Searcher searcher() {
    core::SearcherGenerationInventory inventory;
    reader::WarmingState warming(1, {}, inventory);
    reader::GenerationCounter counter{0};
    auto inner = reader::InnerIndexReader::create_searcher(
        index_->index(), reader::STORE_CACHE_SIZE, warming, counter, inventory);
    EXPECT_THAT(inner, IsOk());
    return core::Searcher(std::move(inner).value());
  }

  std::unique_ptr<PhraseWeight> weight(const core::Searcher& searcher, const PhraseQuery& query,
                                       bool scoring) {
    // With scoring on, the context carries the searcher whose statistics feed BM25; with it off,
    // matches score a constant 1. Building through specialized_weight returns the PhraseWeight
    // type itself, which gives tests phrase_scorer and similarity_weight.
    const ScoringContext context = scoring ? ScoringContext::enabled(searcher, searcher, schema_)
                                           : ScoringContext::disabled(schema_, &searcher);
    auto built = query.specialized_weight(context);
    EXPECT_THAT(built, IsOk());
    return std::move(built).value();
  }

  // The weight a search builds: its terms found once in each of the
  // searcher's segments.
  std::unique_ptr<PhraseWeight> segment_weight(const core::Searcher& searcher,
                                               const PhraseQuery& query, bool scoring) {
    // Differs from weight() only in handing the segment readers to the context. The random test
    // runs both kinds over the same segments and requires equal matches, scores and counts.
    const ScoringContext context = (scoring ? ScoringContext::enabled(searcher, searcher, schema_)
                                            : ScoringContext::disabled(schema_, &searcher))
                                       .with_segment_readers(searcher.segment_readers());
    auto built = query.specialized_weight(context);
    EXPECT_THAT(built, IsOk());
    return std::move(built).value();
  }

  // Every match of the query in segment ord with its score, deleted
  // documents included.
  std::vector<std::pair<DocId, Score>> scored(const core::Searcher& searcher,
                                              const PhraseQuery& query, bool scoring = true,
                                              uint32_t ord = 0) {
    // Builds a new weight on each call and records documents in the order for_each visits them, so
    // comparing the result with a list checks the order as well as the set. The ids are local to
    // segment ord.
    std::vector<std::pair<DocId, Score>> seen;
    EXPECT_THAT(weight(searcher, query, scoring)
                    ->for_each(searcher.segment_reader(ord),
                               [&](DocId doc, Score score) { seen.emplace_back(doc, score); }),
                IsOk());
    return seen;
  }

  std::vector<DocId> docs(const core::Searcher& searcher, const PhraseQuery& query,
                          bool scoring = true, uint32_t ord = 0) {
    // Drops the scores but keeps the visiting order. Passing scoring = false runs the unscored
    // path through the same for_each, and tests compare both with one expected list.
    std::vector<DocId> out;
    for (const auto& [doc, score] : scored(searcher, query, scoring, ord)) out.push_back(doc);
    return out;
  }

  const schema::Schema schema_ = make_schema();
  // Declared before index_, so it is destroyed after it: the index is gone before its directory is
  // removed.
  kx::testkit::TempDir temp_;
  std::optional<TestIndex> index_;
};

// Creation checks the number of terms and that they share one field, and then orders the terms by
// offset. Whether the field has positions isn't checked here but when a weight is built, as the
// next test shows.
TEST_F(PhraseQueryTest, BuildingSortsByOffsetAndRefusesShortOrMixedPhrases) {
  const std::string too_short =
      "An invalid argument was passed: 'A phrase query is required to have strictly more than "
      "one term.'";
  EXPECT_THAT(PhraseQuery::create({}), IsErrWithText(too_short));
  EXPECT_THAT(PhraseQuery::create({Term::from_field_text(BODY, "a")}), IsErrWithText(too_short));
  EXPECT_THAT(
      PhraseQuery::create({Term::from_field_text(BODY, "a"), Term::from_field_text(NONORMS, "b")}),
      IsErrWithText("An invalid argument was passed: 'All terms from a phrase query must belong "
                    "to the same field'"));

  // Stable: "b" and "c" share offset 1 and keep their order.
  const PhraseQuery query = phrase(BODY, {{2, "d"}, {1, "b"}, {0, "a"}, {1, "c"}}, 3);
  EXPECT_EQ(query.field(), BODY);
  EXPECT_EQ(query.slop(), 3u);
  EXPECT_EQ(query.debug(),
            "PhraseQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"a\")), "
            "(1, Term(field=0, type=Str, \"b\")), (1, Term(field=0, type=Str, \"c\")), "
            "(2, Term(field=0, type=Str, \"d\"))], slop: 3 }");
  std::vector<std::pair<Term, bool>> visited;
  // The terms are visited through a clone, so this also checks that box_clone carries all four in
  // their sorted order. Each one must arrive with its flag set.
  query.box_clone()->query_terms([&](const Term& t, bool p) { visited.emplace_back(t, p); });
  ASSERT_EQ(visited.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(visited[i].first, query.phrase_terms()[i].second);
    EXPECT_TRUE(visited[i].second);
  }
}

TEST_F(PhraseQueryTest, AFieldWithoutPositionsIsRefusedAtWeightTime) {
  // A schema is enough to decide this, so the context has no searcher and the index stays empty.
  const ScoringContext context = ScoringContext::disabled(schema_);
  EXPECT_THAT(phrase(FREQS, consecutive({"a", "b"})).weight(context),
              IsErrWithText("Schema error: 'Applied phrase query on field \"freqs\", which does "
                            "not have positions indexed'"));
  // Two u64 terms of one field form a valid phrase at creation; the refusal comes from weight(),
  // which looks at how the field is indexed.
  auto numbers =
      PhraseQuery::create({Term::from_field_u64(N, 1), Term::from_field_u64(N, 2)}).value();
  EXPECT_THAT(numbers.weight(context),
              IsErrWithText("Schema error: 'Applied phrase query on field \"n\", which does not "
                            "have positions indexed'"));
  // The same kind of phrase on a field with positions gets a weight, which shows that the two
  // refusals above come from the field and not from the context without a searcher.
  EXPECT_THAT(phrase(BODY, consecutive({"a", "b"})).weight(context), IsOk());
}

// Exact phrases, one segment of small documents.
TEST_F(PhraseQueryTest, ExactPhrasesMatchOnlyTheirRelativePositions) {
  // The documents isolate single reasons to match or fail. Document 1 holds all four words, so a
  // check of terms without positions would wrongly accept it for "a b"; document 4 repeats the
  // pair, so it matches both "a b" and "b a" while still being listed once.
  add_segment({
      "a b c d",      // 0
      "b a d c",      // 1: every term, never in order
      "a x b",        // 2
      "a a b",        // 3
      "a b a b a b",  // 4
      "c",            // 5
      "a a",          // 6
  });
  const core::Searcher s = searcher();
  struct Case {
    Words words;
    std::vector<DocId> expected;
  };
  // For the gap case, a at p needs b at p + 2. Document 3, "a a b", matches from its first a at 0
  // with b at 2. Document 4 has a at 0, 2, 4 and b at 1, 3, 5, so the distance is always odd and
  // it doesn't match.
  const std::vector<Case> cases = {
      {consecutive({"a", "b"}), {0, 3, 4}},
      {consecutive({"a", "b", "c", "d"}), {0}},
      {consecutive({"b", "a"}), {1, 4}},
      {{{0, "a"}, {2, "b"}}, {2, 3}},       // a gap: p and p + 2 only
      {consecutive({"a", "a"}), {3, 6}},    // the same term twice in a row
      {consecutive({"a", "a", "b"}), {3}},  // ... and then another
      {consecutive({"a", "b", "a", "b"}), {4}},
      {consecutive({"a", "zz"}), {}},     // a term absent from the segment
      {{{1, "b"}, {0, "a"}}, {0, 3, 4}},  // offsets given out of order
  };
  // Each phrase goes through the scored loop, the unscored loop and count(), which must agree. No
  // document is deleted here, so the count equals the number of listed matches.
  for (const Case& c : cases) {
    SCOPED_TRACE(phrase(BODY, c.words).debug());
    EXPECT_EQ(docs(s, phrase(BODY, c.words)), c.expected);
    EXPECT_EQ(docs(s, phrase(BODY, c.words), false), c.expected);
    EXPECT_THAT(phrase(BODY, c.words).count(s), IsOkAndEq(uint64_t{c.expected.size()}));
  }
}

// Sloppy phrases: order, gaps and repeated terms, two and three terms, and
// slops past what 8 bits hold.
TEST_F(PhraseQueryTest, SloppyPhrasesAllowTheirSlackAndNoMore) {
  // In document 7, a is at 0 and b at 300. For the phrase "a b" the shift by offsets turns these
  // into 1 and 300, so the slack needed is 299. For "a b c", document 8 has shifted positions 2,
  // 301 and 310, which cost 299 + 9 = 308, and document 10 has 2, 31 and 309, which cost 29 + 278
  // = 307.
  add_segment({
      "a b",                                                         // 0
      "b a",                                                         // 1
      "a x b",                                                       // 2
      "a x x x b",                                                   // 3
      "a b c",                                                       // 4
      "a x b x c",                                                   // 5
      "c b a",                                                       // 6
      "a " + repeated("x", 299) + " b",                              // 7: b 300 after a
      "a " + repeated("x", 299) + " b " + repeated("x", 9) + " c",   // 8
      "a a",                                                         // 9
      "a " + repeated("x", 29) + " b " + repeated("x", 278) + " c",  // 10
  });
  const core::Searcher s = searcher();
  // As an example of three terms, "c b a" has c at 0, b at 1 and a at 2. Shifted for the phrase "a
  // b c" they become c 0, b 2 and a 4, so the slack is 2 + 2 = 4: document 6 appears in the list
  // for slop 4 but not in the one for slop 2.
  struct Case {
    Words words;
    uint32_t slop;
    std::vector<DocId> expected;
  };
  // Slack is the distance between the positions once shifted by the
  // offsets: a transposition ("b a" for "a b") costs 2.
  const std::vector<Case> cases = {
      {consecutive({"a", "b"}), 1, {0, 2, 4, 5}},
      {consecutive({"a", "b"}), 2, {0, 1, 2, 4, 5, 6}},
      {consecutive({"a", "b"}), 3, {0, 1, 2, 3, 4, 5, 6}},
      {consecutive({"b", "a"}), 1, {1, 6}},
      {consecutive({"b", "a"}), 2, {0, 1, 4, 6}},
      {{{0, "a"}, {2, "b"}}, 1, {0, 2, 4, 5}},  // a gap: b one or three after a
      {consecutive({"a", "b", "c"}), 1, {4}},
      {consecutive({"a", "b", "c"}), 2, {4, 5}},
      {consecutive({"a", "b", "c"}), 4, {4, 5, 6}},
      // A repeated term: with any slop one occurrence pairs with itself, so
      // every document holding the term matches.
      {consecutive({"a", "a"}), 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {consecutive({"a", "b"}), 298, {0, 1, 2, 3, 4, 5, 6, 10}},
      {consecutive({"a", "b"}), 299, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10}},
      // Document 10 spends 278 then 29 (307), document 8 spends 9 then 299
      // (308): below that they never match, whatever the slop would be
      // modulo 256.
      {consecutive({"a", "b", "c"}), 300, {4, 5, 6}},
      {consecutive({"a", "b", "c"}), 306, {4, 5, 6}},
      {consecutive({"a", "b", "c"}), 307, {4, 5, 6, 10}},
      {consecutive({"a", "b", "c"}), 308, {4, 5, 6, 8, 10}},
      {consecutive({"a", "b", "c"}), 4000000000u, {4, 5, 6, 8, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(phrase(BODY, c.words, c.slop).debug());
    EXPECT_EQ(docs(s, phrase(BODY, c.words, c.slop)), c.expected);
    EXPECT_EQ(docs(s, phrase(BODY, c.words, c.slop), false), c.expected);
  }
}

// BM25 one single-precision step at a time: the idf summed over the phrase's
// terms, the phrase count as the term frequency.
float reference_score(const std::vector<uint64_t>& doc_freqs, uint64_t total_docs, float average,
                      uint32_t length, uint32_t phrase_count, float boost) {
  // The volatile variables force each intermediate result to be stored as a float, so the compiler
  // can't keep extra precision or fuse a multiplication with an addition. The tests compare scores
  // for exact equality, and a different rounding in one step could change the last bit.
  volatile float idf_sum = 0.0f;
  for (uint64_t doc_freq : doc_freqs) {
    // The subtraction is done on unsigned 64-bit values, so a document frequency must not exceed
    // total_docs. For 6 of 7 documents, d is 1, x is 1.5 / 6.5 = 0.231 and the term adds ln(1.231)
    // = 0.208; for 5 of 7 it adds ln(1 + 2.5 / 5.5) = 0.375.
    volatile float d = static_cast<float>(total_docs - doc_freq);
    volatile float x = (d + 0.5f) / (static_cast<float>(doc_freq) + 0.5f);
    idf_sum = idf_sum + std::log(static_cast<float>(x + 1.0f));
  }
  // The 2.2 is k1 + 1 for the BM25 parameter k1 = 1.2, which appears again in the length part
  // below. The grouping matters: multiplying the boost in last, after idf_sum * 2.2 is rounded,
  // fixes the order of the roundings.
  volatile float weight = boost * (idf_sum * 2.2f);
  // The length goes through its one-byte code and back before use, because one byte can't tell all
  // lengths apart. The score must rest on the decoded length, not on the exact one.
  const uint8_t id = fieldnorm::length_to_fieldnorm_id(length);
  volatile float l = static_cast<float>(fieldnorm::FIELDNORM_ID_TO_LENGTH[id]);
  volatile float a = 0.75f * l;
  volatile float b = a / average;
  volatile float c = b + 0.25f;
  volatile float cache = c * 1.2f;
  // For a document read as 2 words with average 25 / 7 and one phrase, the cache value is (0.75 *
  // 2 / 3.571 + 0.25) * 1.2 = 0.804 and f is 1 / 1.804 = 0.554. With the summed idf of 0.582 and
  // boost 1, the score is 1.281 * 0.554, about 0.71.
  volatile float t = static_cast<float>(phrase_count);
  volatile float f = t / (cache + t);
  return weight * f;
}

TEST_F(PhraseQueryTest, ScoresFollowBm25WithThePhraseCountAsFrequency) {
  // The second segment is there to show that statistics come from the whole searcher. Segment 0
  // alone would give 4 of 5 documents for each term and an average of 21 / 5, and all the scores
  // checked below would differ.
  add_segment({"a b", "a b x a b", "a b a b a b x x", "b a", "x x x x"});
  add_segment({"x a b", "a"});
  const core::Searcher s = searcher();
  // a: 6 documents, b: 5, of 7; 2 + 5 + 8 + 2 + 4 + 3 + 1 tokens.
  const float average = 25.0f / 7.0f;
  const PhraseQuery query = phrase(BODY, consecutive({"a", "b"}));
  const std::vector<std::pair<DocId, Score>> seen = scored(s, query);
  ASSERT_EQ(seen.size(), 3u);
  // The length and the number of "a b" phrases in documents 0, 1 and 2 of segment 0. Document 3,
  // "b a", holds both terms but has no phrase, which is why three matches are expected.
  const std::vector<std::pair<uint32_t, uint32_t>> length_and_count = {{2, 1}, {5, 2}, {8, 3}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].first, i);
    EXPECT_EQ(seen[i].second, reference_score({6, 5}, 7, average, length_and_count[i].first,
                                              length_and_count[i].second, 1.0f));
  }
  // The longer document wins because its three phrases outweigh its length, though narrowly: the
  // frequency factor is about 0.564 for 3 phrases in 8 words against 0.554 for 1 phrase in 2
  // words.
  EXPECT_LT(seen[0].second, seen[2].second);

  // The boost multiplies the weight; without norms every length reads as id 1.
  auto boosted = weight(s, query, true)->scorer(s.segment_reader(0), 2.5f);
  ASSERT_THAT(boosted, IsOk());
  // The scorer is moved straight to document 2 before scoring, so this also checks that a seek
  // leaves the phrase count and the norm of the document it lands on ready for score().
  EXPECT_EQ((*boosted)->seek(2), 2u);
  EXPECT_EQ((*boosted)->score(), reference_score({6, 5}, 7, average, 8, 3, 2.5f));
  const PhraseQuery plain = phrase(NONORMS, consecutive({"a", "b"}));
  const std::vector<std::pair<DocId, Score>> flat = scored(s, plain);
  ASSERT_EQ(flat.size(), 3u);
  // Without norms the document's own length is taken as 1 instead of 8, while the average is still
  // 25 / 7, because both fields were given the same texts.
  EXPECT_EQ(flat[2].second, reference_score({6, 5}, 7, average, 1, 3, 1.0f));

  // Scoring off: every match scores 1.
  for (const auto& [doc, score] : scored(s, query, false)) EXPECT_EQ(score, 1.0f);

  // Top hits over both segments, each explained with its own score.
  auto top = collector::TopDocs::with_limit(10);
  ASSERT_THAT(top, IsOk());
  auto hits = s.search(query, top.value());
  ASSERT_THAT(hits, IsOk());
  // Segment 0 gives three matches and segment 1 gives one, "x a b". The limit of 10 exceeds that,
  // so all four come back and the loop below explains hits in both segments.
  ASSERT_EQ(hits.value().size(), 4u);
  EXPECT_EQ(hits.value()[0].second, (DocAddress{0, 2}));
  for (const auto& [score, address] : hits.value()) {
    // The explanation recomputes the score for one address by itself, and it must equal the score
    // from the search exactly, not within a tolerance.
    auto explained = query.explain(s, address);
    ASSERT_THAT(explained, IsOk());
    EXPECT_EQ(explained.value().value(), score);
  }
}

TEST_F(PhraseQueryTest, ExplainGivesTheBm25OfThePhraseCountOrRefusesANonMatch) {
  // Document 0 has 4 words and the phrase twice, so the expected score below is that of a
  // frequency of 2 at length 4.
  add_segment({"a b a b", "b a", "c"});
  const core::Searcher s = searcher();
  const PhraseQuery query = phrase(BODY, consecutive({"a", "b"}));
  auto explained = weight(s, query, true)->explain(s.segment_reader(0), 0);
  ASSERT_THAT(explained, IsOk());
  EXPECT_EQ(explained.value().description(), "Phrase Scorer");
  ASSERT_EQ(explained.value().details().size(), 1u);
  // The weight stays in a local variable for as long as the Bm25Weight reference obtained from it
  // is in use.
  const std::unique_ptr<PhraseWeight> scoring = weight(s, query, true);
  const Bm25Weight& bm25 = *scoring->similarity_weight();
  const uint8_t id = fieldnorm::length_to_fieldnorm_id(4);
  EXPECT_EQ(explained.value().details()[0].value(), bm25.score(id, 2));
  EXPECT_EQ(explained.value().value(), bm25.score(id, 2));

  // An unscored weight still explains a match, with the constant score 1 and no details below it.
  auto unscored = weight(s, query, false)->explain(s.segment_reader(0), 0);
  ASSERT_THAT(unscored, IsOk());
  EXPECT_EQ(unscored.value().value(), 1.0f);
  EXPECT_TRUE(unscored.value().details().empty());

  // Three ways not to match give the same message: document 1 has the terms in the wrong order,
  // document 2 has neither of them, and 3 is past the last document of this three-document
  // segment.
  for (DocId doc : {1u, 2u, 3u}) {
    EXPECT_THAT(weight(s, query, true)->explain(s.segment_reader(0), doc),
                IsErrWithText("An invalid argument was passed: 'Document #(" + std::to_string(doc) +
                              ") does not match'"));
  }
  // Here the term is absent from the whole segment, so there is nothing to intersect; the answer
  // must still be the usual refusal and not a failure of another kind.
  EXPECT_THAT(
      weight(s, phrase(BODY, consecutive({"a", "zz"})), true)->explain(s.segment_reader(0), 0),
      IsErrWithText("An invalid argument was passed: 'Document #(0) does not match'"));
}

TEST_F(PhraseQueryTest, JsonFieldsWithPositionsMatchPhrasesUnderAPath) {
  // One document holds both words under both paths, in the order asked for under k and reversed
  // under j. Mixing up the paths would therefore show up as a wrong count.
  auto doc = index::testutil::make_doc(
      index_->schema(), {{"json", OwnedValue::from_json(nlohmann::json::parse(
                                      R"({"k": "quick brown fox", "j": "brown quick"})"))}});
  ASSERT_THAT(doc, IsOk());
  std::vector<schema::document::CompactDoc> docs;
  docs.push_back(std::move(doc).value());
  ASSERT_THAT(index_->add_segment(docs), IsOk());
  const core::Searcher s = searcher();
  // Builds the term bytes in the order in which they are indexed: the JSON type and field, the
  // path, the end-of-path byte, and last the type and text of the value. Leaving out a part or
  // swapping two gives a term that isn't in the index, and the phrase would count 0.
  const auto json_term = [](std::string_view path, std::string_view text) {
    Term term = Term::with_type_and_field(schema::Type::Json, JSON);
    term.append_bytes(std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
    const uint8_t end[] = {schema::JSON_END_OF_PATH};
    term.append_bytes(end);
    term.append_type_and_str(text);
    return term;
  };
  const auto matches = [&](std::string_view path) {
    auto query = PhraseQuery::create({json_term(path, "quick"), json_term(path, "brown")}).value();
    return query.count(s).value();
  };
  EXPECT_EQ(matches("k"), 1u);
  EXPECT_EQ(matches("j"), 0u);
}

// Positions across postings blocks: 300 documents, some with long position
// lists; deletions leave iteration alone and leave the count.
TEST_F(PhraseQueryTest, ManyDocumentsLongPositionListsAndDeletions) {
  std::vector<std::string> texts;
  std::vector<DocId> expected;
  for (DocId d = 0; d < 300; ++d) {
    // Each text holds both a and b, so the document lists alone rule nothing out and positions
    // decide every case. The matches are 3, 10, 17 and so on up to 297, 43 in all; in each, the
    // one "a b" stands at positions 901 and 902, after 300 copies that hold no adjacent pair.
    if (d % 7 == 3) {
      // "a b" only at the end of a long document.
      texts.push_back(repeated("a c b", 300) + " x a b");
      expected.push_back(d);
    } else if (d % 5 == 0) {
      texts.push_back(repeated("a x b", 200));
    } else {
      texts.push_back("a c b");
    }
  }
  add_segment(texts);
  std::vector<DocId> deleted;
  // The even matches are deleted: 10, 24 and so on up to 290, which makes 21 of the 43 and leaves
  // a count of 22.
  for (DocId d : expected) {
    if (d % 2 == 0) deleted.push_back(d);
  }
  ASSERT_THAT(index_->delete_docs(0, deleted), IsOk());
  const core::Searcher s = searcher();
  const PhraseQuery query = phrase(BODY, consecutive({"a", "b"}));
  // The loops over a weight still list deleted documents, so all 43 matches are expected here,
  // while the two counts below must leave the 21 deleted ones out.
  EXPECT_EQ(docs(s, query), expected);
  EXPECT_EQ(docs(s, query, false), expected);
  EXPECT_THAT(query.count(s), IsOkAndEq(uint64_t{expected.size() - deleted.size()}));
  EXPECT_THAT(s.search(query, collector::Count()),
              IsOkAndEq(uint64_t{expected.size() - deleted.size()}));

  // Seeks land on the next match at or after the target.
  auto scorer = weight(s, query, true)->phrase_scorer(s.segment_reader(0), 1.0f);
  ASSERT_THAT(scorer, IsOk());
  ASSERT_TRUE(scorer.value().has_value());
  PhraseScorer& phrase_scorer = *scorer.value();
  // A new scorer already stands on its first match, with the phrase count worked out, before any
  // advance or seek.
  EXPECT_EQ(phrase_scorer.doc(), 3u);
  EXPECT_EQ(phrase_scorer.phrase_count(), 1u);
  // A target behind the current document leaves the scorer where it is. The later seeks go from 4
  // to 10, from 200 to 206, and from 297 to itself; 10 and 206 are deleted documents, which a
  // scorer doesn't skip.
  EXPECT_EQ(phrase_scorer.seek(2), 3u);
  EXPECT_EQ(phrase_scorer.seek(4), 10u);
  EXPECT_EQ(phrase_scorer.seek(200), 206u);
  EXPECT_EQ(phrase_scorer.seek(297), 297u);
  EXPECT_EQ(phrase_scorer.seek(298), END_OF_DOCS);
  // END_OF_DOCS alone doesn't tell a finished list from a damaged one, so the status has to be
  // read after the end. Here it confirms that the matches simply ran out.
  EXPECT_THAT(phrase_scorer.status(), IsOk());
}

// Damaged postings end the scorer's cursors; every loop of the weight then
// reports the error instead of a short result. Segment 0 is given segment
// 1's terms, postings and positions: "p q" is in documents 290 to 299 there,
// past segment 0's 20 documents.
TEST_F(PhraseQueryTest, DamagedPostingsAreReportedByEveryLoop) {
  // None of these 20 documents holds p or q, so once the components are replaced, whatever the
  // phrase finds in segment 0 comes from the foreign postings.
  add_segment(std::vector<std::string>(20, "x y"));
  std::vector<std::string> texts(300, "x y");
  for (size_t d = 290; d < 300; ++d) texts[d] = "p q";
  add_segment(texts);
  // All three components are taken from the same segment so that they agree with one another. What
  // no longer fits is the document count of segment 0, which is 20, against postings that reach
  // 299.
  for (auto component : {index::SegmentComponent::Terms, index::SegmentComponent::Postings,
                         index::SegmentComponent::Positions}) {
    auto body = index::testutil::read_component(index_->segment(1), component);
    ASSERT_THAT(body, IsOk());
    ASSERT_THAT(index::testutil::replace_component(index_->segment(0), component, *body), IsOk());
  }
  // Opened only after the components are replaced, so that its segment reader reads the foreign
  // bytes.
  const core::Searcher s = searcher();
  const index::SegmentReader& reader = s.segment_reader(0);
  const std::string expected =
      "An IO error occurred: 'damaged postings: doc id 299 at or past the "
      "segment's 20 documents'";
  for (bool scoring : {true, false}) {
    SCOPED_TRACE(scoring);
    const std::unique_ptr<PhraseWeight> w =
        weight(s, phrase(BODY, consecutive({"p", "q"})), scoring);
    // The callbacks fail the test when called with a match: the error must come before any hit is
    // handed out. The block-wise loop may call back with an empty span, and the pruning callback
    // has to return a score, so it uses ADD_FAILURE, which doesn't return from the function.
    EXPECT_THAT(w->for_each(reader, [](DocId, Score) { FAIL(); }), IsErrWithText(expected));
    EXPECT_THAT(w->for_each_no_score(
                    reader, [](std::span<const DocId> docs) { EXPECT_TRUE(docs.empty()); }),
                IsErrWithText(expected));
    EXPECT_THAT(w->for_each_pruning(0.0f, reader,
                                    [](DocId, Score score) {
                                      ADD_FAILURE();
                                      return score;
                                    }),
                IsErrWithText(expected));
    EXPECT_THAT(w->count(reader), IsErrWithText(expected));
    // Document 0 doesn't hold the phrase, yet the answer must be the damage and not the usual
    // message that the document doesn't match.
    EXPECT_THAT(w->explain(reader, 0), IsErrWithText(expected));
  }
}

// The slow reference: the matching rule over plain vectors of 64-bit
// values, the carried list sorted (and merged, the smaller slack kept) after
// every step. lists: each term's positions plus its offset, in the
// intersection's order. The phrase count; with slop 0 and with two terms
// also the exact meaning (every term in place from one start; some pair
// within the slop) is checked.
uint32_t reference_count(const std::vector<std::vector<uint64_t>>& lists, uint64_t slop) {
  // A position reached so far, already shifted by its term's offset, and the slack spent in
  // getting there. Lists passed in must be in ascending order, since the walks and binary searches
  // below rely on it, and there must be at least two of them.
  struct Entry {
    uint64_t position;
    uint64_t slack;
  };
  std::vector<Entry> left;
  for (uint64_t p : lists[0]) left.push_back({p, 0});
  // Sorting by position and then by slack puts the cheapest entry of each position first, and the
  // merge keeps that one. For example (5, 2), (3, 1), (5, 1) becomes (3, 1), (5, 1).
  const auto normalise = [](std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.position != b.position ? a.position < b.position : a.slack < b.slack;
    });
    std::vector<Entry> merged;
    for (const Entry& e : entries) {
      if (merged.empty() || merged.back().position != e.position) merged.push_back(e);
    }
    entries = merged;
  };
  const auto diff = [](uint64_t a, uint64_t b) { return a > b ? a - b : b - a; };
  // The carrying step; returns the count and, with update, the new list.
  const auto carry = [&](const std::vector<uint64_t>& right, bool update) {
    // Walks both lists once, pairing their heads. When the slack so far plus the distance fits the
    // slop, the pair counts and both heads are used up; otherwise the head with the smaller
    // position moves on. Each position therefore takes part in at most one counted pair.
    uint32_t count = 0;
    std::vector<Entry> out;
    size_t i = 0;
    size_t j = 0;
    while (i < left.size() && j < right.size()) {
      const uint64_t l = left[i].position;
      const uint64_t r = right[j];
      const uint64_t d = left[i].slack + diff(l, r);
      if (d <= slop) {
        ++count;
        // A pair hands on more than its two ends: the positions between them, from the list whose
        // head was smaller, are carried too. With left (5, 0), right 3, 4, 6 and slop 2, the pair
        // 5 and 3 gives (3, 2), then 4 gives (4, 1), and the larger end is added as (5, 1) with
        // the slack computed last.
        const bool right_smaller = r <= l;
        const uint64_t larger = right_smaller ? l : r;
        out.push_back({right_smaller ? r : l, d});
        uint64_t last = d;
        if (right_smaller) {
          for (size_t a = j + 1; a < right.size() && right[a] <= larger; ++a) {
            last = left[i].slack + diff(larger, right[a]);
            out.push_back({right[a], last});
          }
        } else {
          for (size_t a = i + 1; a < left.size() && left[a].position <= larger; ++a) {
            last = left[i].slack + diff(larger, left[a].position);
            out.push_back({left[a].position, last});
          }
        }
        out.push_back({larger, last});
        ++i;
        ++j;
      } else if (l < r) {
        ++i;
      } else {
        ++j;
      }
    }
    if (update) {
      // At least one list is used up here. What remains of the other is measured against the last
      // entry of the finished one and kept if it fits the slop. In the example above, 4 and 6
      // remain on the right, each 1 away from 5, so (4, 1) and (6, 1) are added, and normalise
      // then drops the repeated 4.
      for (size_t x = i; x < left.size() && !right.empty(); ++x) {
        const uint64_t e = diff(right.back(), left[x].position) + left[x].slack;
        if (e <= slop) out.push_back({left[x].position, e});
      }
      for (size_t y = j; y < right.size() && !left.empty(); ++y) {
        const uint64_t e = diff(right[y], left.back().position) + left.back().slack;
        if (e <= slop) out.push_back({right[y], e});
      }
      normalise(out);
      left = out;
    }
    return count;
  };
  const size_t n = lists.size();
  // Handles the middle terms, from the second to the last but one; the last term only needs
  // counting. With two terms the loop doesn't run.
  for (size_t t = 1; t + 1 < n; ++t) {
    // With slop 0 the shifted positions must be equal, so each step is a plain intersection and
    // the slack stays 0. An empty list at any step ends the count at 0.
    if (slop == 0) {
      std::vector<Entry> kept;
      for (const Entry& e : left) {
        if (std::binary_search(lists[t].begin(), lists[t].end(), e.position)) kept.push_back(e);
      }
      left = kept;
    } else {
      carry(lists[t], true);
    }
    if (left.empty()) return 0;
  }
  const std::vector<uint64_t>& right = lists[n - 1];
  if (slop == 0) {
    uint32_t count = 0;
    for (const Entry& e : left) count += std::binary_search(right.begin(), right.end(), e.position);
    return count;
  }
  // From three terms on, the last step must weigh the slack already spent, so it uses the same
  // carrying walk without building a new list. With two terms nothing has been spent yet, and the
  // simpler walk below is enough.
  if (n > 2) return carry(right, false);
  uint32_t count = 0;
  size_t i = 0;
  size_t j = 0;
  // After a pair, all left positions up to the right one are skipped, so several left positions
  // before one right position count once. With left 1, 2, 3, 7, right 3, 7 and slop 2, the pair 1
  // and 3 skips 2 and 3, and then 7 pairs with 7: the count is 2.
  while (i < left.size() && j < right.size()) {
    if (diff(left[i].position, right[j]) <= slop) {
      ++count;
      const uint64_t r = right[j];
      ++i;
      while (i < left.size() && left[i].position <= r) ++i;
      ++j;
    } else if (left[i].position < right[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return count;
}

// Random short documents over a five-word vocabulary, three segments, and
// phrases of two to four terms with repeats, gaps and slops from 0 to 300,
// scored and unscored, against the reference.
TEST_F(PhraseQueryTest, RandomCorpusAgreesWithTheReference) {
  // All random choices below come from this one generator in a fixed order. Adding or removing a
  // draw changes everything generated after it, even with the same seed.
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const std::vector<std::string> vocabulary = {"a", "b", "c", "d", "e"};
  // Indexed by segment, document and word position. This plain copy of the corpus is what the
  // reference reads, so it must be filled in the same order as the texts are added to the index.
  std::vector<std::vector<std::vector<std::string>>> segments;
  for (size_t segment = 0; segment < 3; ++segment) {
    std::vector<std::string> texts;
    std::vector<std::vector<std::string>> words;
    const size_t count = 150 + rng() % 100;
    for (size_t d = 0; d < count; ++d) {
      std::string text;
      // Every tenth document has up to 400 words and the others up to 12. The long ones give the
      // large slops something to reach, since in a document of 12 words a slop of 255 and one of
      // 300 can't be told apart.
      const size_t length = 1 + rng() % (d % 10 == 0 ? 400 : 12);
      for (size_t w = 0; w < length; ++w) {
        // Skewed, so the terms' frequencies (and the intersection's order)
        // differ; "e" is rare, so in long documents its occurrences lie far
        // from each other and from the others.
        const size_t pick = rng() % 200 == 0 ? 4 : std::min<size_t>(rng() % 6, 3);
        // Among the draws that don't give e, the words a, b and c each get one in six and d gets
        // the other half, because 3, 4 and 5 are all cut to 3.
        text += (w > 0 ? " " : "") + vocabulary[pick];
      }
      texts.push_back(text);
      words.push_back(words_of(text));
    }
    add_segment(texts);
    segments.push_back(std::move(words));
  }
  const core::Searcher s = searcher();
  const std::vector<uint32_t> slops = {0, 1, 2, 3, 5, 255, 256, 300};
  for (int round = 0; round < 100; ++round) {
    const size_t n = 2 + rng() % 3;
    Words words;
    size_t offset = 0;
    for (size_t t = 0; t < n; ++t) {
      // Words are drawn evenly and with repetition here, unlike in the corpus, so repeated terms
      // and the rare e come up often. One step in five leaves a gap of one word, and the offsets
      // strictly increase.
      words.emplace_back(offset, vocabulary[rng() % vocabulary.size()]);
      offset += 1 + (rng() % 5 == 0 ? 1 : 0);
    }
    const uint32_t slop = slops[rng() % slops.size()];
    const PhraseQuery query = phrase(BODY, words, slop);
    SCOPED_TRACE(query.debug());
    const std::unique_ptr<PhraseWeight> scoring_weight = weight(s, query, true);
    // These two weights are built once per round and used for all three segments, while scored()
    // and docs() build a new weight on each call.
    const std::unique_ptr<PhraseWeight> kept_scoring = segment_weight(s, query, true);
    const std::unique_ptr<PhraseWeight> kept_counting = segment_weight(s, query, false);
    for (uint32_t ord = 0; ord < 3; ++ord) {
      SCOPED_TRACE(ord);
      const index::SegmentReader& reader = s.segment_reader(ord);
      auto inverted = reader.inverted_index(BODY);
      ASSERT_THAT(inverted, IsOk());
      // The intersection's order: ascending document frequency, stable.
      std::vector<std::pair<uint32_t, size_t>> order;
      // The document frequency is taken from this segment alone, so the same phrase can be walked
      // in a different order in each segment. The order matters with a slop: the greedy pairing
      // can give another count when the lists are taken in another sequence.
      for (size_t t = 0; t < n; ++t) {
        auto doc_freq = inverted.value()->doc_freq(Term::from_field_text(BODY, words[t].second));
        ASSERT_THAT(doc_freq, IsOk());
        order.emplace_back(doc_freq.value(), t);
      }
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // The offsets grow from word to word, so the last one is the largest.
      const size_t max_offset = words.back().first;
      std::vector<std::pair<DocId, uint32_t>> expected;
      for (DocId d = 0; d < segments[ord].size(); ++d) {
        const std::vector<std::string>& doc = segments[ord][d];
        std::vector<std::vector<uint64_t>> lists;
        for (const auto& [doc_freq, t] : order) {
          std::vector<uint64_t> positions;
          for (size_t p = 0; p < doc.size(); ++p) {
            // Adding max_offset before subtracting the word's offset keeps the unsigned value from
            // going below 0, and it makes all words of an exact match land on one number. With
            // offsets 0 and 2, a at 3 and b at 5 both become 5.
            if (doc[p] == words[t].second) positions.push_back(p + max_offset - words[t].first);
          }
          lists.push_back(std::move(positions));
        }
        const uint32_t count = reference_count(lists, slop);
        if (slop == 0) {
          // Exactly the starts from which every term is in place.
          uint32_t starts = 0;
          // Writing the bound as a sum avoids subtracting from the size, which would wrap around
          // for a document shorter than the phrase. Such a document gives no start at all.
          for (size_t p = 0; p + max_offset < doc.size(); ++p) {
            bool all = true;
            for (const auto& [o, w] : words) all = all && doc[p + o] == w;
            starts += all;
          }
          // Checks the reference itself: for an exact phrase there is a second, more direct
          // definition, and both must agree before the reference is used to judge the scorer.
          ASSERT_EQ(count, starts) << "reference, doc " << d;
        }
        if (count > 0) expected.emplace_back(d, count);
      }
      std::vector<DocId> expected_docs;
      for (const auto& [d, count] : expected) expected_docs.push_back(d);

      auto scorer = scoring_weight->phrase_scorer(reader, 1.0f);
      ASSERT_THAT(scorer, IsOk());
      std::vector<std::pair<DocId, uint32_t>> seen;
      // No scorer at all is an allowed answer, for instance for a term the segment lacks. Then
      // seen stays empty, and the comparison with expected below fails if the reference found a
      // match.
      if (scorer.value().has_value()) {
        PhraseScorer& phrase_scorer = *scorer.value();
        for (DocId d = phrase_scorer.doc(); d != END_OF_DOCS; d = phrase_scorer.advance()) {
          seen.emplace_back(d, phrase_scorer.phrase_count());
          // The score is recomputed from the norm and the phrase count that the scorer itself
          // reports, and it must be equal to the last bit.
          ASSERT_EQ(phrase_scorer.score(),
                    scoring_weight->similarity_weight()->score(phrase_scorer.fieldnorm_id(),
                                                               phrase_scorer.phrase_count()));
        }
        EXPECT_THAT(phrase_scorer.status(), IsOk());
      }
      EXPECT_EQ(seen, expected);
      EXPECT_EQ(docs(s, query, false, ord), expected_docs);
      EXPECT_THAT(weight(s, query, false)->count(reader),
                  IsOkAndEq(static_cast<uint32_t>(expected.size())));

      // Seeks between advances, some to the current document, land on the
      // first match at or after the target, with its phrase count.
      auto seeking = scoring_weight->phrase_scorer(reader, 1.0f);
      ASSERT_THAT(seeking, IsOk());
      if (seeking.value().has_value()) {
        PhraseScorer& phrase_scorer = *seeking.value();
        size_t at = 0;  // index of the scorer's document in expected
        // The loop has no step of its own because the body moves the scorer by an advance or a
        // seek. The index at must follow each move, so that the checks at the top compare the same
        // match on both sides.
        for (DocId d = phrase_scorer.doc(); d != END_OF_DOCS;) {
          ASSERT_LT(at, expected.size());
          ASSERT_EQ(d, expected[at].first);
          ASSERT_EQ(phrase_scorer.phrase_count(), expected[at].second);
          if (rng() % 2 == 0) {
            d = phrase_scorer.advance();
            ++at;
          } else {
            // The target lies 0 to 5 documents ahead. With 0 it is the current document, and the
            // scorer must stay there with its phrase count unchanged; the loop below then leaves
            // at unchanged too.
            const DocId target = d + static_cast<DocId>(rng() % 6);
            d = phrase_scorer.seek(target);
            while (at < expected.size() && expected[at].first < target) ++at;
          }
        }
        // The scorer has reached its end, so the reference must have no matches left either; a
        // scorer that stopped too early would leave at short of the size.
        EXPECT_EQ(at, expected.size());
        EXPECT_THAT(phrase_scorer.status(), IsOk());
      }

      // The weight that finds its terms once for every segment matches and
      // scores alike, the counting one counts alike.
      std::vector<std::pair<DocId, Score>> kept_seen;
      ASSERT_THAT(kept_scoring->for_each(
                      reader, [&](DocId doc, Score score) { kept_seen.emplace_back(doc, score); }),
                  IsOk());
      // Compared with the weight built without the segment readers: documents, order and scores
      // must all be the same.
      EXPECT_EQ(kept_seen, scored(s, query, true, ord));
      EXPECT_THAT(kept_counting->count(reader), IsOkAndEq(static_cast<uint32_t>(expected.size())));
    }
  }
}

// Top hits and counts of a phrase, and of a phrase in title OR in body,
// with block-max pruning and the block-wise matcher against a sort of every
// alive match that the unpruned scorers give: the same documents, scores
// and order, the same count, over segments of several full blocks per term
// (long bodies with many occurrences among short ones, words drawn so that
// "a" is frequent and "f" rare) with deletions, for phrases of two to four
// words with repeats and gaps.
TEST(PhrasePruningTest, TopHitsAreTheExhaustiveOnes) {
  // This test builds its own index and doesn't use the fixture, because it needs a title field as
  // well as a body, and both with positions.
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  schema::SchemaBuilder builder;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing().set_record(IndexRecordOption::WithFreqsAndPositions);
  ASSERT_THAT(builder.add_text_field("title", text), IsOk());
  ASSERT_THAT(builder.add_text_field("body", text), IsOk());
  const schema::Field title(0);
  const schema::Field body(1);
  kx::testkit::TempDir temp;
  auto created = TestIndex::create(temp.path(), std::move(builder).build());
  ASSERT_THAT(created, IsOk());
  TestIndex index = std::move(created).value();
  const std::vector<std::string> vocabulary = {"a", "b", "c", "d", "e", "f"};
  const auto random_word = [&] {
    // a: 40%, b: 20%, c, d: 15% each, e: 9%, f: 1%.
    static constexpr int CUTS[] = {40, 60, 75, 90, 99, 100};
    // The word is the first whose cut lies above the number drawn: 39 gives a, 40 gives b and 99
    // gives f. The last cut is 100 and the draw stays below it, so the search can't run past the
    // table.
    const int pick = static_cast<int>(rng() % 100);
    size_t word = 0;
    while (pick >= CUTS[word]) ++word;
    return vocabulary[word];
  };
  const auto random_text = [&](size_t max_length) {
    std::string out;
    const size_t length = 1 + rng() % max_length;
    for (size_t w = 0; w < length; ++w) out += (w > 0 ? " " : "") + random_word();
    return out;
  };
  // Each segment gets 1500 to 1999 documents. Every seventeenth body may run to 400 words and the
  // others to 40, so phrase counts and lengths vary widely within a segment.
  for (size_t segment = 0; segment < 3; ++segment) {
    std::vector<schema::document::CompactDoc> docs;
    const size_t count = 1500 + rng() % 500;
    for (size_t d = 0; d < count; ++d) {
      auto doc = index::testutil::make_doc(
          index.schema(), {{"title", OwnedValue::str(random_text(6))},
                           {"body", OwnedValue::str(random_text(d % 17 == 0 ? 400 : 40))}});
      ASSERT_THAT(doc, IsOk());
      docs.push_back(std::move(doc).value());
    }
    ASSERT_THAT(index.add_segment(docs), IsOk());
  }
  std::vector<DocId> deleted;
  // Every fifth id below 1500, 300 in all. No segment has fewer than 1500 documents, so all these
  // ids exist. The other two segments keep all their documents.
  for (DocId d = 0; d < 1500; d += 5) deleted.push_back(d);
  ASSERT_THAT(index.delete_docs(1, deleted), IsOk());

  core::SearcherGenerationInventory inventory;
  reader::WarmingState warming(1, {}, inventory);
  reader::GenerationCounter counter{0};
  auto inner = reader::InnerIndexReader::create_searcher(index.index(), reader::STORE_CACHE_SIZE,
                                                         warming, counter, inventory);
  ASSERT_THAT(inner, IsOk());
  const core::Searcher s(std::move(inner).value());
  const ScoringContext context = ScoringContext::enabled(s, s, s.schema());

  // The fixed phrases make sure that certain shapes are tested whatever the seed: a rare word
  // before and after a frequent one, the rare word twice, a term used up to four times, and a gap.
  // The 30 drawn below add to them.
  std::vector<Words> phrases = {
      consecutive({"a", "b"}), consecutive({"a", "a"}),           consecutive({"f", "a"}),
      consecutive({"a", "f"}), consecutive({"f", "f"}),           consecutive({"a", "b", "a"}),
      {{0, "c"}, {2, "d"}},    consecutive({"a", "a", "a", "a"}), consecutive({"b", "c", "a", "f"}),
  };
  for (int round = 0; round < 30; ++round) {
    Words words;
    size_t offset = 0;
    const size_t n = 2 + rng() % 3;
    for (size_t t = 0; t < n; ++t) {
      words.emplace_back(offset, random_word());
      offset += 1 + (rng() % 5 == 0 ? 1 : 0);
    }
    phrases.push_back(std::move(words));
  }
  for (const Words& words : phrases) {
    // The same words are asked of title and body, and either one is enough. The clause list owns
    // its queries and is moved into the BooleanQuery, so the body phrase is built again on its own
    // for the second query.
    std::vector<BooleanQuery::Clause> clauses;
    clauses.emplace_back(Occur::Should, std::make_unique<PhraseQuery>(phrase(title, words)));
    clauses.emplace_back(Occur::Should, std::make_unique<PhraseQuery>(phrase(body, words)));
    const BooleanQuery either(std::move(clauses));
    const PhraseQuery in_body = phrase(body, words);
    for (const Query* query :
         {static_cast<const Query*>(&either), static_cast<const Query*>(&in_body)}) {
      SCOPED_TRACE(query->debug());
      auto weight = query->weight(context);
      ASSERT_THAT(weight, IsOk());
      std::vector<std::pair<Score, DocAddress>> all;
      for (uint32_t ord = 0; ord < s.segment_readers().size(); ++ord) {
        const index::SegmentReader& reader = s.segment_reader(ord);
        // The weight's own loop knows no limit, so it can't skip anything for a high threshold. It
        // does list deleted documents, which have to be dropped here because a search leaves them
        // out.
        ASSERT_THAT(weight.value()->for_each(reader,
                                             [&](DocId doc, Score score) {
                                               if (!reader.is_deleted(doc)) {
                                                 all.emplace_back(score, DocAddress{ord, doc});
                                               }
                                             }),
                    IsOk());
      }
      EXPECT_THAT(s.search(*query, collector::Count()), IsOkAndEq(all.size()));
      // Higher scores come first, and equal scores are ordered by address. Without that second
      // rule the order of ties would be open, and the comparison of addresses below could fail by
      // chance.
      std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      // The limit decides how much can be skipped: with 1 the threshold rises to the best score
      // seen so far, while with 100 many more documents still have a chance. One list of all
      // matches serves all four limits.
      for (uint64_t k : {1, 3, 10, 100}) {
        SCOPED_TRACE(k);
        auto top = collector::TopDocs::with_limit(k);
        ASSERT_THAT(top, IsOk());
        // A phrase with fewer matches than the limit gives a shorter list, down to an empty one
        // for a phrase that no alive document holds.
        const auto expected = std::vector(
            all.begin(), all.begin() + static_cast<ptrdiff_t>(std::min<size_t>(k, all.size())));
        auto hits = s.search(*query, top.value());
        ASSERT_THAT(hits, IsOk());
        ASSERT_EQ(hits.value().size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
          // Comparing the bits of the floats leaves no tolerance: the pruned search must do the
          // same arithmetic in the same order as the exhaustive loop, and even the sign of a zero
          // must agree.
          EXPECT_EQ(std::bit_cast<uint32_t>(hits.value()[i].first),
                    std::bit_cast<uint32_t>(expected[i].first));
          EXPECT_EQ(hits.value()[i].second, expected[i].second);
        }
      }
    }
  }
}

}  // namespace
}  // namespace phrase_query_test
}  // namespace kestrix::query
