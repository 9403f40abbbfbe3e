// Range queries over real segments: for every field type, a table of bounds
// (each end included, excluded or absent, empty and inverted ranges, the
// extremes of the type) run on the fast-field weight and on the
// inverted-index weight over the same multivalued fields, both checked
// against a brute-force filter of the documents' values; counts through a
// searcher with deletions; the choice of weight, the refusals, explain and
// the debug form.
#include "kestrix/query/range_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/core/searcher.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/fast_field_range_weight.h"
#include "kestrix/query/range_weight.h"
#include "kestrix/reader/index_reader.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace range_query_test {
namespace {

using index::SegmentReader;
using index::testutil::TestIndex;
using kestrix_common::BoundKind;
using kestrix_common::DateTime;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using schema::Field;
using schema::Ipv6Bytes;
using schema::Term;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr double INF = std::numeric_limits<double>::infinity();

// Every test field both indexed and fast, so that both weights run over the
// same values.
constexpr Field U(0), I(1), F(2), D(3), IP(4), S(5), U_PLAIN(6), B(7), B_FAST(8), FACET(9),
    BYTES(10), JSON_PLAIN(11), U_STORED(12);

// The Field constants above repeat the order of these calls, starting at 0. A field inserted in
// the middle would shift the later ones and also break the expected messages that print a number,
// such as field=8 for b_fast.
schema::Schema make_schema() {
  schema::SchemaBuilder builder;
  const schema::NumericOptions both{.indexed = true, .fast = true};
  EXPECT_THAT(builder.add_u64_field("u", both), IsOk());
  EXPECT_THAT(builder.add_i64_field("i", both), IsOk());
  EXPECT_THAT(builder.add_f64_field("f", both), IsOk());
  EXPECT_THAT(builder.add_date_field("d", {.indexed = true, .fast = true}), IsOk());
  EXPECT_THAT(builder.add_ip_addr_field("ip", {.fast = true, .indexed = true}), IsOk());
  schema::TextOptions text;
  // The brute-force filter compares whole strings, so the indexed terms must be whole, unchanged
  // values as well. A tokenizer that split or lowercased "Zebra" would make the dictionary walk
  // disagree with the columns.
  text.indexing = schema::TextFieldIndexing().set_tokenizer("raw");
  text.fast = schema::FastFieldTextOptions::enabled(true);
  EXPECT_THAT(builder.add_text_field("s", text), IsOk());
  // This field is indexed but not fast, so a range on it must go through the dictionary. u_stored
  // below is neither, so a range on it has nothing to search.
  EXPECT_THAT(builder.add_u64_field("u_plain", {.indexed = true}), IsOk());
  EXPECT_THAT(builder.add_bool_field("b", {.indexed = true}), IsOk());
  EXPECT_THAT(builder.add_bool_field("b_fast", both), IsOk());
  EXPECT_THAT(builder.add_facet_field("facet", {}), IsOk());
  EXPECT_THAT(builder.add_bytes_field("bytes", {.indexed = true, .fast = true}), IsOk());
  schema::JsonObjectOptions json;
  json.indexing = schema::TextFieldIndexing().set_tokenizer("raw");
  EXPECT_THAT(builder.add_json_field("json_plain", json), IsOk());
  EXPECT_THAT(builder.add_u64_field("u_stored", {.stored = true}), IsOk());
  return std::move(builder).build();
}

Ipv6Bytes ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// The two arguments fill the first and last 16-bit groups, high byte first, so ipv6(0x2001, 1) is
// 2001::1. The braces matter: they zero the twelve bytes in between, which are not written here.
Ipv6Bytes ipv6(uint16_t first, uint16_t last) {
  Ipv6Bytes addr{};
  addr[0] = static_cast<uint8_t>(first >> 8);
  addr[1] = static_cast<uint8_t>(first);
  addr[14] = static_cast<uint8_t>(last >> 8);
  addr[15] = static_cast<uint8_t>(last);
  return addr;
}
// With 0 and 0xff this gives the smallest and the largest address, the extremes of the type.
Ipv6Bytes ip_all(uint8_t byte) {
  Ipv6Bytes addr;
  addr.fill(byte);
  return addr;
}

DateTime date_of(int64_t seconds) {
  // The product has to fit into an int64_t. The date pool ends at 9'000'000'000 seconds either
  // way, which gives 9e18 nanoseconds, just inside the limit of about 9.22e18; ten billion seconds
  // would overflow.
  return DateTime::from_timestamp_nanos(seconds * 1'000'000'000);
}

// The values of the typed fields of one document, each field holding zero to
// three of them.
struct DocValues {
  std::vector<uint64_t> u;
  std::vector<int64_t> i;
  std::vector<double> f;
  std::vector<int64_t> d;  // whole seconds
  std::vector<Ipv6Bytes> ip;
  std::vector<std::string> s;
  // Unlike the typed fields, this one has exactly one value in each document, also in the segment
  // without typed values.
  uint64_t plain = 0;  // u_plain, indexed only
};

// One field type: where its values live, what documents draw from, the
// values bounds take (extremes, and values between and beside the pool's),
// and how a value becomes a term and a document value.
template <class T>
struct TypeCase {
  const char* name;
  Field field;
  // The member pointer lets the same test code read the vector that belongs to T from a DocValues.
  // Two cases may share a T, as i64 and date do, so the type alone could not pick the vector.
  std::vector<T> DocValues::*values;
  std::vector<T> pool;
  std::vector<T> bound_values;
  // Plain function pointers suffice because the lambdas passed here capture nothing. The field is
  // therefore an argument.
  Term (*term)(Field, const T&);
  OwnedValue (*owned)(const T&);
};

auto type_cases() {
  // The cases differ in T, so they come as a tuple, and callers visit them with std::apply instead
  // of a loop. Dates are kept as whole seconds and become DateTime only in the two lambdas, so the
  // filter can compare plain integers. Among the strings, "Zebra" sorts below "a" and the value
  // starting with 0xc3 above "z", which checks that the order is by byte.
  return std::make_tuple(
      TypeCase<uint64_t>{
          "u64",
          U,
          &DocValues::u,
          {0, 1, 5, 6, 100, uint64_t{I64_MAX}, uint64_t{I64_MAX} + 1, U64_MAX - 1, U64_MAX},
          {0, 1, 5, 6, 7, 99, uint64_t{I64_MAX} + 1, U64_MAX - 1, U64_MAX},
          [](Field f, const uint64_t& v) { return Term::from_field_u64(f, v); },
          [](const uint64_t& v) { return OwnedValue::u64(v); }},
      TypeCase<int64_t>{"i64",
                        I,
                        &DocValues::i,
                        {I64_MIN, I64_MIN + 1, -100, -10, -1, 0, 1, 10, 100, I64_MAX},
                        {I64_MIN, -11, -10, -1, 0, 5, 10, I64_MAX - 1, I64_MAX},
                        [](Field f, const int64_t& v) { return Term::from_field_i64(f, v); },
                        [](const int64_t& v) { return OwnedValue::i64(v); }},
      TypeCase<double>{"f64",
                       F,
                       &DocValues::f,
                       {-INF, -1e300, -1.5, -1.0, 0.0, 0.5, 1.0, 2.5, 1e300, INF},
                       {-INF, -2.0, -1.5, -1.25, 0.0, 0.75, 1.0, 2.5, 3.0, INF},
                       [](Field f, const double& v) { return Term::from_field_f64(f, v); },
                       [](const double& v) { return OwnedValue::f64(v); }},
      TypeCase<int64_t>{
          "date",
          D,
          &DocValues::d,
          {-9'000'000'000, -86'400, -1, 0, 1, 1'700'000'000, 1'700'000'001, 9'000'000'000},
          {-9'000'000'000, -86'401, -1, 0, 2, 1'700'000'000, 9'000'000'000},
          [](Field f, const int64_t& v) { return Term::from_field_date(f, date_of(v)); },
          [](const int64_t& v) { return OwnedValue::date(date_of(v)); }},
      TypeCase<Ipv6Bytes>{
          "ip",
          IP,
          &DocValues::ip,
          {ip_all(0), ipv6(0, 1), ipv4(10, 0, 0, 1), ipv4(10, 0, 0, 2), ipv4(192, 168, 1, 1),
           ipv6(0x2001, 1), ip_all(0xff)},
          {ip_all(0), ipv6(0, 1), ipv4(10, 0, 0, 1), ipv4(10, 0, 0, 3), ipv6(0x2001, 0),
           ip_all(0xff)},
          [](Field f, const Ipv6Bytes& v) { return Term::from_field_ip_addr(f, v); },
          [](const Ipv6Bytes& v) { return OwnedValue::ip_addr(v); }},
      TypeCase<std::string>{
          "str",
          S,
          &DocValues::s,
          {"a", "apple", "apricot", "b", "banana", "Zebra", "\xc3\xbcnicode"},
          {"", "a", "ap", "apple", "b", "banana0", "z", "\xc3\xbf"},
          [](Field f, const std::string& v) { return Term::from_field_text(f, v); },
          [](const std::string& v) { return OwnedValue::str(v); }});
}

template <class T>
bool passes(const T& v, const kestrix_common::Bound<T>& lower,
            const kestrix_common::Bound<T>& upper) {
  // An absent bound has a null value and sets no limit. Only operator< is needed, and for strings
  // and addresses it compares bytes from the left, as unsigned numbers. With the range above 5 and
  // below 6, both excluded, 5 fails here because 5 < 5 is false, and 6 fails the test below in the
  // same way.
  if (const T* a = lower.value()) {
    if (lower.kind() == BoundKind::Included ? v < *a : !(*a < v)) return false;
  }
  if (const T* b = upper.value()) {
    if (upper.kind() == BoundKind::Included ? *b < v : !(v < *b)) return false;
  }
  return true;
}

template <class T>
std::vector<kestrix_common::Bound<T>> bound_options(const std::vector<T>& values) {
  // The list holds one unbounded entry and two per value, so the nine u64 bounds give 19 options
  // and 360 pairs that have at least one bound. The pairs are not ordered, which is how inverted
  // ranges such as from 6 to 5 come in.
  std::vector<kestrix_common::Bound<T>> options = {kestrix_common::Bound<T>::unbounded()};
  for (const T& v : values) {
    options.push_back(kestrix_common::Bound<T>::included(v));
    options.push_back(kestrix_common::Bound<T>::excluded(v));
  }
  return options;
}

// The inverted weight gets the field separately and takes its bounds as dictionary keys, so just
// the value bytes of the term are kept. They are copied into a vector so that the bound owns them.
KeyBound key_bound(const TermBound& bound) {
  return kestrix_common::map_bound(bound, [](const Term& term) {
    const auto key = term.serialized_value_bytes();
    return std::vector<uint8_t>(key.begin(), key.end());
  });
}

// Every document a weight's scorer yields on the segment, deleted ones
// included; each scored with the boost.
std::vector<DocId> collect(const Weight& weight, const SegmentReader& reader, Score boost = 1.0f) {
  // A fresh scorer already stands on its first match, so the loop reads doc() before it advances.
  // If no scorer can be made, the failure is recorded and the empty list returned.
  auto scorer = weight.scorer(reader, boost);
  EXPECT_THAT(scorer, IsOk());
  std::vector<DocId> docs;
  if (scorer.is_err()) return docs;
  for (DocId doc = (*scorer)->doc(); doc != END_OF_DOCS; doc = (*scorer)->advance()) {
    docs.push_back(doc);
    // A range match has no score of its own, so each hit must score exactly the boost given to the
    // scorer.
    EXPECT_EQ((*scorer)->score(), boost);
  }
  return docs;
}

// Segments of 700 (several scan windows), 130 and 1 documents with random
// values, a segment where no document has a typed value (no columns), and
// deletions in the first segment.
class RangeCorpus {
 public:
  // The positions matter: build() deletes from segment 0 and leaves the typed fields of segment 3,
  // the one with 20 documents, empty.
  static constexpr uint32_t SIZES[] = {700, 130, 1, 20};

  // The method returns void so that the ASSERT macros can leave it. Segments are added first, then
  // documents are deleted, and the readers are opened last. values_ is filled in the order in
  // which documents are added, so a segment's position and a document id find the drawn values
  // again.
  void build(const std::filesystem::path& folder, uint64_t seed) {
    auto index = TestIndex::create(folder, make_schema());
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(*index));
    // One generator feeds all the draws, so the same seed gives the same corpus. An added or
    // reordered draw changes everything that follows it.
    std::mt19937_64 rng(seed);
    const auto cases = type_cases();
    for (uint32_t ord = 0; ord < std::size(SIZES); ++ord) {
      const bool without_values = ord == 3;
      std::vector<CompactDoc> docs;
      std::vector<DocValues> values(SIZES[ord]);
      for (DocValues& doc_values : values) {
        CompactDoc doc = CompactDoc::with_capacity();
        // The fold over the comma operator calls the inner lambda once per type case, in tuple
        // order, and each call is compiled for its own T.
        std::apply(
            [&](const auto&... c) {
              (
                  [&](const auto& type_case) {
                    // This return leaves just the lambda for one type. The code after the fold
                    // still runs, so documents of the segment without typed values do get u_plain
                    // and u_stored.
                    if (without_values) return;
                    // Between zero and three values are drawn, possibly the same one more than
                    // once. Such a document must still appear once in the results.
                    const size_t n = rng() % 4;
                    for (size_t k = 0; k < n; ++k) {
                      const auto& v = type_case.pool[rng() % type_case.pool.size()];
                      (doc_values.*type_case.values).push_back(v);
                      ASSERT_THAT(doc.add_value(type_case.field, type_case.owned(v)), IsOk());
                    }
                  }(c),
                  ...);
            },
            cases);
        doc_values.plain = rng() % 4;
        ASSERT_THAT(doc.add_value(U_PLAIN, OwnedValue::u64(doc_values.plain)), IsOk());
        // u_stored repeats the value of u_plain, so a range on it that finds nothing cannot be
        // explained by missing data.
        ASSERT_THAT(doc.add_value(U_STORED, OwnedValue::u64(doc_values.plain)), IsOk());
        docs.push_back(std::move(doc));
      }
      ASSERT_THAT(index_->add_segment(docs), IsOk());
      values_.push_back(std::move(values));
    }
    std::vector<DocId> deleted;
    // Every third document goes, 0, 3, 6 up to 699, which makes 234 of the 700. Documents that
    // stay and documents that are deleted thus alternate within the scan.
    for (DocId doc = 0; doc < SIZES[0]; doc += 3) deleted.push_back(doc);
    ASSERT_THAT(index_->delete_docs(0, deleted), IsOk());
    deleted_ = std::set<DocId>(deleted.begin(), deleted.end());
    for (size_t ord = 0; ord < std::size(SIZES); ++ord) {
      auto reader = index_->open_reader(ord);
      ASSERT_THAT(reader, IsOk());
      readers_.push_back(std::move(*reader));
    }
  }

  const TestIndex& index() const { return *index_; }
  const std::vector<SegmentReader>& readers() const { return readers_; }
  const DocValues& values(size_t ord, DocId doc) const { return values_[ord][doc]; }
  // Deletions are made in segment 0 alone, so the same id in another segment counts as alive.
  bool is_deleted(size_t ord, DocId doc) const { return ord == 0 && deleted_.contains(doc); }

 private:
  std::optional<TestIndex> index_;
  std::vector<std::vector<DocValues>> values_;  // by segment, by document
  std::set<DocId> deleted_;                     // of segment 0
  std::vector<SegmentReader> readers_;
};

class RangeQueryTest : public testing::Test {
 protected:
  void SetUp() override { corpus_.build(dir_.path(), kx::testkit::test_seed(3300)); }

  // A function that returns a value cannot use ASSERT, so a failure to open the reader is recorded
  // with EXPECT.
  core::Searcher searcher() const {
    auto reader = corpus_.index().index().reader();
    EXPECT_THAT(reader, IsOk());
    return reader->current_searcher();
  }

  // The directory is declared before the corpus and is therefore destroyed after it, once the
  // index and the readers opened there are gone.
  kx::testkit::TempDir dir_;
  RangeCorpus corpus_;
};

// Both weights against the brute-force filter, segment by segment, and the
// count of alive matches through a searcher, for every pair of bounds over
// each type's bound values.
TEST_F(RangeQueryTest, BothWeightsMatchTheBruteForceFilterForEveryBoundPair) {
  const core::Searcher searcher = this->searcher();
  const schema::Schema& schema = corpus_.index().schema();
  // The nested lambda is compiled once per type case. A failed ASSERT or the early return inside
  // it ends the current type, and the fold then goes on to the next.
  std::apply(
      [&](const auto&... c) {
        (
            [&](const auto& type_case) {
              using T = std::decay_t<decltype(type_case.pool[0])>;
              SCOPED_TRACE(type_case.name);
              const auto options = bound_options(type_case.bound_values);
              for (const auto& lower : options) {
                for (const auto& upper : options) {
                  // RangeQuery refuses a pair without a bound, which has a test of its own below.
                  if (lower.is_unbounded() && upper.is_unbounded()) continue;
                  const auto to_term = [&](const T& v) {
                    return type_case.term(type_case.field, v);
                  };
                  const RangeQuery query(kestrix_common::map_bound(lower, to_term),
                                         kestrix_common::map_bound(upper, to_term));
                  SCOPED_TRACE(query.debug());
                  auto weight = query.weight(ScoringContext::disabled(schema));
                  ASSERT_THAT(weight, IsOk());
                  // The field is fast, so the query must have chosen the column scan. Without this
                  // check the test could compare the dictionary walk with itself.
                  ASSERT_TRUE(is<FastFieldRangeWeight>(**weight));
                  // The query would not choose this weight for a fast field, so it is built
                  // directly from the same bounds. That way both ways of searching answer the same
                  // question over the same values.
                  const InvertedIndexRangeWeight inverted(type_case.field,
                                                          key_bound(query.bounds().lower_bound),
                                                          key_bound(query.bounds().upper_bound));
                  uint64_t alive = 0;
                  for (size_t ord = 0; ord < corpus_.readers().size(); ++ord) {
                    const SegmentReader& reader = corpus_.readers()[ord];
                    std::vector<DocId> want;
                    for (DocId doc = 0; doc < reader.max_doc(); ++doc) {
                      const std::vector<T>& values = corpus_.values(ord, doc).*type_case.values;
                      const bool hit = std::any_of(values.begin(), values.end(), [&](const T& v) {
                        return passes(v, lower, upper);
                      });
                      if (!hit) continue;
                      want.push_back(doc);
                      // The scorers report deleted documents as well, whereas the search counts
                      // alive ones, so two expectations are needed. A match in document 3 of
                      // segment 0 goes into want but not into alive.
                      if (!corpus_.is_deleted(ord, doc)) ++alive;
                    }
                    EXPECT_EQ(collect(**weight, reader), want) << "fast, segment " << ord;
                    EXPECT_EQ(collect(inverted, reader), want) << "inverted, segment " << ord;
                  }
                  // The count runs over the four segments at once, so it is compared with the sum
                  // gathered in the loop above.
                  EXPECT_THAT(searcher.search(query, collector::Count()), IsOkAndEq(alive));
                  // One failing pair is enough to find the fault from the trace; going on would
                  // repeat it for hundreds of other pairs.
                  if (HasFailure()) return;
                }
              }
            }(c),
            ...);
      },
      type_cases());
}

// Small cases on a field without columns, the boost as the score; a field
// neither fast nor indexed matches nothing.
TEST_F(RangeQueryTest, NonFastFieldsWalkTheDictionary) {
  const schema::Schema& schema = corpus_.index().schema();
  struct Case {
    const char* name;
    TermBound lower;
    TermBound upper;
    std::set<uint64_t> values;  // those of u_plain that match, out of 0 to 3
  };
  const auto u = [](uint64_t v) { return Term::from_field_u64(U_PLAIN, v); };
  // The first case has adjacent integers as excluded ends and the last one an inverted range. Both
  // must give an empty result and not an error.
  const Case cases[] = {
      {"gt 5 lt 6", TermBound::excluded(u(5)), TermBound::excluded(u(6)), {}},
      {"ge 2", TermBound::included(u(2)), TermBound::unbounded(), {2, 3}},
      {"le 1", TermBound::unbounded(), TermBound::included(u(1)), {0, 1}},
      {"gt 0 lt 3", TermBound::excluded(u(0)), TermBound::excluded(u(3)), {1, 2}},
      {"ge 3 le 1", TermBound::included(u(3)), TermBound::included(u(1)), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RangeQuery query(c.lower, c.upper);
    auto weight = query.weight(ScoringContext::disabled(schema));
    ASSERT_THAT(weight, IsOk());
    ASSERT_TRUE(is<InvertedIndexRangeWeight>(**weight));
    for (size_t ord = 0; ord < corpus_.readers().size(); ++ord) {
      const SegmentReader& reader = corpus_.readers()[ord];
      std::vector<DocId> want;
      for (DocId doc = 0; doc < reader.max_doc(); ++doc) {
        // u_plain is present in each document, so the segment without typed values has matches
        // here too.
        if (c.values.contains(corpus_.values(ord, doc).plain)) want.push_back(doc);
      }
      EXPECT_EQ(collect(**weight, reader, 2.5f), want) << "segment " << ord;
    }
  }
  // The lower end 0 would accept any u64, and each document stores a value. An empty result
  // therefore shows that being stored does not make a field searchable by range.
  const RangeQuery stored_only(TermBound::included(Term::from_field_u64(U_STORED, 0)),
                               TermBound::unbounded());
  auto weight = stored_only.weight(ScoringContext::disabled(schema));
  ASSERT_THAT(weight, IsOk());
  for (const SegmentReader& reader : corpus_.readers()) {
    EXPECT_EQ(collect(**weight, reader), std::vector<DocId>());
  }
}

// Which weight each field gets: fast fields with a value type the column
// scan takes go to the columns, facets and bytes (fast or not) and fields
// without columns to the dictionary.
TEST_F(RangeQueryTest, ChoosesTheWeightByTheFieldEntry) {
  const schema::Schema& schema = corpus_.index().schema();
  struct Case {
    const char* name;
    Term term;
    bool fast;
  };
  // The fast bool field gets the column weight although a search on it is refused, as the next
  // test shows: choosing a weight does not yet mean that the weight can answer. Bytes go to the
  // dictionary even when the field is fast.
  const Case cases[] = {
      {"u64 fast", Term::from_field_u64(U, 1), true},
      {"u64 not fast", Term::from_field_u64(U_PLAIN, 1), false},
      {"bool not fast", Term::from_field_bool(B, true), false},
      {"bool fast", Term::from_field_bool(B_FAST, true), true},
      {"facet", Term::from_facet(FACET, schema::Facet::from_encoded_string("a")), false},
      {"bytes fast", Term::from_field_bytes(BYTES, std::vector<uint8_t>{1}), false},
      {"ip fast", Term::from_field_ip_addr(IP, ipv4(1, 2, 3, 4)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The term is tried at either end, because the choice has to work from whichever bound is
    // present.
    for (const bool lower : {true, false}) {
      const RangeQuery query =
          lower ? RangeQuery(TermBound::included(c.term), TermBound::unbounded())
                : RangeQuery(TermBound::unbounded(), TermBound::excluded(c.term));
      // Scoring makes no difference.
      auto weight = query.weight(ScoringContext::disabled(schema));
      ASSERT_THAT(weight, IsOk());
      // Both types are checked, so a third kind of weight would fail the test as well.
      EXPECT_EQ(is<FastFieldRangeWeight>(**weight), c.fast);
      EXPECT_EQ(is<InvertedIndexRangeWeight>(**weight), !c.fast);
    }
  }
}

TEST_F(RangeQueryTest, RefusesWhatNoColumnOrDictionaryCanAnswer) {
  const core::Searcher searcher = this->searcher();
  Term json_leaf = Term::with_type_and_field(schema::Type::Json, JSON_PLAIN);
  // The path is the single key k, closed by the end byte, and the i64 leaf follows. The term is
  // complete, so the refusal is due to the field not being fast.
  json_leaf.append_bytes(std::vector<uint8_t>{'k', schema::JSON_END_OF_PATH});
  json_leaf.append_type_and_fast_value(int64_t{5});
  Term ip_of_8_bytes = Term::with_type_and_field(schema::Type::IpAddr, IP);
  // set_u64 writes eight bytes under the address type, while an address has sixteen. The term's
  // type fits the field, so only its length is wrong.
  ip_of_8_bytes.set_u64(5);
  struct Case {
    const char* name;
    TermBound lower;
    TermBound upper;
    const char* text;
  };
  // Some cases fail on the bounds alone, such as two fields or two types, and others on comparing
  // the term with the schema, such as an i64 term on a u64 field. Field 40 is past the last one in
  // the schema, which is 12.
  const Case cases[] = {
      {"no bound", TermBound::unbounded(), TermBound::unbounded(),
       "At least one bound must be set"},
      {"json not fast", TermBound::included(json_leaf), TermBound::unbounded(),
       "RangeQuery on JSON is only supported for fast fields currently"},
      {"bool fast", TermBound::included(Term::from_field_bool(B_FAST, false)),
       TermBound::unbounded(),
       "Expected term with u64, i64, f64 or date, but got Term(field=8, type=Bool, false)"},
      {"ip of 8 bytes", TermBound::unbounded(), TermBound::included(ip_of_8_bytes),
       "Expected ip address"},
      {"term of another type", TermBound::included(Term::from_field_i64(U, 5)),
       TermBound::unbounded(),
       "Field is of type U64(NumericOptions { indexed: true, fieldnorms: false, fast: true, "
       "stored: "
       "false, coerce: false }), but got term of type I64"},
      {"bounds of two fields", TermBound::included(Term::from_field_u64(U, 5)),
       TermBound::included(Term::from_field_u64(U_PLAIN, 6)),
       "RangeQuery bounds must be terms of one field and one value type, got Term(field=0, "
       "type=U64, 5) and Term(field=6, type=U64, 6)"},
      {"bounds of two types", TermBound::included(Term::from_field_u64(U, 5)),
       TermBound::included(Term::from_field_i64(U, 6)),
       "RangeQuery bounds must be terms of one field and one value type, got Term(field=0, "
       "type=U64, 5) and Term(field=0, type=I64, 6)"},
      {"field outside the schema", TermBound::included(Term::from_field_u64(Field(40), 5)),
       TermBound::unbounded(), "RangeQuery on Field(40), which the schema lacks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RangeQuery query(c.lower, c.upper);
    const std::string text = std::string("An invalid argument was passed: '") + c.text + "'";
    // Searching with a collector and counting directly are separate calls, and both must pass the
    // same message on to the caller.
    EXPECT_THAT(searcher.search(query, collector::Count()), IsErrWithText(text));
    EXPECT_THAT(query.count(searcher), IsErrWithText(text));
  }
}

TEST_F(RangeQueryTest, ExplainsAMatchAsOneNode) {
  const core::Searcher searcher = this->searcher();
  // A document of segment 1 holding a value of u.
  DocId doc = 0;
  while (corpus_.values(1, doc).u.empty()) ++doc;
  const uint64_t u = corpus_.values(1, doc).u[0];
  const uint64_t plain = corpus_.values(1, doc).plain;
  struct Case {
    const char* name;
    RangeQuery query;
    const char* description;
  };
  // Both ends are included and equal to a value the document holds, so the range is a single point
  // and the document must match. The description tells which weight answered: "RangeQuery" for the
  // dictionary, "Const" for the columns.
  const Case cases[] = {
      {"inverted",
       RangeQuery(TermBound::included(Term::from_field_u64(U_PLAIN, plain)),
                  TermBound::included(Term::from_field_u64(U_PLAIN, plain))),
       "RangeQuery"},
      {"fast",
       RangeQuery(TermBound::included(Term::from_field_u64(U, u)),
                  TermBound::included(Term::from_field_u64(U, u))),
       "Const"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address names segment 1 first and the document within it second.
    auto explanation = c.query.explain(searcher, {1, doc});
    ASSERT_THAT(explanation, IsOk());
    EXPECT_EQ(*explanation, Explanation(c.description, 1.0f));
    // A target past the segment's documents is no match, whatever seek does.
    auto weight = c.query.weight(ScoringContext::disabled(corpus_.index().schema()));
    ASSERT_THAT(weight, IsOk());
    EXPECT_THAT((*weight)->explain(corpus_.readers()[1], END_OF_DOCS),
                IsErrWithText("An invalid argument was passed: 'Document #(2147483647) does not "
                              "match'"));
  }
  // No integer lies between 5 and 6, so neither weight can match. Explaining a document outside
  // the result is an error and not an explanation with score 0. Document 4 is not among the
  // deleted ones, which are multiples of 3.
  for (const Field field : {U, U_PLAIN}) {
    const RangeQuery nothing(TermBound::excluded(Term::from_field_u64(field, 5)),
                             TermBound::excluded(Term::from_field_u64(field, 6)));
    EXPECT_THAT(nothing.explain(searcher, {0, 4}),
                IsErrWithText("An invalid argument was passed: 'Document #(4) does not match'"));
  }
}

TEST(RangeQueryDebugTest, ShowsBothBounds) {
  // The debug form is built from the terms alone, without an index or a schema, so the field
  // appears as a number and not by its name.
  const RangeQuery query(TermBound::included(Term::from_field_u64(Field(2), 5)),
                         TermBound::unbounded());
  EXPECT_EQ(query.debug(),
            "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=2, type=U64, 5)), "
            "upper_bound: Unbounded } }");
  const RangeQuery text(TermBound::excluded(Term::from_field_text(Field(0), "a")),
                        TermBound::included(Term::from_field_text(Field(0), "b")));
  EXPECT_EQ(text.debug(),
            "RangeQuery { bounds: BoundsRange { lower_bound: Excluded(Term(field=0, type=Str, "
            "\"a\")), upper_bound: Included(Term(field=0, type=Str, \"b\")) } }");
  // The field comes from whichever bound is set. Without a bound there is none to report, and the
  // result is empty.
  EXPECT_EQ(text.field(), Field(0));
  EXPECT_EQ(RangeQuery(TermBound::unbounded(), TermBound::unbounded()).field(), std::nullopt);
}

}  // namespace
}  // namespace range_query_test
}  // namespace kestrix::query
