/*
 * Checks how an OwnedValue is made from JSON, copied, compared and viewed. The JSON tests pass
 * nlohmann values to from_json and compare the result with one made by the matching factory
 * function, so they lean on operator== as much as on the conversion. The remaining tests cover
 * trees 100,000 levels deep, the views that as_value returns, and the type tag a leaf reports
 * through such a view. The tests share no state, and table rows are named in failures through
 * SCOPED_TRACE.
 */
#include "kestrix/schema/document/owned_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace kestrix::schema::document {
namespace {

// The parser throws on malformed text, so this takes valid JSON only.
OwnedValue from_json_text(std::string_view text) {
  return OwnedValue::from_json(nlohmann::json::parse(text));
}

TEST(OwnedValueTest, JsonNumbersByRange) {
  struct Case {
    const char* json;
    OwnedValue expected;
  };
  // An integer becomes i64 whenever it fits and u64 only above INT64_MAX: 9223372036854775807 is
  // still i64, one more is u64. A decimal point decides for f64 even when the value is whole, as
  // with 1.0.
  const Case cases[] = {
      {"9223372036854775807", OwnedValue::i64(INT64_MAX)},
      {"9223372036854775808", OwnedValue::u64(9223372036854775808ull)},
      {"18446744073709551615", OwnedValue::u64(UINT64_MAX)},
      {"-1", OwnedValue::i64(-1)},
      {"-9223372036854775808", OwnedValue::i64(INT64_MIN)},
      {"0", OwnedValue::i64(0)},
      {"1.0", OwnedValue::f64(1.0)},
      {"-0.5", OwnedValue::f64(-0.5)},
      {"true", OwnedValue::boolean(true)},
      {"null", OwnedValue::null()},
      {"\"text\"", OwnedValue::str("text")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(from_json_text(c.json), c.expected);
  }
}

TEST(OwnedValueTest, JsonBuiltInProgramKeepsTheRule) {
  // A JSON value built in code holds positive numbers as signed integers.
  EXPECT_EQ(OwnedValue::from_json(nlohmann::json(int64_t{5})), OwnedValue::i64(5));
  // The unsigned source type does not matter: 5 fits a signed integer, so the result is i64, just
  // as if it had been parsed from text.
  EXPECT_EQ(OwnedValue::from_json(nlohmann::json(uint64_t{5})), OwnedValue::i64(5));
}

TEST(OwnedValueTest, DateStrings) {
  // 2024-03-01T10:00:00Z in nanoseconds since 1970; the rows below reach the same instant through
  // other spellings and offsets.
  constexpr int64_t MARCH_FIRST = 1709287200000000000;
  struct Case {
    const char* text;
    std::optional<int64_t> nanos;  // none: stays text
  };
  // An offset is subtracted to get UTC, so 12:00+02:00 and 07:30-02:30 are both 10:00Z. Fraction
  // digits past the ninth are cut, not rounded. Second 60 is taken only where the UTC time is
  // 23:59 on the last day of a month, and it becomes the last nanosecond before midnight, whatever
  // its fraction. So 01:59:60+02:00 on 2017-01-01 is accepted, being 23:59:60Z the day before,
  // while 23:59:60+01:00 is 22:59:60Z and stays text.
  const Case cases[] = {
      {"2024-03-01T10:00:00Z", MARCH_FIRST},
      {"2024-03-01 10:00:00z", MARCH_FIRST},
      {"2024-03-01t10:00:00Z", MARCH_FIRST},
      {"2024-03-01T12:00:00+02:00", MARCH_FIRST},
      {"2024-03-01T07:30:00-02:30", MARCH_FIRST},
      {"2024-03-01T10:00:00.5Z", MARCH_FIRST + 500'000'000},
      {"2024-03-01T10:00:00.123456789123Z", MARCH_FIRST + 123'456'789},
      {"2024-03-01T10:00:00.000000001Z", MARCH_FIRST + 1},
      {"2016-12-31T23:59:60Z", 1483228799999999999},
      {"2016-12-31T23:59:60.25Z", 1483228799999999999},
      {"2017-01-01T01:59:60+02:00", 1483228799999999999},
      {"2016-06-30T23:59:60Z", 1467331199999999999},
      {"2016-12-30T23:59:60Z", std::nullopt},
      {"2016-12-31T23:58:60Z", std::nullopt},
      {"2016-12-31T23:59:60+01:00", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800000000000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2000-02-29T00:00:00Z", 951782400000000000},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T10:60:00Z", std::nullopt},
      {"2024-03-01T10:00:61Z", std::nullopt},
      {"2024-03-01T10:00:00", std::nullopt},
      {"2024-03-01T10:00:00.Z", std::nullopt},
      {"2024-03-01T10:00:00.5", std::nullopt},
      {"2024-03-01T10:00:00Z ", std::nullopt},
      {" 2024-03-01T10:00:00Z", std::nullopt},
      {"2024-03-01T10:00:00+2:00", std::nullopt},
      {"2024-03-01T10:00:00+24:00", std::nullopt},
      {"2024-03-01T10:00:00+02:60", std::nullopt},
      {"2024-03-01T10:00:00+0200", std::nullopt},
      {"2024-03-01T10:00:00+02:00Z", std::nullopt},
      {"2024-3-01T10:00:00Z", std::nullopt},
      {"2024/03/01T10:00:00Z", std::nullopt},
      {"2024-03-01T10-00:00Z", std::nullopt},
      {"", std::nullopt},
      // Outside what 64-bit nanoseconds hold: stays text.
      {"1677-09-21T00:12:43.145224192Z", INT64_MIN},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"2262-04-11T23:47:16.854775807Z", INT64_MAX},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"9999-12-31T23:00:00-02:00", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Built directly as a JSON string, so the text needs no quoting and reaches from_json
    // unchanged.
    const OwnedValue v = OwnedValue::from_json(nlohmann::json(c.text));
    // Tests for presence, not for a nonzero number, because 0 is the valid result for
    // 1970-01-01T00:00:00Z.
    if (c.nanos.has_value()) {
      EXPECT_EQ(v, OwnedValue::date(DateTime::from_timestamp_nanos(*c.nanos)));
    } else {
      // A string that is no date is not an error: it must come back whole, including stray spaces.
      EXPECT_EQ(v, OwnedValue::str(c.text));
    }
  }
}

TEST(OwnedValueTest, JsonContainersKeepKeyOrderOfTheReader) {
  // The default nlohmann object sorts its keys, so "b" comes first in the text but "a" comes first
  // in the value.
  const OwnedValue v = from_json_text(R"({"b": 1, "a": [2, "x", null], "c": {}})");
  OwnedArray a;
  a.push_back(OwnedValue::i64(2));
  a.push_back(OwnedValue::str("x"));
  a.push_back(OwnedValue::null());
  OwnedObject expected;
  expected.emplace_back("a", OwnedValue::array(std::move(a)));
  expected.emplace_back("b", OwnedValue::i64(1));
  expected.emplace_back("c", OwnedValue::object({}));
  EXPECT_EQ(v, OwnedValue::object(std::move(expected)));
}

// A value nested `depth` arrays deep around the number 1.
OwnedValue nested_arrays(size_t depth) {
  // Wraps from the inside out: depth 0 gives plain 1, depth 2 gives [[1]]. The loop keeps the
  // builder itself free of recursion.
  OwnedValue v = OwnedValue::i64(1);
  for (size_t i = 0; i < depth; ++i) {
    OwnedArray a;
    // Moving hands over the tree built so far; copying it on each pass would make the work grow
    // with the square of the depth.
    a.push_back(std::move(v));
    v = OwnedValue::array(std::move(a));
  }
  return v;
}

TEST(OwnedValueTest, DeepTreesCopyCompareAndDieWithoutRecursion) {
  // Deep enough that one stack frame per level could exhaust the stack in a copy, a comparison or
  // a destructor.
  constexpr size_t DEPTH = 100'000;
  const OwnedValue deep = nested_arrays(DEPTH);
  OwnedValue copy = deep;
  EXPECT_TRUE(copy == deep);
  // Change the innermost leaf of the copy.
  OwnedValue* inner = &copy;
  while (inner->as_array() != nullptr) inner = &inner->as_array_mut()->front();
  *inner = OwnedValue::i64(2);
  // The trees now differ only in the innermost leaf, so the comparison has to go all the way down,
  // and the change to the copy must not have reached the original.
  EXPECT_FALSE(copy == deep);
  // The debug text of so deep a tree is cut short, marked by "...".
  EXPECT_NE(deep.debug().find("..."), std::string::npos);

  // Spells the same tree as nested_arrays(DEPTH), so from_json has to cope with the full depth as
  // well.
  std::string json(DEPTH, '[');
  json += "1";
  json.append(DEPTH, ']');
  EXPECT_TRUE(OwnedValue::from_json(nlohmann::json::parse(json)) == deep);
}

TEST(OwnedValueTest, ViewBorrowsAndCopiesOnlyPreTokenized) {
  const OwnedValue text = OwnedValue::str("hello");
  auto view = text.as_value();
  ASSERT_TRUE(view.is_leaf());
  EXPECT_EQ(view.as_leaf()->type(), LeafType::Str);
  // Equal data pointers prove that the view borrows the string; equal text alone would not.
  EXPECT_EQ(view.as_leaf()->str().data(), text.as_str()->data());

  PreTokenizedString p;
  p.text = "a b";
  p.tokens.resize(1);
  p.tokens[0].text = "a";
  const OwnedValue pre = OwnedValue::pre_tok_str(p);
  auto first = pre.as_value();
  auto second = pre.as_value();
  // The caller owns what it takes, so the edits below must show neither in the second view nor in
  // the value itself.
  auto mine = first.as_leaf()->take_pre_tok_str();
  mine->tokens.clear();
  mine->text = "changed";
  EXPECT_EQ(second.as_leaf()->pre_tok_str(), p);
  EXPECT_EQ(*pre.as_pre_tok_str(), p);
}

TEST(OwnedValueTest, LeafTagsOfEveryVariant) {
  struct Case {
    OwnedValue value;
    LeafType tag;
  };
  // Several rows hold the number 1 in different types, so the tag has to follow the variant and
  // not the content.
  const Case cases[] = {
      {OwnedValue::null(), LeafType::Null},
      {OwnedValue::str("s"), LeafType::Str},
      {OwnedValue::pre_tok_str({}), LeafType::PreTokStr},
      {OwnedValue::u64(1), LeafType::U64},
      {OwnedValue::i64(1), LeafType::I64},
      {OwnedValue::f64(1), LeafType::F64},
      {OwnedValue::boolean(true), LeafType::Bool},
      {OwnedValue::date(DateTime::from_timestamp_nanos(1)), LeafType::Date},
      {OwnedValue::facet(Facet::from_encoded_string("a")), LeafType::Facet},
      {OwnedValue::bytes({1}), LeafType::Bytes},
      {OwnedValue::ip_addr({}), LeafType::IpAddr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug());
    auto view = c.value.as_value();
    ASSERT_TRUE(view.is_leaf());
    EXPECT_EQ(view.as_leaf()->type(), c.tag);
  }
  // Arrays and objects are not leaves and have no leaf tag, so they are checked apart from the
  // table.
  EXPECT_TRUE(OwnedValue::array({}).as_value().is_array());
  EXPECT_TRUE(OwnedValue::object({}).as_value().is_object());
}

}  // namespace
}  // namespace kestrix::schema::document
