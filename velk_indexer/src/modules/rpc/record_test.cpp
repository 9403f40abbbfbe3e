/*
 * Checks Record::read and its typed getters on a table of four members, reading most inputs from
 * JSON text. Shape faults are expected from Record::read itself, and kind faults only from the
 * getter that asks for the member. Each input is kept in a named variable because the Record
 * points into it.
 */
#include "velk_indexer/rpc/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kx/testkit/matchers.h"

namespace velk_indexer {
namespace record_test {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOkAndEq;

// A record of two required and two optional members.
constexpr std::array<MemberSpec, 4> MEMBERS = {{
    {"name", true},
    {"kind", true},
    {"flag", false},
    {"count", false},
}};

// The text must be valid JSON, because an error result is not handled here.
Json parse(std::string_view text) { return parse_json(text).value(); }

// Reads every member with its type; the first refusal is the answer.
JsonResult<bool> read_all(const Record& record) {
  // The indexes follow the order of MEMBERS, which also decides which fault is reported when a
  // record has several.
  KX_TRY(std::string name, record.string(0));
  KX_TRY(std::string kind, record.string(1));
  KX_TRY(bool flag, record.boolean(2));
  KX_TRY(uint64_t count, record.u64(3));
  return !name.empty() || !kind.empty() || flag || count > 0;
}

TEST(RecordTest, ReadsObjectsByNameAndArraysByPosition) {
  struct Case {
    std::string text;
    bool has_flag;
    bool has_count;
  };
  // The second row shuffles the members and adds an unknown one, which is ignored. The array rows
  // drop members from the end only, as a position cannot be skipped.
  const Case cases[] = {
      {R"({"name":"a","kind":"k","flag":true,"count":3})", true, true},
      {R"({"count":3,"other":[1,2],"kind":"k","name":"a","flag":true})", true, true},
      {R"({"name":"a","kind":"k"})", false, false},
      {R"(["a","k",true,3])", true, true},
      {R"(["a","k",true])", true, false},
      {R"(["a","k"])", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json value = parse(c.text);
    auto record = Record::read(value, "thing", MEMBERS);
    ASSERT_TRUE(record.is_ok()) << record.error().to_string();
    EXPECT_THAT(record->string(0), IsOkAndEq(std::string("a")));
    EXPECT_THAT(record->string(1), IsOkAndEq(std::string("k")));
    EXPECT_EQ(record->has(2), c.has_flag);
    EXPECT_EQ(record->has(3), c.has_count);
    // Each flag present in the table is true and the fallback is false, so the expected value
    // equals has_flag.
    EXPECT_THAT(record->boolean(2, false), IsOkAndEq(c.has_flag));
    // The fallback 9 differs from the 3 in the texts, so a fallback used by mistake, or not used
    // when needed, shows up.
    EXPECT_THAT(record->u64(3, 9), IsOkAndEq(uint64_t{c.has_count ? 3u : 9u}));
  }
}

TEST(RecordTest, RefusesWrongShapes) {
  struct Case {
    std::string text;
    std::string message;
  };
  // With two required members in front, the least array length is 2 and the most is 4. The last
  // row shows that names are matched with their case: "Kind" does not fill "kind".
  const Case cases[] = {
      {"null", "thing: expected an object or an array, found null"},
      {"\"a\"", "thing: expected an object or an array, found a string"},
      {"5", "thing: expected an object or an array, found a number"},
      {"true", "thing: expected an object or an array, found a boolean"},
      {"[]", "thing: expected an array of 2 to 4 elements, found 0 elements"},
      {R"(["a"])", "thing: expected an array of 2 to 4 elements, found 1 element"},
      {R"(["a","k",true,3,4])", "thing: expected an array of 2 to 4 elements, found 5 elements"},
      {R"({"kind":"k"})", "thing: missing member \"name\""},
      {R"({"name":"a","Kind":"k"})", "thing: missing member \"kind\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json value = parse(c.text);
    EXPECT_THAT(Record::read(value, "thing", MEMBERS), IsErrWithText(c.message));
  }
}

TEST(RecordTest, RefusesWrongMemberTypesAndNullForADefault) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Null is a value like any other: it never stands for an absent member.
  const Case cases[] = {
      {R"({"name":null,"kind":"k"})", "thing.name: expected a string, found null"},
      {R"({"name":"a","kind":1})", "thing.kind: expected a string, found a number"},
      {R"({"name":"a","kind":"k","flag":null})", "thing.flag: expected a boolean, found null"},
      {R"(["a","k","true"])", "thing.flag: expected a boolean, found a string"},
      {R"(["a","k",1])", "thing.flag: expected a boolean, found a number"},
      {R"({"name":"a","kind":"k","count":-1})",
       "thing.count: expected a non-negative integer, found a number"},
      {R"({"name":"a","kind":"k","count":1.5})",
       "thing.count: expected a non-negative integer, found a number"},
      {R"({"name":"a","kind":"k","count":[]})",
       "thing.count: expected a non-negative integer, found an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json value = parse(c.text);
    auto record = Record::read(value, "thing", MEMBERS);
    // The shape is right in each row, so the read must succeed and leave the refusal to the
    // getters.
    ASSERT_TRUE(record.is_ok()) << record.error().to_string();
    EXPECT_THAT(read_all(*record), IsErrWithText(c.message));
  }
}

TEST(RecordTest, NumbersKeepTheirKinds) {
  // This is 2^64 - 1, the largest unsigned 64-bit value: u64 takes it whole, while i64 must refuse
  // it instead of wrapping to -1.
  Json value = parse(R"({"name":"a","kind":"k","count":18446744073709551615})");
  auto record = Record::read(value, "thing", MEMBERS);
  ASSERT_TRUE(record.is_ok());
  EXPECT_THAT(record->u64(3), IsOkAndEq(UINT64_MAX));
  EXPECT_THAT(record->i64(3),
              IsErrWithText("thing.count: expected a signed 64-bit integer, found a number"));
  // A double cannot hold 2^64 - 1, so both sides round to 2^64 and compare equal.
  EXPECT_THAT(record->f64(3), IsOkAndEq(18446744073709551615.0));

  // The smallest signed 64-bit value has no positive counterpart in that type, so it must be read
  // with its sign.
  Json negative = parse(R"(["a","k",false,-9223372036854775808])");
  auto r2 = Record::read(negative, "thing", MEMBERS);
  ASSERT_TRUE(r2.is_ok());
  EXPECT_THAT(r2->i64(3), IsOkAndEq(INT64_MIN));
  EXPECT_TRUE(negative[3].is_number_integer() && !negative[3].is_number_unsigned());
  EXPECT_TRUE(parse("1.0").is_number_float());

  // Built in code, small integers are signed: they read as the same numbers.
  Json built = {{"name", "a"}, {"kind", "k"}, {"count", 5}};
  // Confirms the premise of the checks below: the literal 5 is stored as signed, unlike a 5 read
  // from text.
  ASSERT_TRUE(built["count"].is_number_integer() && !built["count"].is_number_unsigned());
  auto r3 = Record::read(built, "thing", MEMBERS);
  ASSERT_TRUE(r3.is_ok());
  EXPECT_THAT(r3->u64(3), IsOkAndEq(uint64_t{5}));
  EXPECT_THAT(r3->i64(3), IsOkAndEq(int64_t{5}));
  // Being signed is not enough for u64; the sign of the value decides, so 5 passes and -5 is
  // refused.
  built["count"] = -5;
  auto r4 = Record::read(built, "thing", MEMBERS);
  ASSERT_TRUE(r4.is_ok());
  EXPECT_THAT(r4->u64(3),
              IsErrWithText("thing.count: expected a non-negative integer, found a number"));
  // The counterpart of the built value above: the parser stores a number without a minus sign as
  // unsigned.
  EXPECT_TRUE(parse("1").is_number_unsigned());
}

TEST(RecordTest, TakeMovesTheMemberOutAndAbsentReadsAsNull) {
  Json value = parse(R"({"name":"a","kind":"k","flag":{"b":[1,2]}})");
  auto record = Record::read(value, "thing", MEMBERS);
  ASSERT_TRUE(record.is_ok());
  // The nested object comes out whole, with no check of its kind, although the table's other tests
  // read this member as a boolean.
  EXPECT_EQ(record->take(2), parse(R"({"b":[1,2]})"));
  EXPECT_TRUE(record->take(3).is_null());
  // The path is made from names alone, so it still works after the member's value was taken.
  EXPECT_EQ(record->path(2), "thing.flag");
}

}  // namespace
}  // namespace record_test
}  // namespace velk_indexer
