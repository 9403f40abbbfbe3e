// The automaton weight and the regex query over real segments: matches
// against PCRE2 (anchored at both ends) run over the documents' own term
// lists on random terms and patterns, deleted documents, JSON path
// confinement, explain, the prefix query's escaped patterns, and the
// refusals with their texts.
#include "kestrix/query/regex_query.h"

// pcre2.h needs the width defined before it is included; 8 selects the functions that work on
// bytes, as UTF-8 terms need.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcre2.h>

#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestrix/index/segment_testing.h"
#include "kestrix/query/automaton_weight.h"
#include "kestrix/query/term_set_testing.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_fst/regex/regex_testing.h"
#include "kestrix_fst/regex/syntax/parser.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"
#include "kx/utf8.h"

namespace kestrix::query {
namespace regex_query_test {
namespace {

using index::SegmentReader;
using index::testutil::TestIndex;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using schema::document::OwnedValue;
using testutil::FIELDS;
using testutil::matching_docs;
using testutil::TermSetDoc;

// PCRE2 with UTF and Unicode properties, anchored at both ends: the
// reference the regex automaton is checked against.
class Pcre2 {
 public:
  static std::optional<Pcre2> compile(std::string_view pattern) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    // The default newline depends on how PCRE2 was built. Setting it to the line feed makes the
    // dot exclude that character alone, as the regex under test does.
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    // Both anchors demand a match of the whole term, and PCRE2_UCP gives classes such as \w their
    // Unicode meaning.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED,
                                   &code, &offset, ctx);
    pcre2_compile_context_free(ctx);
    // A pattern PCRE2 refuses is no failure here; the caller skips it.
    if (re == nullptr) return std::nullopt;
    return Pcre2(re);
  }

  bool matches(std::string_view key) const {
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(key.data()), key.size(), 0,
                               0, data_.get(), nullptr);
    // A negative result other than no match is an engine error, such as an exceeded match limit,
    // and must not pass for a term that does not match. Zero is still a match: it only says that
    // the match data had too few slots for the groups.
    EXPECT_TRUE(rc >= 0 || rc == PCRE2_ERROR_NOMATCH) << "pcre2_match failed: " << rc;
    return rc >= 0;
  }

 private:
  // The shared pointers carry PCRE2's own free functions as deleters and make the class copyable.
  // Copies write to the same match data, so they must not match at the same time.
  explicit Pcre2(pcre2_code* code)
      : code_(code, pcre2_code_free),
        data_(pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free) {}
  std::shared_ptr<pcre2_code> code_;
  std::shared_ptr<pcre2_match_data> data_;
};

// Gives each test an index of its own, created in a temporary directory with the term set schema.
// Segments are addressed by the ordinal in which they were added, starting at 0.
class AutomatonQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = TestIndex::create(temp_.path(), testutil::term_set_schema());
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
  }

  size_t add_segment(const std::vector<TermSetDoc>& docs) {
    auto ord = testutil::add_term_set_segment(*index_, docs);
    EXPECT_THAT(ord, IsOk());
    // After a failure the ordinal falls back to 0, but the expectation above has already failed
    // the test.
    return ord.is_ok() ? ord.value() : 0;
  }

  // Opens a new reader on each call, so a test that deletes documents does so first and takes its
  // reader afterwards.
  SegmentReader reader(size_t ord) {
    auto r = index_->open_reader(ord);
    EXPECT_THAT(r, IsOk());
    return std::move(r).value();
  }

  // The weight is built with scoring disabled. The result is null when the pattern is refused, so
  // tests that use the weight directly check it first.
  std::unique_ptr<Weight> regex_weight(std::string_view pattern, schema::Field field = FIELDS.raw) {
    auto query = RegexQuery::from_pattern(pattern, field);
    EXPECT_THAT(query, IsOk()) << pattern;
    if (query.is_err()) return nullptr;
    auto weight = query->weight(ScoringContext::disabled(index_->schema()));
    EXPECT_THAT(weight, IsOk());
    return std::move(weight).value();
  }

  // An empty result can also mean a refused pattern, but regex_weight has then recorded a failure.
  std::vector<DocId> regex_docs(std::string_view pattern, size_t ord = 0,
                                schema::Field field = FIELDS.raw) {
    std::unique_ptr<Weight> weight = regex_weight(pattern, field);
    if (weight == nullptr) return {};
    auto docs = matching_docs(*weight, reader(ord));
    EXPECT_THAT(docs, IsOk());
    return std::move(docs).value();
  }

  // Declared before index_, so the index is destroyed first, while its directory still exists.
  kx::testkit::TempDir temp_;
  std::optional<TestIndex> index_;
};

TEST_F(AutomatonQueryTest, RegexMatchesLikePcre2OverRandomTerms) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::vector<std::string> patterns;
  std::vector<std::string> pool;
  for (int i = 0; i < 40; ++i) {
    patterns.push_back(kestrix_fst::regex::testutil::random_pattern(rng, 2, false));
    // The keys are made for the pattern just drawn, and pooling them lets each term meet the other
    // patterns as well as its own.
    for (std::string& key : kestrix_fst::regex::testutil::keys_for(patterns.back(), rng, 10)) {
      // PCRE2 in UTF mode reports an error for malformed UTF-8, so only valid keys enter the pool.
      if (kx::is_valid_utf8(key)) pool.push_back(std::move(key));
    }
  }
  // Two segments of documents holding 0 to 3 terms of the pool; the second
  // with deletions.
  std::vector<std::vector<TermSetDoc>> segments(2);
  for (size_t s = 0; s < segments.size(); ++s) {
    segments[s].resize(s == 0 ? 90 : 70);
    for (TermSetDoc& doc : segments[s]) {
      const size_t n = rng() % 4;
      // Terms are drawn with replacement, so a document may hold the same term twice.
      for (size_t i = 0; i < n; ++i) doc.raw.push_back(pool[rng() % pool.size()]);
    }
    add_segment(segments[s]);
  }
  // The second segment has 70 documents, so 0 and 69 delete its first and its last one.
  const std::vector<DocId> deleted = {0, 5, 6, 40, 69};
  ASSERT_THAT(index_->delete_docs(1, deleted), IsOk());

  size_t compared = 0;
  size_t matched = 0;
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE(pattern);
    std::optional<Pcre2> pcre2 = Pcre2::compile(pattern);
    auto query = RegexQuery::from_pattern(pattern, FIELDS.raw);
    // A pattern that either engine refuses leaves nothing to compare; the count below keeps such
    // skips from emptying the test.
    if (!pcre2.has_value() || query.is_err()) continue;  // over the state limit, say
    auto weight = query->weight(ScoringContext::disabled(index_->schema()));
    ASSERT_THAT(weight, IsOk());
    for (size_t s = 0; s < segments.size(); ++s) {
      SCOPED_TRACE(s);
      // The expected documents come from running PCRE2 over the term lists kept in memory, without
      // touching the index.
      const std::vector<DocId> expected = testutil::expected_raw_docs(
          segments[s], [&](const std::string& term) { return pcre2->matches(term); });
      const SegmentReader r = reader(s);
      // Matching yields deleted documents too, so the expected list is compared as it is. Only
      // count leaves them out, hence the separate sum of alive documents.
      EXPECT_THAT(matching_docs(**weight, r), IsOkAndEq(expected));
      uint32_t alive = 0;
      for (DocId doc : expected) alive += r.is_deleted(doc) ? 0 : 1;
      EXPECT_THAT((*weight)->count(r), IsOkAndEq(alive));
      matched += expected.size();
    }
    ++compared;
  }
  // Without these two checks the test could pass with each pattern skipped or nothing matched: 30
  // of the 40 patterns must be compared, and at least one document must match.
  EXPECT_GE(compared, 30u);
  EXPECT_GT(matched, 0u);
}

TEST_F(AutomatonQueryTest, RegexIsAnchoredAtBothEndsOfTheTerm) {
  // Document 3 holds a line feed inside its term, document 4 holds two terms, and document 5 holds
  // none, so no pattern may return it.
  add_segment({{.raw = {"ab"}},
               {.raw = {"abc"}},
               {.raw = {"xab"}},
               {.raw = {"a\nb"}},
               {.raw = {"ba", "zz"}},
               {}});
  struct Case {
    const char* pattern;
    std::vector<DocId> docs;
  };
  // "ab" takes document 0 but neither "abc" nor "xab". "a.b" finds nothing, since the one term of
  // that shape has a line feed in the middle, which the dot does not match without (?s); the
  // escaped line feed finds it.
  const Case cases[] = {
      {"ab", {0}},
      {"ab.*", {0, 1}},
      {".*ab", {0, 2}},
      {".*", {0, 1, 2, 4}},  // every document with a term without a line feed
      {"(?s).*", {0, 1, 2, 3, 4}},
      {"a.b", {}},
      {"a\\nb", {3}},
      {"q", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(regex_docs(c.pattern), c.docs);
  }
}

TEST_F(AutomatonQueryTest, PrefixQueriesAreEscapedPrefixesFollowedByDotStar) {
  // The bytes c3 a9 are one character in UTF-8, which tests that escaping leaves text beyond ASCII
  // whole.
  add_segment({{.raw = {"a.b"}},
               {.raw = {"a.bc"}},
               {.raw = {"axb"}},
               {.raw = {"(x)+*"}},
               {.raw = {"caf\xc3\xa9s"}}});
  struct Case {
    const char* prefix;
    std::vector<DocId> docs;
  };
  // Escaping makes the dot literal, so "a.b" does not find "axb", and the brackets, plus and star
  // of document 3 stand for themselves. An empty prefix leaves only ".*", which finds each of the
  // five documents.
  const Case cases[] = {
      {"a.b", {0, 1}}, {"(x)+", {3}}, {"(x)+*", {3}}, {"caf\xc3\xa9", {4}}, {"", {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(regex_docs(kestrix_fst::regex::syntax::escape(c.prefix) + ".*"), c.docs);
  }
}

TEST_F(AutomatonQueryTest, AnalyzedFieldsMatchTheStoredTokens) {
  // The body field is analyzed into lower-case tokens, so "Hello World" is stored as "hello" and
  // "world". "Hel.*" therefore finds nothing until (?i) is added, and ".*ell" takes "shell" but
  // not "hello", which ends in an o.
  add_segment({{.body = "Hello World"}, {.body = "help"}, {.body = "shell"}});
  EXPECT_EQ(regex_docs("hel.*", 0, FIELDS.body), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(regex_docs("Hel.*", 0, FIELDS.body), std::vector<DocId>{});
  EXPECT_EQ(regex_docs("(?i)HEL.*", 0, FIELDS.body), (std::vector<DocId>{0, 1}));
  EXPECT_EQ(regex_docs(".*ell", 0, FIELDS.body), (std::vector<DocId>{2}));
}

TEST_F(AutomatonQueryTest, FieldsWithoutMatchingTermsYieldNothing) {
  add_segment({{.raw = {"a"}, .body = "b"}, {.raw = {"c"}, .body = "d"}});
  // An automaton that accepts no key, a field that is not indexed, and a
  // field without terms in the segment (the JSON field).
  EXPECT_EQ(regex_docs("zz"), std::vector<DocId>{});
  EXPECT_EQ(regex_docs(".*", 0, FIELDS.hidden), std::vector<DocId>{});
  EXPECT_EQ(regex_docs("(?s).*", 0, FIELDS.json), std::vector<DocId>{});
  // This automaton accepts any key, so a count of 0 can only come from the field having no index.
  AutomatonWeight<kestrix_fst::AlwaysMatch> all(FIELDS.hidden,
                                                std::make_shared<const kestrix_fst::AlwaysMatch>());
  EXPECT_THAT(all.count(reader(0)), IsOkAndEq(0u));
}

TEST_F(AutomatonQueryTest, ADocumentOfSeveralMatchingTermsComesOnceWithTheBoost) {
  // Document 0 matches through three terms and document 2 through two, one of them given twice;
  // each must still come once.
  add_segment({{.raw = {"aa", "ab", "ac"}}, {.raw = {"b"}}, {.raw = {"ab", "zz", "ab"}}});
  std::unique_ptr<Weight> weight = regex_weight("a.*|zz");
  ASSERT_NE(weight, nullptr);
  auto scorer = weight->scorer(reader(0), 2.5f);
  ASSERT_THAT(scorer, IsOk());
  std::vector<DocId> docs;
  // A new scorer already stands on its first document, so doc() is read before the first
  // advance().
  for (DocId doc = (*scorer)->doc(); doc != END_OF_DOCS; doc = (*scorer)->advance()) {
    docs.push_back(doc);
    EXPECT_EQ((*scorer)->score(), 2.5f);
  }
  EXPECT_EQ(docs, (std::vector<DocId>{0, 2}));
  // Asked after the scorer has run to its end, the hint is still 2: it tells the size of the whole
  // set, not what is left.
  EXPECT_EQ((*scorer)->size_hint(), 2u);
}

TEST_F(AutomatonQueryTest, DeletedDocumentsAreYieldedButNotCounted) {
  add_segment({{.raw = {"a"}}, {.raw = {"a"}}, {.raw = {"b"}}, {.raw = {"a"}}});
  // One deleted document matches and the other does not. Matching still yields 0, 1 and 3, while
  // the count drops only document 1 and gives 2.
  ASSERT_THAT(index_->delete_docs(0, std::vector<DocId>{1, 2}), IsOk());
  std::unique_ptr<Weight> weight = regex_weight("a");
  ASSERT_NE(weight, nullptr);
  const SegmentReader r = reader(0);
  EXPECT_THAT(matching_docs(*weight, r), IsOkAndEq(std::vector<DocId>{0, 1, 3}));
  EXPECT_THAT(weight->count(r), IsOkAndEq(2u));
}

TEST_F(AutomatonQueryTest, JsonPathBytesConfineTheWalkToThePath) {
  add_segment({{.json = {{"a", OwnedValue::str("x")}}},
               {.json = {{"ab", OwnedValue::str("x")}}},
               {.json = {{"a", OwnedValue::i64(5)}}},
               {.json = {{"b", OwnedValue::str("x")}}},
               {.raw = {"a"}}});
  // Every key is accepted; only the keys that start with the bytes are
  // offered, and the automaton still reads them from their first byte.
  auto all = [&](std::string_view path) {
    std::vector<uint8_t> bytes(path.begin(), path.end());
    // The end-of-path byte closes the path, so the bytes for "a" do not also admit the keys of
    // "ab".
    bytes.push_back(schema::JSON_END_OF_PATH);
    return AutomatonWeight<kestrix_fst::AlwaysMatch>(
        FIELDS.json, std::make_shared<const kestrix_fst::AlwaysMatch>(), std::move(bytes));
  };
  // Documents 0 and 2 hold a string and an integer under the same path, so the path bytes admit
  // values of either type.
  EXPECT_THAT(matching_docs(all("a"), reader(0)), IsOkAndEq(std::vector<DocId>{0, 2}));
  EXPECT_THAT(matching_docs(all("ab"), reader(0)), IsOkAndEq(std::vector<DocId>{1}));
  EXPECT_THAT(matching_docs(all("c"), reader(0)), IsOkAndEq(std::vector<DocId>{}));
  // The whole key as stored: the path, the zero byte that ends it, an "s" before string values,
  // and the value. The zero is appended as a char because it would end a string literal early.
  const std::string key_of_a = std::string("a") + '\0' + "sx";
  // The path bytes narrow the range, but the automaton must still accept the key from its first
  // byte; were it given only the rest after the path, this exact string would not match.
  AutomatonWeight<kestrix_fst::Str> exact(FIELDS.json,
                                          std::make_shared<const kestrix_fst::Str>(key_of_a),
                                          std::vector<uint8_t>{'a', schema::JSON_END_OF_PATH});
  EXPECT_THAT(matching_docs(exact, reader(0)), IsOkAndEq(std::vector<DocId>{0}));
  // Bytes that end in 0xFF leave the range open above.
  AutomatonWeight<kestrix_fst::AlwaysMatch> open(
      FIELDS.json, std::make_shared<const kestrix_fst::AlwaysMatch>(), std::vector<uint8_t>{0xFF});
  EXPECT_THAT(matching_docs(open, reader(0)), IsOkAndEq(std::vector<DocId>{}));
  // Without path bytes a regex sees every key of the field.
  EXPECT_EQ(regex_docs("(?s)a.*x", 0, FIELDS.json), (std::vector<DocId>{0, 1}));
}

TEST_F(AutomatonQueryTest, ExplainNamesTheScorerOrRefusesTheDocument) {
  add_segment({{.raw = {"a"}}, {.raw = {"b"}}, {.raw = {"a"}}});
  std::unique_ptr<Weight> weight = regex_weight("a");
  ASSERT_NE(weight, nullptr);
  const SegmentReader r = reader(0);
  auto explanation = weight->explain(r, 2);
  ASSERT_THAT(explanation, IsOk());
  EXPECT_EQ(explanation->description(), "AutomatonScorer");
  EXPECT_EQ(explanation->value(), 1.0f);
  EXPECT_TRUE(explanation->details().empty());
  // Document 1 exists but does not match, 3 is one past the last of the three documents, and
  // END_OF_DOCS is the end marker. All get the same text.
  for (DocId doc : {DocId{1}, DocId{3}, END_OF_DOCS}) {
    SCOPED_TRACE(doc);
    EXPECT_THAT(weight->explain(r, doc),
                IsErrWithText("An invalid argument was passed: 'Document does not exist'"));
  }
  // A scorer without matches stands at END_OF_DOCS, so comparing its position with the target
  // alone would take END_OF_DOCS for a match.
  std::unique_ptr<Weight> none = regex_weight("zz");
  EXPECT_THAT(none->explain(r, END_OF_DOCS),
              IsErrWithText("An invalid argument was passed: 'Document does not exist'"));
}

TEST_F(AutomatonQueryTest, DamagedPostingsFailTheScorer) {
  // One term, "a", in document 1 of 2: its postings are the VInt doc id
  // right after the section's 8-byte token count.
  add_segment({{.body = "x"}, {.raw = {"a"}}});
  auto body =
      index::testutil::read_component(index_->segment(0), index::SegmentComponent::Postings);
  ASSERT_THAT(body, IsOk());
  ASSERT_GT(body->size(), 8u);
  // In this encoding the high bit marks the last byte of a number, so 0x81 is document 1 in a
  // single byte. Changing it to 0x85 keeps the length, and only the document id becomes wrong.
  ASSERT_EQ((*body)[8], 0x81);
  (*body)[8] = 0x85;  // document 5
  ASSERT_THAT(index::testutil::replace_component(index_->segment(0),
                                                 index::SegmentComponent::Postings, *body),
              IsOk());
  std::unique_ptr<Weight> weight = regex_weight("a");
  ASSERT_NE(weight, nullptr);
  const SegmentReader r = reader(0);
  const char* text =
      "An IO error occurred: 'damaged postings: doc id 5 at or past the segment's 2 documents'";
  // Each of the three calls must pass the error on; an empty scorer, a count of 0 or a plain
  // refusal of the document would hide the damage.
  EXPECT_THAT(weight->scorer(r, 1.0f), IsErrWithText(text));
  EXPECT_THAT(weight->count(r), IsErrWithText(text));
  EXPECT_THAT(weight->explain(r, 1), IsErrWithText(text));
}

TEST(RegexQueryErrorTest, RefusesPatternsWithTheirTexts) {
  const std::string prefix = "An invalid argument was passed: 'RegexQueryError: ";
  struct Case {
    std::string pattern;
    std::string text;
  };
  // There are two size limits with texts of their own: a{1000} goes over the number of states,
  // while a{436907} is stopped by the byte limit. Repetition and plain length are held to the same
  // state limit, as the 1000 letters show.
  const Case cases[] = {
      {"a+?", "Lazy reptition operators such as '+?' are not allowed."},
      {"(ab", "regex parse error at character 1: unclosed group"},
      {"a{1000}", "Compiled regex exceeds size limit of 1000 states"},
      {std::string(1000, 'a'), "Compiled regex exceeds size limit of 1000 states"},
      {"\\bx", "Empty match operators are not allowed (hopefully temporary)."},
      {"^x", "Empty match operators are not allowed (hopefully temporary)."},
      {"(?-u:[a-z])", "Byte literals are not allowed."},
      {"a{436907}", "Compiled regex exceeds size limit of 10485760 bytes"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters, because one of the patterns is 1000 letters long.
    SCOPED_TRACE(c.pattern.substr(0, 20));
    EXPECT_THAT(RegexQuery::from_pattern(c.pattern, FIELDS.raw),
                IsErrWithText(prefix + c.text + "'"));
  }
  // At the limits.
  EXPECT_THAT(RegexQuery::from_pattern("a{999}", FIELDS.raw), IsOk());
  // One letter fewer than the refused pattern above, so the limit is pinned from both sides.
  EXPECT_THAT(RegexQuery::from_pattern(std::string(999, 'a'), FIELDS.raw), IsOk());
  // The empty pattern is valid, although explicit empty-match operators such as ^ are refused.
  EXPECT_THAT(RegexQuery::from_pattern("", FIELDS.raw), IsOk());
}

TEST(RegexQueryTest, CopiesWeightsAndOtherFieldsShareOneAutomaton) {
  auto query = RegexQuery::from_pattern("a.c", FIELDS.body);
  ASSERT_THAT(query, IsOk());
  const std::unique_ptr<Query> copy = query->box_clone();
  // A cast to a reference throws if the clone is of another type, so a wrong clone fails the test
  // here.
  const auto& regex_copy = dynamic_cast<const RegexQuery&>(*copy);
  // The pointers are compared, not the patterns: equal addresses show that copying did not compile
  // the regex again.
  EXPECT_EQ(regex_copy.regex().get(), query->regex().get());
  // The temporary weight lives until the end of the statement, and its automaton's address is only
  // compared, not kept.
  EXPECT_EQ(&query->specialized_weight()->automaton(), query->regex().get());
  // with_field returns a new query and must leave the original on its own field, which is checked
  // below.
  const RegexQuery other_field = query->with_field(FIELDS.raw);
  EXPECT_EQ(other_field.regex().get(), query->regex().get());
  EXPECT_EQ(other_field.field(), FIELDS.raw);
  EXPECT_EQ(query->field(), FIELDS.body);
  EXPECT_EQ(query->debug(),
            "RegexQuery { regex: " + query->regex()->debug() + ", field: Field(1) }");
}

}  // namespace
}  // namespace regex_query_test
}  // namespace kestrix::query
