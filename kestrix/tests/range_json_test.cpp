// Range queries at paths of fast JSON fields: numeric bounds of each type
// against path columns of each numerical type (the conversion that lets
// exactly the values satisfying a bound pass), checked against exact
// comparisons in extended precision; text and date leaves; dotted keys with
// dot expansion on and off; a path that no document has; the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/core/searcher.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/fast_field_range_weight.h"
#include "kestrix/query/range_query.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix_common/byte_order.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::query {
namespace range_json_test {
namespace {

using index::SegmentReader;
using index::testutil::TestIndex;
using kestrix_columnar::ColumnType;
using kestrix_common::BoundKind;
using kestrix_common::DateTime;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;
using schema::Field;
using schema::Term;
using schema::Type;
using schema::document::CompactDoc;
using schema::document::OwnedObject;
using schema::document::OwnedValue;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr int64_t I64_MIN = std::numeric_limits<int64_t>::min();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();
constexpr double INF = std::numeric_limits<double>::infinity();
// Doubles hold integers exactly up to 2^53, and TWO_53 + 1 is the first positive one they cannot
// hold. Pools and bounds use it so that a conversion that rounds through double gives a visibly
// wrong match.
constexpr uint64_t TWO_53 = uint64_t{1} << 53;

// j: fast, dots kept inside keys; k: fast, dots expanded.
constexpr Field J(0), K(1);

schema::Schema make_schema() {
  schema::SchemaBuilder builder;
  schema::JsonObjectOptions kept;
  kept.fast = schema::FastFieldTextOptions::enabled(true);
  // Copying the first options keeps the two fields alike except for dot expansion, so a difference
  // in results between j and k can come from nothing else.
  schema::JsonObjectOptions expanded = kept;
  expanded.expand_dots_enabled = true;
  // J and K are written as ids 0 and 1, so j must be added before k. Swapping the calls would run
  // the tests for kept dots against the field that expands them.
  EXPECT_THAT(builder.add_json_field("j", kept), IsOk());
  EXPECT_THAT(builder.add_json_field("k", expanded), IsOk());
  return std::move(builder).build();
}

// A number as a document or a bound holds it; long double holds every u64,
// i64 and f64 exactly, so comparisons across types are exact.
using Number = std::variant<uint64_t, int64_t, double>;

// This needs a long double with at least 64 bits of mantissa. Where the type is as narrow as
// double, 2^53 and 2^53 + 1 would compare equal and the expected results would be wrong.
long double exact(const Number& n) {
  return std::visit([](auto v) { return static_cast<long double>(v); }, n);
}

// The branch follows the alternative held by the variant, so the document keeps the numeric type
// of the pool: uint64_t 5 is stored as u64 and not as i64. The three branches cover the whole
// variant, so one of them returns.
OwnedValue owned(const Number& n) {
  return std::visit(
      [](auto v) {
        using V = decltype(v);
        if constexpr (std::is_same_v<V, uint64_t>) return OwnedValue::u64(v);
        if constexpr (std::is_same_v<V, int64_t>) return OwnedValue::i64(v);
        if constexpr (std::is_same_v<V, double>) return OwnedValue::f64(v);
      },
      n);
}

// A JSON term of the field at the path (segments joined by 0x01), before
// its leaf.
Term json_path_term(Field field, std::string_view path) {
  Term term = Term::with_type_and_field(Type::Json, field);
  term.append_bytes(kestrix_common::as_bytes(path));
  // The end byte separates the path from the leaf's type and value, which the callers append next.
  // It is copied to a local because the span needs an address to point at.
  const uint8_t end = schema::JSON_END_OF_PATH;
  term.append_bytes(std::span<const uint8_t>(&end, 1));
  return term;
}

Term number_term(Field field, std::string_view path, const Number& n) {
  Term term = json_path_term(field, path);
  // The type written into the term follows the variant's alternative, so uint64_t 1 and int64_t 1
  // give different terms although they are equal as numbers. The refusal of bounds of two types
  // depends on this.
  std::visit([&](auto v) { term.append_type_and_fast_value(v); }, n);
  return term;
}

Term text_term(Field field, std::string_view path, std::string_view text) {
  Term term = json_path_term(field, path);
  term.append_type_and_str(text);
  return term;
}

Term date_term(Field field, std::string_view path, int64_t seconds) {
  Term term = json_path_term(field, path);
  // The product must fit into an int64_t, which limits seconds to about 9.2e9 either way. The
  // largest date used here, 1'700'000'000, gives 1.7e18 and fits.
  term.append_type_and_fast_value(DateTime::from_timestamp_nanos(seconds * 1'000'000'000));
  return term;
}

template <class T, class Less>
bool passes(const T& v, const kestrix_common::Bound<T>& lower,
            const kestrix_common::Bound<T>& upper, Less less) {
  // An absent bound has a null value and is skipped. Both kinds are expressed through less alone:
  // an included end rejects v when v < a, an excluded one when a < v is false. With a lower end of
  // 5 and v = 5, included keeps the value and excluded drops it.
  if (const T* a = lower.value()) {
    if (lower.kind() == BoundKind::Included ? less(v, *a) : !less(*a, v)) return false;
  }
  if (const T* b = upper.value()) {
    if (upper.kind() == BoundKind::Included ? less(*b, v) : !less(v, *b)) return false;
  }
  return true;
}

template <class T>
std::vector<kestrix_common::Bound<T>> bound_options(const std::vector<T>& values) {
  // The result has one unbounded entry and two for each value, so 7 values give 15 options.
  // Callers pair the list with itself, 225 pairs here, which also produces empty ranges and ranges
  // whose lower end lies above the upper.
  std::vector<kestrix_common::Bound<T>> options = {kestrix_common::Bound<T>::unbounded()};
  for (const T& v : values) {
    options.push_back(kestrix_common::Bound<T>::included(v));
    options.push_back(kestrix_common::Bound<T>::excluded(v));
  }
  return options;
}

std::vector<DocId> collect(const Weight& weight, const SegmentReader& reader) {
  auto scorer = weight.scorer(reader, 1.0f);
  EXPECT_THAT(scorer, IsOk());
  std::vector<DocId> docs;
  if (scorer.is_err()) return docs;
  // A new scorer already stands on its first match, so doc() is read before the first advance().
  // The ids are kept in the order they come, so comparing them with an ascending list also catches
  // wrong order and a document reported twice.
  for (DocId doc = (*scorer)->doc(); doc != END_OF_DOCS; doc = (*scorer)->advance()) {
    docs.push_back(doc);
  }
  return docs;
}

// What one document holds at each path of j (and at "a.b" of k).
struct DocValues {
  // A vector stays empty when the document lacks that path. A document matches a range as soon as
  // one of its values lies inside, so it can match through one value and miss with the other.
  std::vector<Number> u, i, f;
  std::vector<std::string> s;
  std::vector<int64_t> t;
};

// The values of the three numeric paths: "u" needs u64 (values past
// 2^63 - 1), "i" i64 (negative values), "f" f64.
const std::vector<Number> U_POOL = {uint64_t{0},           uint64_t{1}, uint64_t{2},
                                    uint64_t{5},           TWO_53 + 1,  uint64_t{I64_MAX} + 1,
                                    uint64_t{I64_MAX} + 2, U64_MAX};
// The negative values force a signed column. I64_MAX meets equal and larger bounds of type u64: a
// lower end of I64_MAX + 1 must pass nothing here, and the same value as an upper end must pass
// the whole pool.
const std::vector<Number> I_POOL = {I64_MIN,     int64_t{-10},        int64_t{-2},
                                    int64_t{-1}, int64_t{0},          int64_t{1},
                                    int64_t{3},  int64_t{TWO_53 + 1}, I64_MAX};
// 2^53 and 2^53 + 2 are neighbouring doubles, so the integer bound 2^53 + 1 falls between them. As
// a lower end, included or excluded, it must drop the first and keep the second. The values ±1e19
// lie outside the i64 range.
const std::vector<Number> F_POOL = {-INF,
                                    -1e19,
                                    -2.5,
                                    -1.5,
                                    -1.0,
                                    0.0,
                                    0.5,
                                    1.5,
                                    2.0,
                                    static_cast<double>(TWO_53),
                                    static_cast<double>(TWO_53 + 2),
                                    1e19,
                                    INF};
const std::vector<std::string> S_POOL = {"a", "apple", "b", "banana", "zz"};
const std::vector<int64_t> T_POOL = {-86'400, 0, 1, 1'700'000'000};

// Each drawn value goes both into a document and into values_, and the tests compute the expected
// matches from values_ alone. values_[ord][doc] belongs to document doc of readers_[ord], which
// holds because documents and segments are added in the order they are recorded.
class RangeJsonTest : public testing::Test {
 protected:
  void SetUp() override {
    auto index = TestIndex::create(dir_.path(), make_schema());
    ASSERT_THAT(index, IsOk());
    index_.emplace(std::move(*index));
    std::mt19937_64 rng(kx::testkit::test_seed(3301));
    // Zero, one or two values of each path, two as an array.
    const auto pick = [&](const auto& pool, auto& out, OwnedObject& object, const char* key,
                          auto make) {
      // Zero draws leave the key out of the object altogether, so some documents have no value in
      // the column. Two draws may pick the same value, and the document must still be reported
      // once.
      const size_t n = rng() % 3;
      if (n == 0) return;
      std::vector<OwnedValue> values;
      for (size_t k = 0; k < n; ++k) {
        const auto& v = pool[rng() % pool.size()];
        out.push_back(v);
        values.push_back(make(v));
      }
      object.emplace_back(key, n == 1 ? values[0] : OwnedValue::array(std::move(values)));
    };
    // With 300 documents, each holding one value per path on average, it is practically certain
    // that u gets a value above I64_MAX and i a negative one. The column types expected of the
    // first segment depend on that.
    for (const uint32_t size : {300u, 40u}) {
      std::vector<CompactDoc> docs;
      std::vector<DocValues> values(size);
      for (DocValues& doc_values : values) {
        OwnedObject object;
        pick(U_POOL, doc_values.u, object, "u", owned);
        pick(I_POOL, doc_values.i, object, "i", owned);
        pick(F_POOL, doc_values.f, object, "f", owned);
        pick(S_POOL, doc_values.s, object, "s",
             [](const std::string& v) { return OwnedValue::str(v); });
        pick(T_POOL, doc_values.t, object, "t", [](int64_t v) {
          return OwnedValue::date(DateTime::from_timestamp_nanos(v * 1'000'000'000));
        });
        CompactDoc doc = CompactDoc::with_capacity();
        ASSERT_THAT(doc.add_value(J, OwnedValue::object(std::move(object))), IsOk());
        docs.push_back(std::move(doc));
      }
      ASSERT_THAT(index_->add_segment(docs), IsOk());
      values_.push_back(std::move(values));
    }
    for (size_t ord = 0; ord < values_.size(); ++ord) {
      auto reader = index_->open_reader(ord);
      ASSERT_THAT(reader, IsOk());
      readers_.push_back(std::move(*reader));
    }
  }

  // The function returns a value, so it cannot use ASSERT macros, which return nothing. It records
  // the failure and hands back null, and callers stop on that before they use the weight. It also
  // checks that the query chose the column scan.
  std::unique_ptr<Weight> weight_of(const RangeQuery& query) const {
    auto weight = query.weight(ScoringContext::disabled(index_->schema()));
    EXPECT_THAT(weight, IsOk());
    EXPECT_TRUE(weight.is_ok() && is<FastFieldRangeWeight>(**weight));
    return weight.is_ok() ? std::move(*weight) : nullptr;
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the index and
  // the readers opened on it.
  kx::testkit::TempDir dir_;
  std::optional<TestIndex> index_;
  std::vector<std::vector<DocValues>> values_;
  std::vector<SegmentReader> readers_;
};

TEST_F(RangeJsonTest, NumericBoundsOfEachTypeAgainstColumnsOfEachType) {
  struct Path {
    const char* path;
    std::vector<Number> DocValues::*values;
    ColumnType column_type;
  };
  const Path paths[] = {{"u", &DocValues::u, ColumnType::U64},
                        {"i", &DocValues::i, ColumnType::I64},
                        {"f", &DocValues::f, ColumnType::F64}};
  // The bound values of each query type: the extremes, values past the
  // other types' ends, fractions, and integers without an exact float.
  const std::vector<std::vector<Number>> bounds_by_type = {
      {uint64_t{0}, uint64_t{1}, uint64_t{5}, TWO_53 + 1, uint64_t{I64_MAX}, uint64_t{I64_MAX} + 1,
       U64_MAX},
      {I64_MIN, int64_t{-10}, int64_t{-2}, int64_t{-1}, int64_t{0}, int64_t{2}, int64_t{TWO_53 + 1},
       I64_MAX},
      {-INF, -1e19, -1.5, -1.0, -0.5, 0.0, 1.5, 2.0, 9.3e18, 1.8446744073709552e19, INF}};
  // The variant's own operator< compares the alternative's index first, which would put uint64_t 5
  // below int64_t -10. Comparing the exact numbers gives the order that the query must follow.
  const auto less = [](const Number& a, const Number& b) { return exact(a) < exact(b); };
  for (const Path& path : paths) {
    SCOPED_TRACE(path.path);
    // The test is about conversions between different types, so it first makes sure that the
    // columns really have the three types. If u were stored as i64, for instance, its u64 cases
    // would no longer test what they claim.
    auto column = readers_[0].fast_fields().u64_lenient_for_type(
        std::nullopt, fastfield::FieldPath{J, path.path});
    ASSERT_THAT(column, IsOk());
    ASSERT_TRUE(column->has_value());
    ASSERT_EQ((*column)->second, path.column_type);
    for (const std::vector<Number>& bound_values : bounds_by_type) {
      const auto options = bound_options(bound_values);
      for (const auto& lower : options) {
        for (const auto& upper : options) {
          // A query without a bound is refused, as it names no field, so this pair cannot be
          // compared with the filter.
          if (lower.is_unbounded() && upper.is_unbounded()) continue;
          const auto to_term = [&](const Number& n) { return number_term(J, path.path, n); };
          const RangeQuery query(kestrix_common::map_bound(lower, to_term),
                                 kestrix_common::map_bound(upper, to_term));
          SCOPED_TRACE(query.debug());
          const std::unique_ptr<Weight> weight = weight_of(query);
          ASSERT_NE(weight, nullptr);
          for (size_t ord = 0; ord < readers_.size(); ++ord) {
            std::vector<DocId> want;
            for (DocId doc = 0; doc < readers_[ord].max_doc(); ++doc) {
              const std::vector<Number>& values = values_[ord][doc].*path.values;
              // On path i an excluded lower end of 1.5 must pass 3 and drop 1, and an included one
              // must do the same, as no integer equals 1.5. On path u the upper end
              // 1.8446744073709552e19 is 2^64, one above U64_MAX, so even when excluded it must
              // pass the whole pool.
              if (std::any_of(values.begin(), values.end(),
                              [&](const Number& v) { return passes(v, lower, upper, less); })) {
                want.push_back(doc);
              }
            }
            EXPECT_EQ(collect(*weight, readers_[ord]), want) << "segment " << ord;
          }
          // The loops run over 3000 queries, so the test stops at the first failing pair, whose
          // trace names the path and the query.
          if (HasFailure()) return;
        }
      }
    }
  }
}

TEST_F(RangeJsonTest, TextAndDateLeaves) {
  // Besides values from the pool, the bounds hold the empty string below them, "ap" and "c"
  // between them and "zzz" above them, so a bound need not occur in the data to cut it correctly.
  const auto text_options =
      bound_options<std::string>({"", "a", "ap", "apple", "b", "c", "zz", "zzz"});
  for (const auto& lower : text_options) {
    for (const auto& upper : text_options) {
      if (lower.is_unbounded() && upper.is_unbounded()) continue;
      const auto to_term = [](const std::string& v) { return text_term(J, "s", v); };
      const RangeQuery query(kestrix_common::map_bound(lower, to_term),
                             kestrix_common::map_bound(upper, to_term));
      SCOPED_TRACE(query.debug());
      const std::unique_ptr<Weight> weight = weight_of(query);
      ASSERT_NE(weight, nullptr);
      for (size_t ord = 0; ord < readers_.size(); ++ord) {
        std::vector<DocId> want;
        for (DocId doc = 0; doc < readers_[ord].max_doc(); ++doc) {
          const auto& values = values_[ord][doc].s;
          if (std::any_of(values.begin(), values.end(), [&](const std::string& v) {
                return passes(v, lower, upper, std::less<>());
              })) {
            want.push_back(doc);
          }
        }
        EXPECT_EQ(collect(*weight, readers_[ord]), want) << "segment " << ord;
      }
      if (HasFailure()) return;
    }
  }
  // The bound -86'401 lies one second below the smallest stored date, and 2 falls in the gap
  // between 1 and 1'700'000'000. The filter compares seconds while the terms hold nanoseconds;
  // scaling by a positive factor keeps the order.
  const auto date_options = bound_options<int64_t>({-86'401, -86'400, 0, 1, 2, 1'700'000'000});
  for (const auto& lower : date_options) {
    for (const auto& upper : date_options) {
      if (lower.is_unbounded() && upper.is_unbounded()) continue;
      const auto to_term = [](const int64_t& v) { return date_term(J, "t", v); };
      const RangeQuery query(kestrix_common::map_bound(lower, to_term),
                             kestrix_common::map_bound(upper, to_term));
      SCOPED_TRACE(query.debug());
      const std::unique_ptr<Weight> weight = weight_of(query);
      ASSERT_NE(weight, nullptr);
      for (size_t ord = 0; ord < readers_.size(); ++ord) {
        std::vector<DocId> want;
        for (DocId doc = 0; doc < readers_[ord].max_doc(); ++doc) {
          const auto& values = values_[ord][doc].t;
          if (std::any_of(values.begin(), values.end(),
                          [&](int64_t v) { return passes(v, lower, upper, std::less<>()); })) {
            want.push_back(doc);
          }
        }
        EXPECT_EQ(collect(*weight, readers_[ord]), want) << "segment " << ord;
      }
      if (HasFailure()) return;
    }
  }
}

// A key holding a dot is one path segment where dots are kept and two where
// they are expanded; each is found by the path its terms carry. A path no
// document has matches nothing.
TEST(RangeJsonPathTest, DottedKeysAreFoundWithExpansionOnAndOff) {
  kx::testkit::TempDir dir;
  auto index = TestIndex::create(dir.path(), make_schema());
  ASSERT_THAT(index, IsOk());
  std::vector<CompactDoc> docs;
  // Document ids follow the order of these calls, and the expected lists below use those ids. A
  // call inserted in the middle would shift them.
  const auto add = [&](Field field, OwnedObject object) {
    CompactDoc doc = CompactDoc::with_capacity();
    ASSERT_THAT(doc.add_value(field, OwnedValue::object(std::move(object))), IsOk());
    docs.push_back(std::move(doc));
  };
  add(J, {{"a.b", OwnedValue::i64(7)}});                              // 0
  add(J, {{"a", OwnedValue::object({{"b", OwnedValue::i64(8)}})}});   // 1
  add(K, {{"a.b", OwnedValue::i64(9)}});                              // 2
  add(K, {{"a", OwnedValue::object({{"b", OwnedValue::i64(10)}})}});  // 3
  add(J, {{"x.y", OwnedValue::str("dotted text")}});                  // 4
  ASSERT_THAT(index->add_segment(docs), IsOk());
  auto reader = index->open_reader(0);
  ASSERT_THAT(reader, IsOk());
  struct Case {
    Field field;
    std::string path;
    std::vector<DocId> want;
  };
  // The path literals are split after \x01 because a hex escape takes in the hex digits that
  // follow, and b is one: "\x01b" would be the single byte 0x1b. With expansion, the dotted key
  // and the nested object end at the same path, so documents 2 and 3 match together and the path
  // with a plain dot finds nothing.
  const Case cases[] = {
      {J, "a.b", {0}},
      {J,
       "a\x01"
       "b",
       {1}},
      {K,
       "a\x01"
       "b",
       {2, 3}},
      {K, "a.b", {}},
      {J, "c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The stored integers 7 to 10 all lie above the lower end 0, so the result depends on the path
    // alone.
    const RangeQuery query(TermBound::included(number_term(c.field, c.path, int64_t{0})),
                           TermBound::unbounded());
    auto weight = query.weight(ScoringContext::disabled(index->schema()));
    ASSERT_THAT(weight, IsOk());
    EXPECT_EQ(collect(**weight, *reader), c.want);
  }
  // "dotted text" sorts after its own prefix "dotted" and before "dotted z", since t comes before
  // z, so document 4 lies strictly inside the range.
  const RangeQuery text(TermBound::included(text_term(J, "x.y", "dotted")),
                        TermBound::included(text_term(J, "x.y", "dotted z")));
  auto weight = text.weight(ScoringContext::disabled(index->schema()));
  ASSERT_THAT(weight, IsOk());
  EXPECT_EQ(collect(**weight, *reader), std::vector<DocId>{4});
}

TEST_F(RangeJsonTest, RefusesLeavesWithoutAColumnScan) {
  Term boolean = json_path_term(J, "u");
  boolean.append_type_and_fast_value(true);
  // This term stops after the path bytes, with neither the end byte nor a leaf, so there is no
  // value for the scan to take as a bound.
  Term no_leaf = Term::with_type_and_field(Type::Json, J);
  no_leaf.append_bytes(kestrix_common::as_bytes(std::string_view("u")));
  struct Case {
    const char* name;
    TermBound lower;
    TermBound upper;
    std::string text;
  };
  const Case cases[] = {
      {"bool leaf", TermBound::included(boolean), TermBound::unbounded(),
       "unsupported value bytes type in json term value_bytes Json"},
      {"no leaf", TermBound::unbounded(), TermBound::excluded(no_leaf),
       "RangeQuery bound " + no_leaf.debug() + " holds no JSON value"},
      {"leaves of two types", TermBound::included(number_term(J, "u", uint64_t{1})),
       TermBound::included(number_term(J, "u", 2.0)),
       "RangeQuery bounds must be terms of one field and one value type, got " +
           number_term(J, "u", uint64_t{1}).debug() + " and " + number_term(J, "u", 2.0).debug()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the weight must succeed even for these bounds. The refusal comes when a scorer is
    // requested, so a caller has to handle errors at that step too.
    const std::unique_ptr<Weight> weight = weight_of(RangeQuery(c.lower, c.upper));
    ASSERT_NE(weight, nullptr);
    EXPECT_THAT(weight->scorer(readers_[0], 1.0f),
                IsErrWithText("An invalid argument was passed: '" + c.text + "'"));
  }
}

}  // namespace
}  // namespace range_json_test
}  // namespace kestrix::query
