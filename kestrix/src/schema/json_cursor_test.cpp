/*
 * Tests the event list that JsonEvents::parse makes from JSON text and the JsonCursor that walks
 * it. Parsing itself reports no failure: a syntax error or too deep nesting becomes an event, and
 * the cursor returns the error when a read reaches it. The cases therefore mostly parse a short
 * text, move the cursor to the point of interest and compare the exact message with its line and
 * column.
 */
#include "kestrix/schema/json_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx/testkit/matchers.h"
#include "kx/utf8.h"

namespace kestrix::schema {
namespace {

using Kind = JsonEvent::Kind;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;

// An event's end is the offset just past its token, so cutting the text there must leave the token
// as the last thing: the 12 covers offsets 2 and 3 and ends at 4.
TEST(JsonCursorTest, EventsEndJustPastTheirTokens) {
  const std::string text = "[ 12 , -3,1.50e1, \"a\\\"b\",true,null,{\"k\" :0}]";
  const JsonEvents events = JsonEvents::parse(text);
  struct Want {
    Kind kind;
    std::string_view ends_with;
  };
  const Want wants[] = {
      {Kind::BeginArray, "["}, {Kind::Unsigned, "[ 12"},     {Kind::Signed, "-3"},
      {Kind::Float, "1.50e1"}, {Kind::String, "\"a\\\"b\""}, {Kind::Bool, "true"},
      {Kind::Null, "null"},    {Kind::BeginObject, "{"},     {Kind::Key, "\"k\""},
      {Kind::Unsigned, ":0"},  {Kind::EndObject, "}"},       {Kind::EndArray, "]"},
  };
  ASSERT_EQ(events.events().size(), std::size(wants));
  for (size_t i = 0; i < std::size(wants); ++i) {
    SCOPED_TRACE(i);
    const JsonEvent& e = events.events()[i];
    EXPECT_EQ(e.kind, wants[i].kind);
    EXPECT_TRUE(text.substr(0, e.end).ends_with(wants[i].ends_with)) << text.substr(0, e.end);
  }
  EXPECT_EQ(events.events()[2].signed_value, -3);
  EXPECT_EQ(events.events()[3].float_value, 15.0);
  EXPECT_EQ(events.events()[4].text, "a\"b");
  // close holds the index of the matching end event: the outer array opens at event 0 and closes
  // at 11, the object opens at 7 and closes at 10.
  EXPECT_EQ(events.events()[0].close, 11u);
  EXPECT_EQ(events.events()[7].close, 10u);
}

// Descriptions are made from the parsed value, not the source text, which is why 1e300 comes back
// as 1e+300. The third number is the largest 64-bit unsigned value.
TEST(JsonCursorTest, DescribesWhatWasFound) {
  const JsonEvents events =
      JsonEvents::parse(R"([5, -5, 18446744073709551615, 2.0, 1e300, "q\"", false, null, {}, []])");
  JsonCursor cursor(events);
  ASSERT_EQ(cursor.next().kind, Kind::BeginArray);
  std::vector<std::string> found;
  while (cursor.peek().kind != Kind::EndArray) {
    found.push_back(describe_unexpected(cursor.peek()));
    ASSERT_THAT(cursor.skip_value(), IsOk());
  }
  EXPECT_EQ(found, (std::vector<std::string>{
                       "integer `5`", "integer `-5`", "integer `18446744073709551615`",
                       "floating point `2.0`", "floating point `1e+300`", "string \"q\\\"\"",
                       "boolean `false`", "null", "map", "sequence"}));
  // Consumes the closing bracket; expect_end() succeeds only after it.
  cursor.next();
  EXPECT_THAT(cursor.expect_end(), IsOk());
}

TEST(JsonCursorTest, ReadsTypedValuesAndRefusesOthers) {
  const JsonEvents events = JsonEvents::parse(R"([true, null, "s", 1, {"a": 1, "a": 2}])");
  JsonCursor cursor(events);
  cursor.next();
  EXPECT_THAT(cursor.read_bool(), IsOkAndEq(true));
  EXPECT_THAT(cursor.read_optional_bool(), IsOkAndEq(std::optional<bool>()));
  EXPECT_THAT(cursor.read_string(), IsOkAndEq(std::string("s")));
  // The column is that of the token's last character, counted from 1. The refused value is
  // consumed, so read_object below starts at the object after it.
  EXPECT_THAT(cursor.read_string(),
              IsErrWithText("invalid type: integer `1`, expected a string at line 1 column 19"));
  auto object = cursor.read_object(
      "struct X", [&](std::string_view, const JsonEvent&) { return cursor.skip_value(); });
  // Column 33 is the end of the second "a" key, so the duplicate is reported before its value is
  // read.
  EXPECT_THAT(object, IsErrWithText("duplicate field `a` at line 1 column 33"));
}

TEST(JsonCursorTest, ReportsTrailingTextAndSyntaxErrorsInSkippedValues) {
  {
    const JsonEvents events = JsonEvents::parse("{} {}");
    JsonCursor cursor(events);
    ASSERT_THAT(cursor.skip_value(), IsOk());
    EXPECT_THAT(cursor.expect_end(),
                IsErrWithText("syntax error while parsing value - unexpected '{'; expected end of "
                              "input at line 1 column 4"));
  }
  {
    const JsonEvents events = JsonEvents::parse("[1, [2, {\"a\": x}], 3]");
    JsonCursor cursor(events);
    cursor.next();
    // The 1 before the broken part still reads normally; the error shows up only in the next skip,
    // which runs into the x at column 15.
    ASSERT_THAT(cursor.skip_value(), IsOk());
    EXPECT_THAT(cursor.skip_value(),
                IsErrWithText("syntax error while parsing value - invalid literal; last read: "
                              "'\"a\": x' at line 1 column 15"));
    // The cursor never moves past the error.
    EXPECT_EQ(cursor.next().kind, Kind::Error);
    EXPECT_EQ(cursor.next().kind, Kind::Error);
  }
}

TEST(JsonCursorTest, BoundsTheNestingDepth) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const JsonEvents ok = JsonEvents::parse(nested(MAX_JSON_DEPTH));
  JsonCursor at_limit(ok);
  EXPECT_THAT(at_limit.skip_value(), IsOk());
  EXPECT_THAT(at_limit.expect_end(), IsOk());
  const JsonEvents deep = JsonEvents::parse(nested(MAX_JSON_DEPTH + 1));
  JsonCursor over(deep);
  // Column 129 is the first bracket beyond the limit, which fits a limit of 128.
  EXPECT_THAT(over.skip_value(), IsErrWithText("recursion limit exceeded at line 1 column 129"));
  // Far deeper input is cut off at the limit without recursion.
  const JsonEvents huge = JsonEvents::parse(std::string(1'000'000, '['));
  // One event for each allowed bracket and one for the error, however long the input is.
  EXPECT_EQ(huge.events().size(), MAX_JSON_DEPTH + 1);
}

TEST(JsonCursorTest, MessagesOfBrokenTextAreValidUtf8) {
  // The byte 0xFF never occurs in UTF-8, so a message quoting the input unchanged would be invalid
  // too.
  const JsonEvents events = JsonEvents::parse("[\"\xff\"]");
  JsonCursor cursor(events);
  cursor.next();
  auto r = cursor.read_string();
  ASSERT_TRUE(r.is_err());
  EXPECT_TRUE(kx::is_valid_utf8(r.error().message())) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("syntax error while parsing value - invalid string"))
      << r.error().message();
}

TEST(JsonCursorTest, ErrorsShowLineAndColumn) {
  const JsonReadError e("missing field `x`", 3, 7);
  EXPECT_EQ(e.to_string(), "missing field `x` at line 3 column 7");
  EXPECT_EQ(e.debug(), "Error(\"missing field `x`\", line: 3, column: 7)");
  const JsonEvents events = JsonEvents::parse("[\n1,\n  \"x\"]");
  // Event 2 is the string on the third line; after two spaces its closing quote stands in column
  // 5.
  EXPECT_EQ(events.error_at(events.events()[2].end, "m"), JsonReadError("m", 3, 5));
}

}  // namespace
}  // namespace kestrix::schema
