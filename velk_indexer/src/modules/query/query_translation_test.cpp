// labels: threaded
#include "velk_indexer/query/query_translation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/core/searcher.h"
#include "kestrix/index/index.h"
#include "kestrix/indexer/index_writer.h"
#include "kestrix/query/boolean_query.h"
#include "kestrix/query/boost_query.h"
#include "kestrix/query/fuzzy_term_query.h"
#include "kestrix/query/regex_query.h"
#include "kestrix/query/scorer.h"
#include "kestrix/query/term_query.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
#include "kx/thread.h"
#include "velk_indexer/schema/schema_definition.h"

namespace velk_indexer {
namespace query_translation_test {
namespace {

using kestrix::query::BooleanQuery;
using kestrix::query::BoostQuery;
using kestrix::query::Query;
using kestrix::query::TermQuery;
using kestrix::schema::document::OwnedValue;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using Ids = std::set<uint64_t>;

// The definition of a JSON text, read as the search methods read it.
QueryDefinition definition(const std::string& text) {
  // A parse or reading fault is recorded as a non-fatal failure that prints the JSON text, and the
  // test goes on with a default definition instead of calling value() on an error.
  auto read = QueryDefinition::from_json(Json::parse(text));
  EXPECT_THAT(read, IsOk()) << text;
  return read.is_ok() ? std::move(read).value() : QueryDefinition();
}

// A test's view of an engine query: its debug form, with each term query's
// record option and each boolean's minimum of should clauses spelt out.
std::string shape(const Query& query) {
  // Kinds are told apart by downcast. The recursion passes through booleans and boosts, so a term
  // query deep in a tree still shows its record option.
  if (const auto* term = kestrix::query::downcast<TermQuery>(&query)) {
    // Only Basic is told from the rest: any other record option prints as "/WithFreqs".
    return term->debug() + (term->index_record_option() == kestrix::schema::IndexRecordOption::Basic
                                ? "/Basic"
                                : "/WithFreqs");
  }
  if (const auto* boolean = kestrix::query::downcast<BooleanQuery>(&query)) {
    // The minimum stands before the clauses, so a boolean without clauses reads "Bool(min=0)" and
    // one with a single should clause over everything reads "Bool(min=1, Should AllQuery)".
    std::string out = "Bool(min=" + std::to_string(boolean->minimum_number_should_match());
    for (const auto& [occur, sub] : boolean->subqueries()) {
      out += std::string(", ") + std::string(kestrix_query_grammar::occur_name(occur)) + " " +
             shape(*sub);
    }
    return out + ")";
  }
  // The inner query goes through shape() and not debug(), so that a boosted match shows the same
  // suffixes as a bare one. The factor is written in its shortest form, 2 and not 2.0.
  if (const auto* boost = kestrix::query::downcast<BoostQuery>(&query)) {
    return "Boost(" + shape(boost->query()) + ", " +
           kestrix::query::shortest_score_text(boost->boost()) + ")";
  }
  // Leaves such as all, phrase, range and fuzzy queries use the engine's own debug text, so the
  // expected strings in the tests follow that text to the letter.
  return query.debug();
}

// One field of every type the service knows, numbered as listed; ranges over
// "count" walk its terms, over "delta" and "ratio" their fast columns.
std::vector<FieldDefinition> every_type() {
  // A field is not fast unless the caller says so, which makes the default for "count" the term
  // walk and leaves the column to the fields marked true.
  auto field = [](std::string name, FieldType type, bool fast = false) {
    FieldDefinition d;
    d.name = std::move(name);
    d.type = type;
    d.fast = fast;
    return d;
  };
  // The position in this list is the field number that the expected shapes spell out: title is 1,
  // tag 2, count 3, delta 4 and ratio 5. Inserting or reordering entries shifts those numbers and
  // breaks the tests that name them, so a new field belongs at the end.
  return {field("id", FieldType::U64, true),    field("title", FieldType::Text),
          field("tag", FieldType::Str),         field("count", FieldType::U64),
          field("delta", FieldType::I64, true), field("ratio", FieldType::F64, true),
          field("flag", FieldType::Bool),       field("when", FieldType::Date),
          field("blob", FieldType::Bytes),      field("attrs", FieldType::JsonObject),
          field("addr", FieldType::Ip)};
}

// Every character the prefix query escapes, each at the start of a tag.
const std::string ESCAPED = "#$&()*+-.?[\\]^{|}~";

// A real index of the schema above: eight documents, committed, and a
// searcher over them, shared by the tests of this file.
class QueryTranslationTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. A failing ASSERT returns from here at once and
  // leaves the pointers not yet set at null, which the deletes in TearDownTestSuite accept.
  static void SetUpTestSuite() {
    dir_ = new kx::testkit::TempDir();
    auto schema = build_schema(every_type());
    ASSERT_THAT(schema, IsOk());
    auto created =
        kestrix::index::IndexBuilder().with_schema(schema.value()).create_index(dir_->path());
    ASSERT_THAT(created, IsOk());
    // The index moves to the heap so that it outlives this function; the writer, the reader and
    // schema() all work from this one object.
    index_ = new kestrix::index::Index(std::move(created).value());
    kestrix::indexer::IndexWriterOptions options;
    options.num_threads = 1;
    options.per_thread_budget = 20'000'000;
    auto writer = kestrix::indexer::IndexWriter::create_with_options(*index_, options);
    ASSERT_THAT(writer, IsOk());

    using Values = std::vector<std::pair<std::string_view, OwnedValue>>;
    // Each document is a list of name and value pairs, and a field it lacks is simply left out.
    // The gaps count in the expected answers: documents 6 to 8 have no "count", so an open range
    // over it can reach 5 at most.
    std::vector<Values> docs;
    // Document 1. Its tag differs from that of document 8 only in case, which shows whether a
    // query kind lowercases its text. The ratio 5.0 is there to be found by the integer 5 in a
    // definition.
    docs.push_back({{"title", OwnedValue::str("The quick brown fox")},
                    {"tag", OwnedValue::str("Quick Brown")},
                    {"count", OwnedValue::u64(5)},
                    {"delta", OwnedValue::i64(-3)},
                    {"ratio", OwnedValue::f64(5.0)},
                    {"flag", OwnedValue::boolean(true)},
                    {"attrs", OwnedValue::object({{"color", OwnedValue::str("red")}})}});
    // Document 2. The tag ends in the final form of sigma, as whole-word lowercasing writes it.
    // Its delta of 3 mirrors the -3 of document 1, so a lost sign would find the wrong one.
    docs.push_back({{"title", OwnedValue::str("Lazy dogs, quick cats")},
                    {"tag", OwnedValue::str("οδος")},  // final sigma
                    {"count", OwnedValue::u64(10)},
                    {"delta", OwnedValue::i64(3)},
                    {"ratio", OwnedValue::f64(2.5)},
                    {"flag", OwnedValue::boolean(false)}});
    // Document 3. The largest signed value tests that a delta of 9223372036854775807 passes from
    // the JSON text to the index without rounding.
    docs.push_back({{"title", OwnedValue::str("an elephant in the room")},
                    {"tag", OwnedValue::str("i\u0307stanbul")},  // U+0130 lowercased
                    {"count", OwnedValue::u64(15)},
                    {"delta", OwnedValue::i64(std::numeric_limits<int64_t>::max())},
                    {"ratio", OwnedValue::f64(-1.5)}});
    // Document 4. This tag is what lowercasing letter by letter would yield, so a match for the
    // capitals that answered 4 instead of 2 would betray a lowercasing blind to context. The delta
    // is the smallest signed value.
    docs.push_back({{"title", OwnedValue::str("brown bread")},
                    {"tag", OwnedValue::str("οδοσ")},  // sigma lowercased alone
                    {"count", OwnedValue::u64(20)},
                    {"delta", OwnedValue::i64(std::numeric_limits<int64_t>::min())}});
    // Document 5. Its count is the largest unsigned value, beyond the signed range, and its tag
    // holds two characters that a pattern would read as operators.
    docs.push_back({{"title", OwnedValue::str("C++ for everyone")},
                    {"tag", OwnedValue::str("C++ guide")},
                    {"count", OwnedValue::u64(std::numeric_limits<uint64_t>::max())}});
    // Document 6 carries many tags. The first, "axb", is what an unescaped "a.b" would match, so
    // the prefix query for "a.b" must find document 7 and not this one.
    docs.push_back({{"title", OwnedValue::str("nothing")}});
    docs.back().push_back({"tag", OwnedValue::str("axb")});
    // One tag for each escaped character, such as "+z" or "[z". No other document has a tag that
    // begins with one of them, so a prefix of a single such character has exactly one right
    // answer, document 6.
    for (char c : ESCAPED) docs.back().push_back({"tag", OwnedValue::str(std::string(1, c) + "z")});
    docs.push_back({{"title", OwnedValue::str("points")}, {"tag", OwnedValue::str("a.b")}});
    docs.push_back({{"title", OwnedValue::str("lower")}, {"tag", OwnedValue::str("quick brown")}});
    for (size_t i = 0; i < docs.size(); ++i) {
      Values values = std::move(docs[i]);
      // The id is the place in the list counted from 1, put in here so that the documents above
      // need not state it. Reordering the pushes therefore renumbers the expected sets of the
      // tests.
      values.insert(values.begin(), {"id", OwnedValue::u64(i + 1)});
      auto doc = kestrix::schema::document::CompactDoc::with_capacity();
      for (auto& [name, value] : values) {
        // Names are resolved through the schema, so a misspelt field stops the set-up instead of
        // silently leaving a value out.
        const auto field = index_->schema().get_field(name);
        ASSERT_THAT(field, IsOk());
        ASSERT_THAT(doc.add_value(field.value(), value), IsOk());
      }
      ASSERT_THAT(writer.value().add_document(std::move(doc)), IsOk());
    }
    // The commit has to come before the reader is opened, because the searchers of the tests are
    // taken from that reader and must see all eight documents.
    ASSERT_THAT(writer.value().commit(), IsOk());
    auto reader = kestrix::reader::IndexReader::open(*index_);
    ASSERT_THAT(reader, IsOk());
    reader_ = new kestrix::reader::IndexReader(std::move(reader).value());
  }

  // Released in the reverse order of creation: the reader works on the index, and the index lives
  // in the directory, which goes last.
  static void TearDownTestSuite() {
    delete reader_;
    delete index_;
    delete dir_;
  }

  // Dereferences the shared index, so it may be called only after SetUpTestSuite has built it. The
  // reference stays valid until the suite is torn down.
  static const kestrix::schema::Schema& schema() { return index_->schema(); }

  // The ids of the documents that the definition's query finds.
  static AppResult<Ids> hits(const QueryDefinition& def) {
    // A refused translation and a failed search both leave through the returned result, so the
    // caller sees one error whichever step produced it.
    KX_TRY(std::unique_ptr<Query> query, def.to_kestrix_query(schema()));
    const kestrix::core::Searcher searcher = reader_->current_searcher();
    // The limit only has to exceed the number of documents. With 8 of them a limit of 100 cuts
    // nothing off, which the comparison with the count below relies on.
    KX_TRY(auto collector, kestrix::collector::TopDocs::with_limit(100), AppError);
    KX_TRY(auto top, searcher.search(*query, collector), AppError);
    // The same query runs a second time with a collector that only counts. The two ways of walking
    // the matches must agree, so each search made through hits() checks this as well.
    KX_TRY(const uint64_t count, searcher.search(*query, kestrix::collector::Count()), AppError);
    EXPECT_EQ(count, top.size());
    const kestrix::schema::Field id = schema().get_field("id").value();
    Ids ids;
    for (const auto& [score, address] : top) {
      KX_TRY(auto stored, searcher.doc(address), AppError);
      // The id is read back from the stored document. Scores and addresses are ignored, so the
      // answer does not depend on ranking or on where a document lies in the index.
      for (const auto& [field, value] : stored.entries()) {
        if (field == id) ids.insert(value.as_value().as_leaf()->u64());
      }
    }
    return ids;
  }

  // hits() as text: the ids, or the error's text.
  static std::string found(const QueryDefinition& def) {
    // Success and failure become one string, so a test compares a single value and a mismatch
    // prints either the ids or the error that came in their place.
    AppResult<Ids> ids = hits(def);
    return ids.is_ok() ? shown(ids.value()) : "error: " + ids.error().to_string();
  }
  static std::string shown(const Ids& ids) {
    std::string out = "{";
    // The text holds just the opening brace before the first id, so a size over 1 means that a
    // separator is due. The set is sorted: {2, 1} and {1, 2} both give "{1, 2}", and an empty set
    // gives "{}".
    for (uint64_t id : ids) out += (out.size() > 1 ? ", " : "") + std::to_string(id);
    return out + "}";
  }

  // Plain pointers, created and deleted by the two suite functions, so their lifetime ends with
  // the suite in a chosen order and not at static destruction.
  static inline kx::testkit::TempDir* dir_ = nullptr;
  static inline kestrix::index::Index* index_ = nullptr;
  static inline kestrix::reader::IndexReader* reader_ = nullptr;
};

// Has to equal the number of documents pushed in SetUpTestSuite, since every_doc() builds the ids
// 1 to 8 from it. Adding a document means raising it.
constexpr uint64_t ALL_DOCS = 8;

// The leaves of kind Q in the query, through its boolean queries, in order.
template <class Q>
std::vector<const Q*> leaves_of(const Query& query) {
  // The pointers are borrowed from the query and are valid only as long as the caller keeps it
  // alive.
  std::vector<const Q*> leaves;
  // A lambda cannot name itself, so it receives itself as the first argument and passes it on at
  // each level.
  const auto collect = [&](const auto& self, const Query& q) -> void {
    // A query of kind Q ends the descent on its branch. Only booleans are opened, so a leaf inside
    // a boost is not found.
    if (const auto* leaf = kestrix::query::downcast<Q>(&q)) {
      leaves.push_back(leaf);
    } else if (const auto* boolean = kestrix::query::downcast<BooleanQuery>(&q)) {
      // The occurrence of a clause is ignored: leaves under must, should and must_not are all
      // collected, in the order in which the boolean holds them.
      for (const auto& clause : boolean->subqueries()) self(self, *clause.second);
    }
  };
  collect(collect, query);
  return leaves;
}

Ids every_doc() {
  Ids ids;
  for (uint64_t i = 1; i <= ALL_DOCS; ++i) ids.insert(i);
  return ids;
}

// Runs each definition from JSON text to document ids, so reading, translation and engine are
// tested together. A change in any of the three can fail a case here; BuildsTheQueriesOfEachKind
// tells whether the translation is the cause.
TEST_F(QueryTranslationTest, FindsWhatEachKindAsksFor) {
  struct Case {
    std::string definition;
    Ids expected;
  };
  // Some answers rest on the data. A match for "Quick Brown" on tag looks for "quick" and "brown",
  // and neither is a whole tag. "elefant" needs two edits to become "elephant", f to p and an
  // added h. "qiuck" without a distance finds nothing but with 2 finds "quick", so the default is
  // below 2. "elepj" as a prefix is one edit from "eleph". An empty prefix becomes the pattern
  // ".*" and finds all documents, as each has a tag.
  const Case cases[] = {
      {R"({"type": "all"})", every_doc()},
      // match: words lowercased, split at runs of white space of any script;
      // punctuation stays in its word; no word at all is every document.
      {R"({"type": "match", "field": "title", "value": "quick"})", {1, 2}},
      {R"({"type": "match", "field": "title", "value": "QUICK  Brown"})", {1, 2, 4}},
      {R"({"type": "match", "field": "title", "value": "\u00a0fox\u2003ELEPHANT\n"})", {1, 3}},
      {R"({"type": "match", "field": "title", "value": "brown,"})", {}},
      {R"({"type": "match", "field": "title", "value": " \t "})", every_doc()},
      {R"({"type": "match", "field": "title", "value": "", "boost": 3})", every_doc()},
      {R"({"type": "match", "field": "title", "value": "quick", "boost": 2})", {1, 2}},
      {R"({"type": "match", "field": "tag", "value": "ΟΔΟΣ"})", {2}},
      {R"({"type": "match", "field": "tag", "value": "İSTANBUL"})", {3}},
      {R"({"type": "match", "field": "tag", "value": "Quick Brown"})", {}},
      {R"({"type": "match", "field": "count", "value": "5"})", {}},
      // term: the value as given, typed by the field.
      {R"({"type": "term", "field": "title", "value": "Quick"})", {}},
      {R"({"type": "term", "field": "title", "value": "quick"})", {1, 2}},
      {R"({"type": "term", "field": "tag", "value": "Quick Brown"})", {1}},
      {R"({"type": "term", "field": "tag", "value": "quick brown"})", {8}},
      {R"({"type": "term", "field": "count", "value": 5})", {1}},
      {R"({"type": "term", "field": "count", "value": 18446744073709551615})", {5}},
      {R"({"type": "term", "field": "delta", "value": -3})", {1}},
      {R"({"type": "term", "field": "delta", "value": 3})", {2}},
      {R"({"type": "term", "field": "delta", "value": 9223372036854775807})", {3}},
      {R"({"type": "term", "field": "delta", "value": -9223372036854775808})", {4}},
      {R"({"type": "term", "field": "ratio", "value": 5})", {1}},
      {R"({"type": "term", "field": "ratio", "value": -1.5})", {3}},
      {R"({"type": "term", "field": "ratio", "value": 2.5e0})", {2}},
      {R"({"type": "term", "field": "flag", "value": true})", {1}},
      {R"({"type": "term", "field": "flag", "value": false})", {2}},
      // phrase of one word: the one-word match.
      {R"({"type": "phrase", "field": "title", "value": " QUICK "})", {1, 2}},
      {R"({"type": "phrase", "field": "title", "value": "quick", "slop": 4})", {1, 2}},
      // phrase: lowercased words at positions 0, 1, 2, ... within the slop.
      {R"({"type": "phrase", "field": "title", "value": "QUICK  Brown"})", {1}},
      {R"({"type": "phrase", "field": "title", "value": "the quick brown fox"})", {1}},
      {R"({"type": "phrase", "field": "title", "value": "quick fox"})", {}},
      {R"({"type": "phrase", "field": "title", "value": "quick fox", "slop": 1})", {1}},
      {R"({"type": "phrase", "field": "title", "value": "quick cats", "slop": 0})", {2}},
      {R"({"type": "phrase", "field": "title", "value": "brown quick"})", {}},
      // range: gte before gt, lte before lt, the other one never read.
      {R"({"type": "range", "field": "count", "gte": 10})", {2, 3, 4, 5}},
      {R"({"type": "range", "field": "count", "gt": 10})", {3, 4, 5}},
      {R"({"type": "range", "field": "count", "gte": 10, "gt": "x"})", {2, 3, 4, 5}},
      {R"({"type": "range", "field": "count", "lte": 15, "lt": [1]})", {1, 2, 3}},
      {R"({"type": "range", "field": "count", "gt": 5, "lt": 20})", {2, 3}},
      {R"({"type": "range", "field": "count", "gte": 20, "lte": 10})", {}},
      {R"({"type": "range", "field": "count", "gte": 18446744073709551615})", {5}},
      {R"({"type": "range", "field": "delta", "gte": -3, "lte": 3})", {1, 2}},
      {R"({"type": "range", "field": "delta", "lt": 0})", {1, 4}},
      {R"({"type": "range", "field": "delta", "gte": 9223372036854775807})", {3}},
      {R"({"type": "range", "field": "ratio", "gt": 2.5})", {1}},
      {R"({"type": "range", "field": "ratio", "gte": 2, "lte": 5})", {1, 2}},
      {R"({"type": "range", "field": "ratio", "lt": -1.5e0, "gt": -1e300})", {}},
      {R"({"type": "range", "field": "ratio", "lte": -1.5e0})", {3}},
      // fuzzy: the whole value lowercased as one term; a swap costs two edits;
      // `prefix` matches the terms that begin with a near match.
      {R"({"type": "fuzzy", "field": "title", "value": "ELEFANT", "distance": 1})", {}},
      {R"({"type": "fuzzy", "field": "title", "value": "ELEFANT", "distance": 2})", {3}},
      {R"({"type": "fuzzy", "field": "title", "value": "qiuck"})", {}},
      {R"({"type": "fuzzy", "field": "title", "value": "qiuck", "distance": 2})", {1, 2}},
      {R"({"type": "fuzzy", "field": "title", "value": "eleph", "distance": 0})", {}},
      {R"({"type": "fuzzy", "field": "title", "value": "elepj", "prefix": true})", {3}},
      {R"({"type": "fuzzy", "field": "tag", "value": "QUICK BROWM"})", {8}},
      // regex and prefix: never lowercased; the prefix escaped.
      {R"({"type": "regex", "field": "tag", "value": "Quick.*"})", {1}},
      {R"({"type": "regex", "field": "tag", "value": "quick.*"})", {8}},
      {R"({"type": "regex", "field": "title", "value": "(qu|ele).*"})", {1, 2, 3}},
      {R"({"type": "prefix", "field": "tag", "value": "Quick"})", {1}},
      {R"({"type": "prefix", "field": "tag", "value": "C++"})", {5}},
      {R"({"type": "prefix", "field": "tag", "value": "c++"})", {}},
      {R"({"type": "prefix", "field": "tag", "value": "a.b"})", {7}},
      {R"({"type": "prefix", "field": "tag", "value": ""})", every_doc()},
      // One pattern over two fields.
      {R"({"type": "boolean", "should": [{"type": "prefix", "field": "title", "value": "qu"},
                                         {"type": "prefix", "field": "tag", "value": "qu"}]})",
       {1, 2, 8}},
      // boolean: must, should, must_not.
      {R"({"type": "boolean", "must": [{"type": "term", "field": "count", "value": 5}],
           "should": [{"type": "match", "field": "title", "value": "cats"}]})",
       {1}},
      {R"({"type": "boolean", "should": [{"type": "term", "field": "count", "value": 5},
                                         {"type": "term", "field": "count", "value": 10}]})",
       {1, 2}},
      {R"({"type": "boolean", "must": [{"type": "match", "field": "title", "value": "quick"}],
           "must_not": [{"type": "term", "field": "flag", "value": false}]})",
       {1}},
      {R"({"type": "boolean", "must_not": [{"type": "term", "field": "count", "value": 5}]})", {}},
      {R"({"type": "boolean"})", {}},
      {R"({"type": "boost", "boost": 0.5,
           "query": {"type": "match", "field": "title", "value": "brown"}})",
       {1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    // Both sides are compared as text, so a definition that fails shows its error message here and
    // not merely an unequal set.
    EXPECT_EQ(found(definition(c.definition)), shown(c.expected));
  }
}

// Translated, but refused by the engine when it runs (the search methods'
// internal errors): a phrase on a field without positions, a range without
// bounds, a fuzzy distance over 2.
TEST_F(QueryTranslationTest, LeavesWhatTheEngineRefusesToTheSearch) {
  struct Case {
    std::string definition;
    std::string answer;
  };
  // The three cases pin the engine's messages word for word, behind the "Index error: " that the
  // conversion to the service's error puts in front.
  const Case cases[] = {
      {R"({"type": "phrase", "field": "tag", "value": "quick brown"})",
       "error: Index error: Schema error: 'Applied phrase query on field "
       "\"tag\", which does not have positions indexed'"},
      {R"({"type": "range", "field": "count"})",
       "error: Index error: An invalid argument was passed: 'At least one bound must be set'"},
      {R"({"type": "fuzzy", "field": "title", "value": "x", "distance": 3})",
       "error: Index error: An invalid argument was passed: 'Levenshtein distance of 3 is not "
       "allowed. Choose a value less than 3'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    // Proves that translation accepts the definition, so the error compared on the next line can
    // only have come from the search.
    ASSERT_THAT(definition(c.definition).to_kestrix_query(schema()), IsOk());
    EXPECT_EQ(found(definition(c.definition)), c.answer);
  }
}

// Takes the characters one at a time, so a character dropped from the escaping is named by the
// trace.
TEST_F(QueryTranslationTest, EveryEscapedCharacterOfAPrefixMatchesItself) {
  for (char c : ESCAPED) {
    SCOPED_TRACE(std::string(1, c));
    // Built directly and not from JSON, where a backslash would itself need escaping before it
    // reached the prefix.
    QueryDefinition def = QueryDefinition::Prefix{"tag", std::string(1, c)};
    // An unescaped character would either fail to compile or match something else: "." would
    // become the pattern "..*" and find every document with a tag that is not empty.
    EXPECT_EQ(found(def), "{6}");
  }
  // The escaping alone, without the ".*" that the prefix query adds: one backslash goes before
  // each special character, so "C++" grows from three characters to five.
  EXPECT_EQ(escape_regex("a.b"), "a\\.b");
  EXPECT_EQ(escape_regex("C++"), "C\\+\\+");
  // Letters beyond ASCII, the slash, the space, the underscore and digits are not special and pass
  // through unchanged.
  EXPECT_EQ(escape_regex("é/ x_1"), "é/ x_1");
}

// Checks the translated query itself, where the search tests see only its answers. Differences
// that do not alter the ids, such as a record option, a boost or a doubled clause, show up only
// here.
TEST_F(QueryTranslationTest, BuildsTheQueriesOfEachKind) {
  struct Case {
    std::string definition;
    std::string shape;
  };
  // Words of a match carry frequencies while an exact term is Basic. "ab  Ab" keeps both words,
  // giving two equal should clauses. A blank match becomes AllQuery and drops its boost, and a
  // phrase of one word drops its slop. Boolean clauses come out as must, should, must_not whatever
  // their order in the JSON. The minimum is 1 with should clauses alone, and 0 when a must clause
  // stands beside them or there are no clauses.
  const Case cases[] = {
      {R"({"type": "match", "field": "title", "value": "Quick"})",
       R"(TermQuery(Term(field=1, type=Str, "quick"))/WithFreqs)"},
      {R"({"type": "match", "field": "title", "value": "ab  Ab", "boost": 2})",
       R"(Boost(Bool(min=1, Should TermQuery(Term(field=1, type=Str, "ab"))/WithFreqs, )"
       R"(Should TermQuery(Term(field=1, type=Str, "ab"))/WithFreqs), 2))"},
      {R"({"type": "match", "field": "title", "value": " ", "boost": 2})", "AllQuery"},
      {R"({"type": "term", "field": "title", "value": "Ab c"})",
       R"(TermQuery(Term(field=1, type=Str, "Ab c"))/Basic)"},
      {R"({"type": "term", "field": "ratio", "value": 5})",
       R"(TermQuery(Term(field=5, type=F64, 5.0))/Basic)"},
      {R"({"type": "phrase", "field": "title", "value": "One", "slop": 3})",
       R"(TermQuery(Term(field=1, type=Str, "one"))/WithFreqs)"},
      {R"({"type": "fuzzy", "field": "title", "value": "Two Words", "distance": 3})",
       R"(FuzzyTermQuery { term: Term(field=1, type=Str, "two words"), distance: 3, )"
       R"(transposition_cost_one: false, prefix: false })"},
      {R"({"type": "fuzzy", "field": "title", "value": "x", "prefix": true})",
       R"(FuzzyTermQuery { term: Term(field=1, type=Str, "x"), distance: 1, )"
       R"(transposition_cost_one: false, prefix: true })"},
      {R"({"type": "boolean", "must_not": [{"type": "all"}], "should": [{"type": "all"}],
           "must": [{"type": "all"}, {"type": "boolean"}]})",
       "Bool(min=0, Must AllQuery, Must Bool(min=0), Should AllQuery, MustNot AllQuery)"},
      {R"({"type": "boolean", "should": [{"type": "all"}]})", "Bool(min=1, Should AllQuery)"},
      {R"({"type": "phrase", "field": "title", "value": "A\tb  C", "slop": 2})",
       R"(PhraseQuery { field: Field(1), phrase_terms: [(0, Term(field=1, type=Str, "a")), )"
       R"((1, Term(field=1, type=Str, "b")), (2, Term(field=1, type=Str, "c"))], slop: 2 })"},
      {R"({"type": "phrase", "field": "title", "value": "a b"})",
       R"(PhraseQuery { field: Field(1), phrase_terms: [(0, Term(field=1, type=Str, "a")), )"
       R"((1, Term(field=1, type=Str, "b"))], slop: 0 })"},
      {R"({"type": "range", "field": "delta", "gt": -1, "lte": 7, "lt": "x"})",
       "RangeQuery { bounds: BoundsRange { lower_bound: Excluded(Term(field=4, type=I64, -1)), "
       "upper_bound: Included(Term(field=4, type=I64, 7)) } }"},
      {R"({"type": "range", "field": "ratio", "gte": 2})",
       "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=5, type=F64, 2.0)), "
       "upper_bound: Unbounded } }"},
      {R"({"type": "range", "field": "count", "lt": 3})",
       "RangeQuery { bounds: BoundsRange { lower_bound: Unbounded, "
       "upper_bound: Excluded(Term(field=3, type=U64, 3)) } }"},
      {R"({"type": "boost", "boost": -1, "query": {"type": "boost", "boost": 3,
           "query": {"type": "all"}}})",
       "Boost(Boost(AllQuery, 3), -1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    auto query = definition(c.definition).to_kestrix_query(schema());
    // Has to be fatal, since the next line dereferences the query.
    ASSERT_THAT(query, IsOk());
    EXPECT_EQ(shape(*query.value()), c.shape);
  }
}

// The leaves of one definition that search one pattern (a regex, or a
// prefix escaped with ".*") share its compiled automaton, each over its own
// field.
TEST_F(QueryTranslationTest, APatternSearchedInSeveralFieldsIsCompiledOnce) {
  // In the JSON text the doubled backslash stands for one, so the regex clause reads a\.b.* and
  // equals what the prefix "a.b" becomes once escaped and extended. The third leaf sits in a
  // nested boolean, to show that sharing spans the whole definition and not just one clause list.
  auto query = definition(R"({"type": "boolean", "should": [
      {"type": "prefix", "field": "title", "value": "a.b"},
      {"type": "regex", "field": "tag", "value": "a\\.b.*"},
      {"type": "boolean", "must": [{"type": "prefix", "field": "tag", "value": "a.b"}]},
      {"type": "prefix", "field": "tag", "value": "a.c"}]})")
                   .to_kestrix_query(schema());
  ASSERT_THAT(query, IsOk());
  const std::vector<const kestrix::query::RegexQuery*> regexes =
      leaves_of<kestrix::query::RegexQuery>(*query.value());
  // Fatal, because the checks below index the leaves by position: title prefix, tag regex, nested
  // tag prefix, then the one that differs.
  ASSERT_EQ(regexes.size(), 4u);
  EXPECT_EQ(regexes[0]->regex()->pattern(), "a\\.b.*");
  // Compares the pointers and not the pattern texts: two automata compiled separately from equal
  // patterns would fail here.
  EXPECT_EQ(regexes[1]->regex(), regexes[0]->regex());
  EXPECT_EQ(regexes[2]->regex(), regexes[0]->regex());
  // "a.c" gives a different pattern and must get an automaton of its own.
  EXPECT_NE(regexes[3]->regex(), regexes[0]->regex());
  // Sharing covers the automaton only. Were the field shared as well, the tag clauses would search
  // titles.
  EXPECT_EQ(regexes[0]->field(), kestrix::schema::Field(1));
  EXPECT_EQ(regexes[1]->field(), kestrix::schema::Field(2));
  EXPECT_EQ(regexes[2]->field(), kestrix::schema::Field(2));
}

// The fuzzy leaves of one definition with the same lower-cased text,
// distance and prefix flag share one DFA, each over its own field; their
// answers and refusals are those of separate queries.
TEST_F(QueryTranslationTest, AFuzzyTextSearchedInSeveralFieldsSharesItsDfa) {
  // Leaf 0 is the reference. Leaf 1 differs from it in field and case, leaf 2 is nested, leaf 3
  // has another distance and leaf 4 sets the prefix flag; the last two each need a DFA of their
  // own.
  auto query = definition(R"({"type": "boolean", "should": [
      {"type": "fuzzy", "field": "title", "value": "qiuck", "distance": 2},
      {"type": "fuzzy", "field": "tag", "value": "QIUCK", "distance": 2},
      {"type": "boolean", "must": [{"type": "fuzzy", "field": "tag", "value": "qiuck",
                                    "distance": 2}]},
      {"type": "fuzzy", "field": "title", "value": "qiuck", "distance": 1},
      {"type": "fuzzy", "field": "title", "value": "qiuck", "distance": 2, "prefix": true}]})")
                   .to_kestrix_query(schema());
  ASSERT_THAT(query, IsOk());
  const std::vector<const kestrix::query::FuzzyTermQuery*> fuzzy =
      leaves_of<kestrix::query::FuzzyTermQuery>(*query.value());
  ASSERT_EQ(fuzzy.size(), 5u);
  EXPECT_TRUE(fuzzy[1]->shares_dfa_with(*fuzzy[0]));
  EXPECT_TRUE(fuzzy[2]->shares_dfa_with(*fuzzy[0]));
  EXPECT_FALSE(fuzzy[3]->shares_dfa_with(*fuzzy[0]));
  EXPECT_FALSE(fuzzy[4]->shares_dfa_with(*fuzzy[0]));
  EXPECT_EQ(fuzzy[0]->term().field(), kestrix::schema::Field(1));
  EXPECT_EQ(fuzzy[1]->term().field(), kestrix::schema::Field(2));
  // Leaves 1 and 2 were written in different case, yet their debug forms agree, as both hold the
  // lower-cased text on the same field.
  EXPECT_EQ(fuzzy[1]->debug(), fuzzy[2]->debug());
  // The union of what each field's query finds alone.
  for (const char* text : {"qiuck", "QUICK BROWM", "elefant"}) {
    SCOPED_TRACE(text);
    // Builds the same fuzzy query for either field, so the separate and the combined searches
    // differ only in how the leaves are put together.
    const auto leaf = [&](const char* field) {
      QueryDefinition::Fuzzy definition{field, text};
      definition.distance = 2;
      return QueryDefinition(std::move(definition));
    };
    AppResult<Ids> title = hits(leaf("title"));
    AppResult<Ids> tag = hits(leaf("tag"));
    ASSERT_THAT(title, IsOk());
    ASSERT_THAT(tag, IsOk());
    // The separate answers are joined here and compared with the boolean of both leaves. The texts
    // reach different fields: "qiuck" finds titles 1 and 2, "QUICK BROWM" the tag of document 8,
    // and "elefant" the title of document 3. A DFA tied to the wrong field would lose one of them.
    Ids both = title.value();
    both.insert(tag.value().begin(), tag.value().end());
    QueryDefinition::Boolean boolean;
    boolean.should.push_back(leaf("title"));
    boolean.should.push_back(leaf("tag"));
    EXPECT_EQ(found(QueryDefinition(std::move(boolean))), shown(both));
  }
  const auto answer = [&](const std::string& text) { return found(definition(text)); };
  // Sharing must not swallow the refusal of a distance over 2 or change its wording: two leaves
  // that share give the same text as a single one.
  EXPECT_EQ(answer(R"({"type": "boolean", "should": [
      {"type": "fuzzy", "field": "title", "value": "x", "distance": 3},
      {"type": "fuzzy", "field": "tag", "value": "x", "distance": 3}]})"),
            "error: Index error: An invalid argument was passed: 'Levenshtein distance of 3 is "
            "not allowed. Choose a value less than 3'");
}

// These definitions are well formed as JSON but are refused during translation, so no search runs.
// The code and the whole message are both compared, because a caller may depend on either.
TEST_F(QueryTranslationTest, RefusesWithTheErrorOfTheFirstFault) {
  struct Case {
    std::string definition;
    int32_t code;
    std::string message;
  };
  // An unknown field is reported before the value is looked at: a phrase on "x" with an empty text
  // answers "Field not found". Names are matched exactly, so "Title" and "title " are unknown.
  // Number types are strict in one direction: 5.0 is no unsigned integer, while the ratio field
  // takes the integer 5. 9223372036854775808 is one more than a signed field can hold. A range on
  // a text or boolean field is refused for its type, even without bounds.
  const Case cases[] = {
      {R"({"type": "match", "field": "Title", "value": "x"})", -32007, "Field not found: Title"},
      {R"({"type": "term", "field": "title ", "value": 5})", -32007, "Field not found: title "},
      {R"({"type": "regex", "field": "", "value": "x"})", -32007, "Field not found: "},
      {R"({"type": "term", "field": "count", "value": "5"})", -32005,
       "Invalid query: Expected unsigned integer value"},
      {R"({"type": "term", "field": "count", "value": -5})", -32005,
       "Invalid query: Expected unsigned integer value"},
      {R"({"type": "term", "field": "count", "value": 5.0})", -32005,
       "Invalid query: Expected unsigned integer value"},
      {R"({"type": "term", "field": "delta", "value": 9223372036854775808})", -32005,
       "Invalid query: Expected integer value"},
      {R"({"type": "term", "field": "delta", "value": 1e3})", -32005,
       "Invalid query: Expected integer value"},
      {R"({"type": "term", "field": "ratio", "value": "1.5"})", -32005,
       "Invalid query: Expected floating point value"},
      {R"({"type": "term", "field": "flag", "value": 1})", -32005,
       "Invalid query: Expected boolean value"},
      {R"({"type": "term", "field": "title", "value": null})", -32005,
       "Invalid query: Expected string value"},
      {R"({"type": "term", "field": "tag", "value": ["x"]})", -32005,
       "Invalid query: Expected string value"},
      {R"({"type": "term", "field": "when", "value": "2020-01-01T00:00:00Z"})", -32005,
       "Invalid query: Unsupported field type for term query: when"},
      {R"({"type": "term", "field": "blob", "value": "x"})", -32005,
       "Invalid query: Unsupported field type for term query: blob"},
      {R"({"type": "term", "field": "attrs", "value": "x"})", -32005,
       "Invalid query: Unsupported field type for term query: attrs"},
      {R"({"type": "term", "field": "addr", "value": "::1"})", -32005,
       "Invalid query: Unsupported field type for term query: addr"},
      {R"({"type": "phrase", "field": "title", "value": " \u3000 "})", -32005,
       "Invalid query: Phrase query requires at least one term"},
      {R"({"type": "range", "field": "count", "gte": -1})", -32005,
       "Invalid query: Expected unsigned integer value"},
      {R"({"type": "range", "field": "count", "gt": 1.5})", -32005,
       "Invalid query: Expected unsigned integer value"},
      {R"({"type": "range", "field": "count", "gte": 1, "lt": "2"})", -32005,
       "Invalid query: Expected unsigned integer value"},
      {R"({"type": "range", "field": "delta", "lte": 9223372036854775808})", -32005,
       "Invalid query: Expected integer value"},
      {R"({"type": "range", "field": "ratio", "gte": "1"})", -32005,
       "Invalid query: Expected floating point value"},
      {R"({"type": "range", "field": "title", "gte": "x"})", -32005,
       "Invalid query: Range query not supported for field: title"},
      {R"({"type": "range", "field": "flag"})", -32005,
       "Invalid query: Range query not supported for field: flag"},
      {R"({"type": "range", "field": "when", "gte": 1})", -32005,
       "Invalid query: Range query not supported for field: when"},
      {R"({"type": "regex", "field": "title", "value": "(ab"})", -32603,
       "Index error: An invalid argument was passed: 'RegexQueryError: regex parse error at "
       "character 1: unclosed group'"},
      // The first failure in clause order wins: must, should, must_not.
      {R"({"type": "boolean",
           "must_not": [{"type": "term", "field": "nope", "value": 1}],
           "should": [{"type": "all"}, {"type": "match", "field": "gone", "value": "x"}],
           "must": [{"type": "boolean", "should": [{"type": "all"}]}]})",
       -32007, "Field not found: gone"},
      {R"({"type": "boolean",
           "must": [{"type": "term", "field": "count", "value": -1}],
           "should": [{"type": "match", "field": "gone", "value": "x"}]})",
       -32005, "Invalid query: Expected unsigned integer value"},
      {R"({"type": "boost", "boost": 2, "query": {"type": "boolean", "must":
           [{"type": "boost", "boost": 2, "query": {"type": "phrase", "field": "x", "value": ""}}]}})",
       -32007, "Field not found: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    auto query = definition(c.definition).to_kestrix_query(schema());
    // Fatal, so that error() is not called on a result that holds a query.
    ASSERT_TRUE(query.is_err());
    EXPECT_EQ(query.error().code(), c.code);
    EXPECT_EQ(query.error().to_string(), c.message);
  }
}

// A JSON field's terms hold a path ended by the byte 0x00 before the leaf's
// type and value: a NUL in a searched text would reach into the leaves.
TEST_F(QueryTranslationTest, RefusesANulInTextsSearchedInAJsonField) {
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "color". It counts 5 letters, the NUL and 4 more letters, 10 bytes in all.
  const std::string forged = std::string("color\0sred", 10);
  // Covers the text kinds match, phrase, fuzzy and prefix, with the NUL in the middle of the text
  // and as its only byte. The fuzzy case has distance 0, so the refusal does not depend on edits
  // being allowed.
  const QueryDefinition refused[] = {
      QueryDefinition::Match{"attrs", forged, std::nullopt},
      QueryDefinition::Phrase{"attrs", forged, std::nullopt},
      QueryDefinition::Fuzzy{"attrs", forged, 0, false},
      QueryDefinition::Prefix{"attrs", std::string("color\0s", 7)},
      QueryDefinition::Match{"attrs", std::string("\0", 1), std::nullopt},
  };
  for (const QueryDefinition& def : refused) {
    SCOPED_TRACE(def.tag());
    EXPECT_THAT(def.to_kestrix_query(schema()),
                IsErrWithText("Invalid query: A NUL byte is not allowed in a query on the JSON "
                              "field: attrs"));
  }
  // Without a NUL a text finds nothing in a JSON field; elsewhere a NUL is
  // just a byte of the term.
  EXPECT_EQ(found(QueryDefinition::Match{"attrs", "red", std::nullopt}), "{}");
  // The same text on a plain string field is translated and searched. It finds nothing because no
  // tag holds those bytes, and it gives no error.
  EXPECT_EQ(found(QueryDefinition::Match{"tag", forged, std::nullopt}), "{}");
  // The NUL counts as part of the prefix. Were the text cut off there, the prefix "a" would find
  // "axb" and "a.b", documents 6 and 7.
  EXPECT_EQ(found(QueryDefinition::Prefix{"tag", std::string("a\0", 2)}), "{}");
}

// A chain of boost definitions (or booleans of one must clause each) as deep
// as a request can carry: translated, searched and released on a thread
// with the default stack. One level more is refused before anything runs.
TEST_F(QueryTranslationTest, DeepDefinitionsRunOrAreRefused) {
  // Wraps a match for "quick" in the given number of levels, working from the inside out in a
  // loop, so that building the chain takes no stack however deep it is.
  auto chain = [](size_t depth, bool boolean) {
    QueryDefinition def = QueryDefinition::Match{"title", "quick", std::nullopt};
    for (size_t i = 0; i < depth; ++i) {
      if (boolean) {
        QueryDefinition::Boolean b;
        // The chain so far is moved into the new level and then the level into def. A copy at each
        // step would make the cost grow with the square of the depth.
        b.must.push_back(std::move(def));
        def = std::move(b);
      } else {
        // A boost of 1 keeps the levels neutral, and the definition inside is owned by the one
        // around it.
        def = QueryDefinition::Boost{std::make_unique<QueryDefinition>(std::move(def)), 1.0f};
      }
    }
    return def;
  };
  // Both nestings are tried, as a boolean keeps its inner definitions in a list and a boost behind
  // a pointer, and each is walked and released in its own way.
  for (bool boolean : {false, true}) {
    SCOPED_TRACE(boolean ? "boolean" : "boost");
    // The match at the bottom is not counted as a level: 1024 wrappers around it are accepted and
    // 1025 are refused.
    const QueryDefinition deepest = chain(MAX_QUERY_DEPTH, boolean);
    std::string answer;
    // The join comes before the answer is read, which also keeps the captured references valid
    // while the thread runs. The translated query is created and destroyed inside found(), so its
    // release is tested on that thread's stack too.
    kx::spawn_named("deep-query", [&] { answer = found(deepest); }).join();
    // The wrappers change nothing in the answer, which is that of the bare match.
    EXPECT_EQ(answer, "{1, 2}");

    const std::string too_deep =
        "Invalid query: Query definitions may not be nested more than 1024 levels deep";
    EXPECT_THAT(chain(MAX_QUERY_DEPTH + 1, boolean).to_kestrix_query(schema()),
                IsErrWithText(too_deep));
    // Far beyond the limit, the check has to give the same refusal without exhausting the stack,
    // and so does the destruction of this temporary definition at the end of the statement.
    EXPECT_THAT(chain(200'000, boolean).to_kestrix_query(schema()), IsErrWithText(too_deep));
  }
}

// Needs no index, so it runs without the fixture. The match and phrase cases above rely on these
// rules for how texts become words.
TEST(TextRulesTest, SplitsAtWhiteSpaceAndLowercasesWholeTexts) {
  using Words = std::vector<std::string_view>;
  // An empty or blank text gives no words, not a single empty one. This is the case in which a
  // match finds every document and a phrase is refused.
  EXPECT_EQ(split_words(""), Words{});
  EXPECT_EQ(split_words(" \t\n\r\v\f"), Words{});
  EXPECT_EQ(split_words("a  b"), (Words{"a", "b"}));
  // Only white space separates: the comma and the full stop remain in "a,b.", which is why a match
  // for "brown," finds no title.
  EXPECT_EQ(split_words(" a,b. c "), (Words{"a,b.", "c"}));
  // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F,
  // U+3000 separate; U+200B (zero width space) and U+180E are not White_Space.
  EXPECT_EQ(split_words("a\u0085b\u00a0c\u1680d\u2000e\u200af\u2028g\u2029h\u202fi\u205fj\u3000k"),
            (Words{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}));
  // Neither character separates, so the whole text is one word. The escape takes exactly four hex
  // digits, so the b after 200b is a letter of the text.
  EXPECT_EQ(split_words("a\u200bb\u180ec"), (Words{"a\u200bb\u180ec"}));
  // Bytes that are not UTF-8 belong to their word.
  EXPECT_EQ(split_words("a\xff b\xe2\x80"), (Words{"a\xff", "b\xe2\x80"}));

  EXPECT_EQ(to_lowercase("ABC def-G"), "abc def-g");
  EXPECT_EQ(to_lowercase("ΟΔΟΣ"), "οδος");          // final sigma
  // Sigma takes its final form only at the end of a word: the first one, before a letter, becomes
  // σ, and the last becomes ς although a full stop follows it.
  EXPECT_EQ(to_lowercase("ΣΑ ΟΔΟΣ."), "σα οδος.");  // by its context
  // The result is longer than the input, two bytes becoming three, so offsets into the original
  // text do not carry over to the lowercased one.
  EXPECT_EQ(to_lowercase("İ"), "i\u0307");          // one character becomes two
  EXPECT_EQ(to_lowercase("ÀÉÎ Straße"), "àéî straße");
  // A byte that is not UTF-8 is replaced here, unlike in split_words, which leaves it in its word.
  // A text with such bytes therefore changes when it is lowercased.
  EXPECT_EQ(to_lowercase("a\xff"), "a\uFFFD");
}

}  // namespace
}  // namespace query_translation_test
}  // namespace velk_indexer
