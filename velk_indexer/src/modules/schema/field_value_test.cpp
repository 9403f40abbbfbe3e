/*
 * Pins down how json_to_leaf treats each pairing of a field kind and a JSON value. Numbers go
 * through one table that is run against the U64, I64 and F64 kinds, with number_outcome folding a
 * leaf or an error into one comparable value. Text, booleans and dates are checked singly,
 * followed by a list of pairings that must be refused.
 */
#include "velk_indexer/schema/field_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>

namespace velk_indexer {
namespace {

using kestrix::schema::document::LeafType;
using Kind = kestrix::schema::FieldType::Kind;

// What json_to_leaf gave, as one comparable value: the number, or the error.
using Outcome = std::variant<uint64_t, int64_t, double, FieldValueError>;

// Comparing two variants also compares which alternative they hold, so a u64 leaf of 5 does not
// equal an expected int64_t of 5; the types of the expected values in the table matter.
Outcome number_outcome(Kind kind, const Json& value) {
  auto leaf = json_to_leaf(kind, value);
  if (leaf.is_err()) return leaf.error();
  switch (leaf->type()) {
    case LeafType::U64: return leaf->u64();
    case LeafType::I64: return leaf->i64();
    default: return leaf->f64();
  }
}

TEST(FieldValueTest, ConvertsNumbersByTheFieldType) {
  constexpr FieldValueError WRONG = FieldValueError::WrongType;
  constexpr FieldValueError RANGE = FieldValueError::OutOfRange;
  struct Case {
    Json value;
    Outcome u64;
    Outcome i64;
    Outcome f64;
  };
  const int64_t min = std::numeric_limits<int64_t>::min();
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The rows sit on the edges of both integer ranges: 9223372036854775807 fits both, one more fits
  // only u64, and -1 fits only i64. Whole floating point numbers such as 5.0 are still refused by
  // the integer kinds.
  const Case cases[] = {
      {Json::parse("0"), uint64_t{0}, int64_t{0}, 0.0},
      {Json::parse("5"), uint64_t{5}, int64_t{5}, 5.0},
      {Json(int64_t{7}), uint64_t{7}, int64_t{7}, 7.0},  // built in code: held signed
      {Json::parse("9223372036854775807"), uint64_t{9223372036854775807u},
       int64_t{9223372036854775807}, 9.223372036854775807e18},
      {Json::parse("9223372036854775808"), uint64_t{9223372036854775808u}, RANGE,
       9.223372036854775808e18},
      {Json::parse("18446744073709551615"), max, RANGE, 1.8446744073709551615e19},
      {Json::parse("-1"), RANGE, int64_t{-1}, -1.0},
      {Json::parse("-9223372036854775808"), RANGE, min, -9.223372036854775808e18},
      {Json::parse("5.0"), RANGE, RANGE, 5.0},
      {Json::parse("1e2"), RANGE, RANGE, 100.0},
      {Json::parse("-0.5"), RANGE, RANGE, -0.5},
      {Json::parse("\"5\""), WRONG, WRONG, WRONG},
      {Json::parse("true"), WRONG, WRONG, WRONG},
      {Json::parse("null"), WRONG, WRONG, WRONG},
      {Json::parse("[1]"), WRONG, WRONG, WRONG},
  };
  for (const Case& c : cases) {
    // Names the JSON value in a failure message, since the checks below share the same lines for
    // every row.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(number_outcome(Kind::U64, c.value), c.u64);
    EXPECT_EQ(number_outcome(Kind::I64, c.value), c.i64);
    EXPECT_EQ(number_outcome(Kind::F64, c.value), c.f64);
  }
}

TEST(FieldValueTest, TakesTextBooleansAndDatesAndNoOtherLeaves) {
  const Json text("Hello World");
  auto str = json_to_leaf(Kind::Str, text);
  ASSERT_TRUE(str.is_ok());
  EXPECT_EQ(str->str(), "Hello World");  // as given: neither split nor lowercased
  auto boolean = json_to_leaf(Kind::Bool, Json(true));
  ASSERT_TRUE(boolean.is_ok());
  EXPECT_TRUE(boolean->boolean());
  auto date = json_to_leaf(Kind::Date, Json("1970-01-01T00:00:01Z"));
  ASSERT_TRUE(date.is_ok());
  // One second after the epoch, counted in nanoseconds.
  EXPECT_EQ(date->date().into_timestamp_nanos(), 1'000'000'000);

  struct Case {
    Kind kind;
    Json value;
  };
  // No coercion takes place: 1 is not a boolean, and a number is not a date. The last four kinds
  // are refused even for values that look plausible for them.
  const Case refused[] = {
      {Kind::Str, Json(5)},        {Kind::Bool, Json(1)},
      {Kind::Bool, Json("true")},  {Kind::Date, Json("1970-01-01")},
      {Kind::Date, Json(0)},       {Kind::JsonObject, Json::parse(R"({"a":1})")},
      {Kind::Bytes, Json("AAAA")}, {Kind::IpAddr, Json("::1")},
      {Kind::Facet, Json("/a")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.value.dump());
    auto leaf = json_to_leaf(c.kind, c.value);
    // An assertion and not an expectation, because error() is only meaningful once the result is
    // known to hold one.
    ASSERT_TRUE(leaf.is_err());
    EXPECT_EQ(leaf.error(), FieldValueError::WrongType);
  }
}

}  // namespace
}  // namespace velk_indexer
