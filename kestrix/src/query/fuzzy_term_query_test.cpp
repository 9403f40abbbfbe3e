// The fuzzy term query over real segments: matches against a plain edit
// distance over the documents' own term lists on random terms (every
// distance, swap and prefix setting), the word examples, JSON paths,
// a DFA shared over fields against fresh queries, the refusals with their
// texts, and the builder table under concurrent first use.
// labels: threaded
#include "kestrix/query/fuzzy_term_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestrix/index/segment_testing.h"
#include "kestrix/query/term_set_testing.h"
#include "kestrix_fst/levenshtein/levenshtein_testing.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"
#include "kx/thread.h"
#include "kx/utf8.h"

namespace kestrix::query {
namespace fuzzy_term_query_test {
namespace {

using index::SegmentReader;
using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using schema::Term;
using schema::document::OwnedValue;
using testutil::FIELDS;
using testutil::matching_docs;
using testutil::TermSetDoc;

// Holds one index over the term set schema in a directory of its own. Tests append segments with
// add_segment and read them back by ordinal. Expected ids are written as positions in the vector
// given to add_segment, so the order of that vector matters.
class FuzzyTermQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = TestIndex::create(temp_.path(), testutil::term_set_schema());
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
  }

  // Records a failure without ending the test, so later comparisons may fail as well after a
  // segment that could not be added.
  void add_segment(const std::vector<TermSetDoc>& docs) {
    EXPECT_THAT(testutil::add_term_set_segment(*index_, docs), IsOk());
  }

  // ASSERT_THAT needs a void function, so a failed open is only recorded here and value() is still
  // called on the result.
  SegmentReader reader(size_t ord) {
    auto r = index_->open_reader(ord);
    EXPECT_THAT(r, IsOk());
    return std::move(r).value();
  }

  // Runs the query through its weight with scoring disabled. A refused weight gives an empty list,
  // but the failed expectation above the return still fails the test, so it cannot pass for a
  // query that matches nothing.
  std::vector<DocId> fuzzy_docs(const Query& query, size_t ord = 0) {
    auto weight = query.weight(ScoringContext::disabled(index_->schema()));
    EXPECT_THAT(weight, IsOk());
    if (weight.is_err()) return {};
    auto docs = matching_docs(**weight, reader(ord));
    EXPECT_THAT(docs, IsOk());
    return std::move(docs).value();
  }

  // Declared before the index, so it is destroyed after it: the directory must outlive the index
  // that was created in it.
  kx::testkit::TempDir temp_;
  std::optional<TestIndex> index_;
};

TEST_F(FuzzyTermQueryTest, MatchesThePlainEditDistanceOverRandomTerms) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const std::vector<TermSetDoc> docs = testutil::random_docs(rng, 150);
  add_segment(docs);
  // The expected lists below are computed from docs without regard to these deletes. The scorer
  // must therefore still return 3, 4 and 100 where their terms match, and only count() leaves them
  // out.
  ASSERT_THAT(index_->delete_docs(0, std::vector<DocId>{3, 4, 100}), IsOk());
  const SegmentReader r = reader(0);
  size_t matched = 0;
  for (int round = 0; round < 8; ++round) {
    const std::string text = testutil::random_term(rng, 4);
    for (uint8_t distance = 0; distance <= 2; ++distance) {
      for (bool swaps : {false, true}) {
        for (bool prefix : {false, true}) {
          SCOPED_TRACE(testing::Message() << kx::quote(text) << " d=" << int{distance}
                                          << " swaps=" << swaps << " prefix=" << prefix);
          // The oracle decides term by term: a document is expected when one of its raw terms has
          // an exact reference distance, meaning one within the limit under the same swap and
          // prefix settings.
          const std::vector<DocId> expected =
              testutil::expected_raw_docs(docs, [&](const std::string& term) {
                return kestrix_fst::levenshtein::testutil::reference_distance(text, term, distance,
                                                                              swaps, prefix)
                    .is_exact();
              });
          const FuzzyTermQuery query(Term::from_field_text(FIELDS.raw, text), distance, swaps,
                                     prefix);
          EXPECT_EQ(fuzzy_docs(query), expected);
          auto weight = query.weight(ScoringContext::disabled(index_->schema()));
          ASSERT_THAT(weight, IsOk());
          // For expected documents {2, 3, 7} with 3 deleted, count() must give 2.
          uint32_t alive = 0;
          for (DocId doc : expected) alive += r.is_deleted(doc) ? 0 : 1;
          EXPECT_THAT((*weight)->count(r), IsOkAndEq(alive));
          matched += expected.size();
        }
      }
    }
  }
  // Comparing empty lists would also succeed for a query that matches nothing, so at least one
  // setting has to match something.
  EXPECT_GT(matched, 0u);
}

TEST_F(FuzzyTermQueryTest, MatchesWordsWithinTheDistance) {
  // The position of a word is its document id: house is 0, mice is 7. No case below matches mice.
  const std::vector<std::string> words = {"house",  "mouse", "hous",      "houses",
                                          "mouses", "hosue", "mousetrap", "mice"};
  std::vector<TermSetDoc> docs;
  for (const std::string& word : words) docs.push_back({.raw = {word}});
  add_segment(docs);
  struct Case {
    const char* text;
    uint8_t distance;
    bool swaps;
    bool prefix;
    std::vector<std::string> matched;
  };
  // hosue shows what swaps change. From house it takes two substitutions, so it appears at
  // distance 2, or at distance 1 once swapping neighbours costs one edit. mouses needs a
  // substitution and an insertion, hence distance 2. With prefix set the rest of the term is free:
  // mousetrap matches hous at distance 1 through its beginning mous.
  const Case cases[] = {
      {"house", 0, false, false, {"house"}},
      {"house", 0, false, true, {"house", "houses"}},
      {"house", 1, false, false, {"house", "mouse", "hous", "houses"}},
      {"house", 1, true, false, {"house", "mouse", "hous", "houses", "hosue"}},
      {"house", 2, false, false, {"house", "mouse", "hous", "houses", "mouses", "hosue"}},
      // hosue begins with hos, one deletion away.
      {"hous",
       1,
       false,
       true,
       {"house", "mouse", "hous", "houses", "mouses", "hosue", "mousetrap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " d=" << int{c.distance} << " swaps=" << c.swaps
                                    << " prefix=" << c.prefix);
    // Walking words in order yields ascending ids, the order in which the scorer returns
    // documents. The order inside matched therefore does not matter.
    std::vector<DocId> expected;
    for (DocId d = 0; d < words.size(); ++d) {
      if (std::find(c.matched.begin(), c.matched.end(), words[d]) != c.matched.end()) {
        expected.push_back(d);
      }
    }
    EXPECT_EQ(fuzzy_docs(FuzzyTermQuery(Term::from_field_text(FIELDS.raw, c.text), c.distance,
                                        c.swaps, c.prefix)),
              expected);
  }
}

TEST_F(FuzzyTermQueryTest, JsonTermsMatchLeavesOfTheirPathOnly) {
  // Documents 0 to 3 hold text leaves under the paths a, a, ab and b. Documents 4 and 5 put a
  // number and a boolean under path a, and document 6 holds foo in the raw field only, which a
  // JSON query must not see.
  add_segment({{.json = {{"a", OwnedValue::str("foo")}}},
               {.json = {{"a", OwnedValue::str("fob")}}},
               {.json = {{"ab", OwnedValue::str("foo")}}},
               {.json = {{"b", OwnedValue::str("foo")}}},
               {.json = {{"a", OwnedValue::i64(5)}}},
               {.json = {{"a", OwnedValue::boolean(true)}}},
               {.raw = {"foo"}}});
  // Swaps stay off throughout, so each expectation depends on path, text, distance and prefix
  // alone.
  auto json = [&](std::string_view path, std::string_view text, uint8_t distance, bool prefix) {
    return fuzzy_docs(
        FuzzyTermQuery(testutil::json_text_term(FIELDS.json, path, text), distance, false, prefix));
  };
  EXPECT_EQ(json("a", "foo", 0, false), (std::vector<DocId>{0}));
  // "ab\0sfoo" is one insertion away from "a\0sfoo", but under another path.
  EXPECT_EQ(json("a", "foo", 1, false), (std::vector<DocId>{0, 1}));
  // The one edit is spent on the text, fo to foo. Documents 0 and 1 stay out, although their path
  // a is also only one edit away from ab.
  EXPECT_EQ(json("ab", "fo", 1, false), (std::vector<DocId>{2}));
  // Any beginning within 2 edits of "a\0s" + "o" matches: every text leaf
  // under the path, never a number or a boolean.
  EXPECT_EQ(json("a", "o", 2, true), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(json("a", "", 1, true), (std::vector<DocId>{0, 1}));
  // Path c is one substitution away from a and from b, and two edits would cover that, yet edits
  // are not spent on the path.
  EXPECT_EQ(json("c", "foo", 2, true), std::vector<DocId>{});
  // A JSON term without a path reads the whole value as the text.
  Term no_path = Term::with_type_and_field(schema::Type::Json, FIELDS.json);
  // Only the byte b is appended, with no end-of-path byte. As a prefix at distance 0 it matches
  // the encoded term of document 3, whose path begins with b; the path ab does not begin with it.
  no_path.append_bytes(kestrix_common::as_bytes(std::string_view("b")));
  EXPECT_EQ(fuzzy_docs(FuzzyTermQuery(no_path, 0, false, true)), (std::vector<DocId>{3}));
}

// One query's DFA shared over the raw and body fields (each field's query
// made by with_field, in both orders, before and after the first weight)
// matches what a fresh query over each field matches.
TEST_F(FuzzyTermQueryTest, SharedDfaMatchesAFreshQueryPerField) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const std::string letters = "abcd";
  // One to five letters from an alphabet of four keep random words close together, so small
  // distances find matches often.
  const auto word = [&] {
    std::string w(std::uniform_int_distribution<size_t>(1, 5)(rng), 'a');
    for (char& c : w) c = letters[std::uniform_int_distribution<size_t>(0, 3)(rng)];
    return w;
  };
  std::vector<TermSetDoc> docs(120);
  for (TermSetDoc& doc : docs) {
    doc.raw = {word()};
    doc.body = word() + " " + word();
  }
  add_segment(docs);
  size_t matched = 0;
  for (int round = 0; round < 6; ++round) {
    const std::string text = word();
    for (uint8_t distance = 0; distance <= 2; ++distance) {
      for (bool prefix : {false, true}) {
        SCOPED_TRACE(testing::Message() << text << " d=" << int{distance} << " prefix=" << prefix);
        // The order of the next steps matters. body is derived from raw before either has made a
        // weight, then body is run first, so raw afterwards works with a DFA first used through
        // the other field.
        const FuzzyTermQuery raw(Term::from_field_text(FIELDS.raw, text), distance, false, prefix);
        const FuzzyTermQuery body = raw.with_field(FIELDS.body);
        const FuzzyTermQuery fresh_body(Term::from_field_text(FIELDS.body, text), distance, false,
                                        prefix);
        // with_field must change the field and nothing else: text, distance, swaps and prefix
        // print the same as in a query built directly on body.
        EXPECT_EQ(body.debug(), fresh_body.debug());
        const std::vector<DocId> body_docs = fuzzy_docs(body);
        EXPECT_EQ(body_docs, fuzzy_docs(fresh_body));
        const std::vector<DocId> raw_docs = fuzzy_docs(raw);
        EXPECT_EQ(raw_docs, fuzzy_docs(FuzzyTermQuery(Term::from_field_text(FIELDS.raw, text),
                                                      distance, false, prefix)));
        // Made after the DFA was built, and back to the first field.
        EXPECT_EQ(fuzzy_docs(body.with_field(FIELDS.raw)), raw_docs);
        // Here the field is changed after raw has already made a weight, and the query is cloned
        // before use. Neither step may alter the matches.
        EXPECT_EQ(fuzzy_docs(*raw.with_field(FIELDS.body).box_clone()), body_docs);
        matched += raw_docs.size() + body_docs.size();
      }
    }
  }
  EXPECT_GT(matched, 0u);
}

TEST(FuzzyTermQueryErrorTest, RefusesWithTheirTexts) {
  const schema::Schema schema = testutil::term_set_schema();
  const auto context = ScoringContext::disabled(schema);
  // Wraps each expected text in the wording common to invalid argument errors, so the cases list
  // only the part that differs.
  auto refusal = [](std::string text) { return "An invalid argument was passed: '" + text + "'"; };
  // Built by hand as path, end-of-path byte, type and value: a well-formed JSON term whose leaf is
  // an I64 instead of text.
  Term json_number = Term::with_type_and_field(schema::Type::Json, FIELDS.json);
  json_number.append_bytes(kestrix_common::as_bytes(std::string_view("a")));
  const uint8_t end[1] = {schema::JSON_END_OF_PATH};
  json_number.append_bytes(end);
  json_number.append_type_and_fast_value(int64_t{5});
  Term bad_text = Term::with_type_and_field(schema::Type::Str, FIELDS.raw);
  // The byte 0xFF never occurs in UTF-8, so any text that contains it is invalid.
  const uint8_t invalid[2] = {'a', 0xFF};
  bad_text.append_bytes(invalid);
  Term bad_json = testutil::json_text_term(FIELDS.json, "a", "x");
  // The bytes follow a complete JSON text term, so its path and type still read correctly and only
  // the value fails to convert. The same bytes in a Str term give the general string term refusal
  // instead.
  bad_json.append_bytes(invalid);
  // 2000 characters of 200 distinct three-byte encodings.
  std::string many_characters;
  for (char32_t i = 0; i < 2000; ++i) kx::append_utf8(U'\u4E00' + i % 200, many_characters);
  struct Case {
    Term term;
    uint8_t distance;
    std::string text;
  };
  // Distance 3 is the first value past the limit and 255 the largest a uint8_t holds, so both ends
  // of the refused range are covered.
  const Case cases[] = {
      {Term::from_field_text(FIELDS.raw, "house"), 3,
       "Levenshtein distance of 3 is not allowed. Choose a value less than 3"},
      {Term::from_field_text(FIELDS.raw, "house"), 255,
       "Levenshtein distance of 255 is not allowed. Choose a value less than 3"},
      {Term::from_field_u64(FIELDS.count, 7), 1, "The fuzzy term query requires a string term."},
      {bad_text, 1, "The fuzzy term query requires a string term."},
      {json_number, 1,
       "The fuzzy term query requires a string path type for a json term. Found I64"},
      {bad_json, 1, "Failed to convert json term value bytes to utf8 string."},
      {Term::from_field_text(FIELDS.raw, many_characters), 2,
       "The Levenshtein automaton of this text exceeds the size limit of 4194304 transitions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Constructing the query does not fail, even with distance 255. The refusal comes from
    // weight().
    EXPECT_THAT(FuzzyTermQuery(c.term, c.distance, true).weight(context),
                IsErrWithText(refusal(c.text)));
    // Queries sharing one DFA refuse alike, every time they are asked.
    const FuzzyTermQuery shared(c.term, c.distance, true);
    // The second pass asks again after a refusal, and with_field must give the same text although
    // the field has changed.
    for (int i = 0; i < 2; ++i) {
      EXPECT_THAT(shared.weight(context), IsErrWithText(refusal(c.text)));
      EXPECT_THAT(shared.with_field(FIELDS.hidden).weight(context), IsErrWithText(refusal(c.text)));
    }
  }
}

TEST(LevenshteinBuilderTableTest, BuildsEachEntryOnceForAllThreads) {
  // Eight threads ask for every entry at once; each entry is one builder.
  constexpr int THREADS = 8;
  // Sized before the threads start, and each thread writes only its own row, so the writes need no
  // lock.
  std::vector<std::array<const void*, 6>> seen(THREADS);
  // Holds each thread until all eight have arrived, so that the first lookups happen as close
  // together as possible.
  std::latch start(THREADS);
  {
    // The jthreads join when this block ends. The checks below read seen only after that, and the
    // latch outlives its users.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs.
      threads.push_back(kx::spawn_named("fuzzy-" + std::to_string(t), [&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < 6; ++i) {
          // Each thread starts at another entry and wraps around: thread 2 visits 2, 3, 4, 5, 0,
          // 1. With eight threads, 0 and 6 both begin at entry 0, and 1 and 7 at entry 1.
          const int entry = (i + t) % 6;
          const auto& builder =
              AUTOMATON_BUILDER.get(static_cast<uint8_t>(entry / 2), entry % 2 == 1);
          seen[t][static_cast<size_t>(entry)] = &builder;
        }
      }));
    }
  }
  std::set<const void*> distinct;
  for (int entry = 0; entry < 6; ++entry) {
    SCOPED_TRACE(entry);
    // An entry encodes distance and swaps together: entry 5 is distance 5 / 2 = 2 with swaps on,
    // entry 4 is distance 2 with swaps off.
    const auto& builder = AUTOMATON_BUILDER.get(static_cast<uint8_t>(entry / 2), entry % 2 == 1);
    EXPECT_EQ(builder.max_distance(), entry / 2);
    EXPECT_EQ(builder.transposition_cost_one(), entry % 2 == 1);
    // The same address in every thread and in this later lookup means that no thread was given a
    // builder of its own.
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(seen[t][static_cast<size_t>(entry)], &builder);
    distinct.insert(&builder);
  }
  // Six different addresses show that no two settings share a builder.
  EXPECT_EQ(distinct.size(), 6u);
}

TEST(FuzzyTermQueryDebugTest, ListsTheMembers) {
  const FuzzyTermQuery query(Term::from_field_text(FIELDS.raw, "ab"), 1, true, false);
  // Pins the whole text, including the field number and the quoted term, so a change to the format
  // must be made here too.
  EXPECT_EQ(query.debug(),
            "FuzzyTermQuery { term: Term(field=0, type=Str, \"ab\"), distance: 1, "
            "transposition_cost_one: true, prefix: false }");
  EXPECT_EQ(query.box_clone()->debug(), query.debug());
}

}  // namespace
}  // namespace fuzzy_term_query_test
}  // namespace kestrix::query
