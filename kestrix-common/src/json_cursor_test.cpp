/*
 * Checks the event list and the cursor over it with short JSON texts, often through exact error
 * messages. A test typically parses a text into JsonEvents, walks it with a JsonCursor and
 * compares values, event kinds or the line and column of an error. The columns matter: they name
 * the last byte of the token at fault, so they prove where an event ends. The JsonEvents stay in
 * scope as long as the cursor, which reads from them.
 */
#include "kestrix_common/json_cursor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kx/testkit/matchers.h"
#include "kx/utf8.h"

namespace kestrix_common {
namespace {

using Kind = JsonEvent::Kind;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;

TEST(JsonCursorTest, EventsEndJustPastTheirTokens) {
  const std::string text = "[ 12 , -3,1.50e1, \"a\\\"b\",true,null,{\"k\" :0}]";
  const JsonEvents events = JsonEvents::parse(text);
  struct Want {
    Kind kind;
    // The text up to the event's end must end with this. "[ 12" fails if the space after 12 is
    // counted, and ":0" shows that the scan for the number's start got past the space and the
    // colon after the key.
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
  // Twelve events have indexes 0 to 11: the outer array closes with the last one, the object at 7
  // with the one before it.
  EXPECT_EQ(events.events()[0].close, 11u);
  EXPECT_EQ(events.events()[7].close, 10u);
}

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
  // Consumes the closing bracket, which expect_end() would otherwise report as trailing
  // characters.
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
  // The failed read still consumes the 1, so the next read starts at the object. The 1 ends at
  // offset 19, which is the column in a one-line text.
  EXPECT_THAT(cursor.read_string(),
              IsErrWithText("invalid type: integer `1`, expected a string at line 1 column 19"));
  auto object = cursor.read_object(
      "struct X", [&](std::string_view, const JsonEvent&) { return cursor.skip_value(); });
  // Column 33 is the closing quote of the second "a": the error is placed at the repeated key, not
  // at its value.
  EXPECT_THAT(object, IsErrWithText("duplicate field `a` at line 1 column 33"));
}

TEST(JsonCursorTest, ReportsTrailingTextAndSyntaxErrorsInSkippedValues) {
  {
    const JsonEvents events = JsonEvents::parse("{} {}");
    JsonCursor cursor(events);
    ASSERT_THAT(cursor.skip_value(), IsOk());
    // The parser itself refuses the second "{" at offset 3, so its message appears rather than
    // "trailing characters".
    EXPECT_THAT(cursor.expect_end(),
                IsErrWithText("syntax error while parsing value - unexpected '{'; expected end of "
                              "input at line 1 column 4"));
  }
  {
    const JsonEvents events = JsonEvents::parse("[1, [2, {\"a\": x}], 3]");
    JsonCursor cursor(events);
    cursor.next();
    ASSERT_THAT(cursor.skip_value(), IsOk());
    // Three containers are open when the parser meets x, and all three link to the error. Skipping
    // the inner array therefore lands on it directly.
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
  // In a one-line text of brackets the column equals the number of brackets read: the 129th is the
  // first beyond the limit.
  EXPECT_THAT(over.skip_value(), IsErrWithText("recursion limit exceeded at line 1 column 129"));
  // Far deeper input is cut off at the limit without recursion.
  const JsonEvents huge = JsonEvents::parse(std::string(1'000'000, '['));
  EXPECT_EQ(huge.events().size(), MAX_JSON_DEPTH + 1);
}

TEST(JsonCursorTest, MessagesOfBrokenTextAreValidUtf8) {
  // 0xFF cannot occur in UTF-8. The library repeats the bytes it read in its message, so the
  // message is valid UTF-8 only because they are replaced on the way.
  const JsonEvents events = JsonEvents::parse("[\"\xff\"]");
  JsonCursor cursor(events);
  cursor.next();
  auto r = cursor.read_string();
  ASSERT_TRUE(r.is_err());
  EXPECT_TRUE(kx::is_valid_utf8(r.error().message())) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("syntax error while parsing value - invalid string"))
      << r.error().message();
}

TEST(JsonCursorTest, ReadsU32WithinItsBounds) {
  struct Case {
    const char* json;
    std::optional<uint32_t> value;  // absent: refused with the text
    const char* text;
  };
  // Covers both edges of the range. "-0" is accepted because its value is not below 0, and "2.0"
  // is refused although it is whole, since a number written with a fraction arrives as a float.
  const Case cases[] = {
      {"0", 0u, ""},
      {"4294967295", 4294967295u, ""},
      {"-0", 0u, ""},
      {"4294967296", {}, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", {}, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"1.5", {}, "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"2.0", {}, "invalid type: floating point `2.0`, expected u32 at line 1 column 3"},
      {"\"7\"", {}, "invalid type: string \"7\", expected u32 at line 1 column 3"},
      {"null", {}, "invalid type: null, expected u32 at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const JsonEvents events = JsonEvents::parse(c.json);
    JsonCursor cursor(events);
    if (c.value.has_value()) {
      EXPECT_THAT(cursor.read_u32(), IsOkAndEq(*c.value));
    } else {
      EXPECT_THAT(cursor.read_u32(), IsErrWithText(c.text));
    }
  }
}

TEST(JsonCursorTest, ReadsNamedFieldsAndSkipsOthers) {
  constexpr std::string_view fields[] = {"a", "b"};
  auto read = [&](std::string_view json) -> JsonResult<std::vector<size_t>> {
    const JsonEvents events = JsonEvents::parse(json);
    JsonCursor cursor(events);
    std::vector<size_t> order;
    KX_TRY(const JsonEvent* end,
           cursor.read_fields("struct AB", fields, [&](size_t field) -> JsonResult<void> {
             // The callback gets an index into `fields` and consumes the value itself.
             order.push_back(field);
             return cursor.skip_value();
           }));
    if (end->kind != Kind::EndObject) return kx::Err(cursor.error_after(*end, "not the end"));
    KX_TRY(cursor.expect_end());
    // Holds indexes in the order of the text: "b" before "a" gives {1, 0}, and the two "x" keys
    // leave no trace.
    return order;
  };
  // Other keys may come twice and hold anything; their values are skipped.
  EXPECT_THAT(read(R"({"x":[{"a":1}],"b":{"a":[]},"x":2,"a":null})"),
              IsOkAndEq(std::vector<size_t>{1, 0}));
  // Offset 16 is just past the second "a" key; the other key between the two does not reset the
  // check.
  EXPECT_THAT(read(R"({"a":1,"x":0,"a":2})"),
              IsErrWithText("duplicate field `a` at line 1 column 16"));
  EXPECT_THAT(read("[]"),
              IsErrWithText("invalid type: sequence, expected struct AB at line 1 column 1"));
  EXPECT_THAT(read(R"({"x":[1,}, "a":1})"),
              IsErrWithText("syntax error while parsing value - unexpected '}'; expected '[', '{', "
                            "or a literal at line 1 column 9"));
}

TEST(JsonCursorTest, ReadsArrays) {
  auto read = [](std::string_view json) -> JsonResult<std::vector<std::string>> {
    const JsonEvents events = JsonEvents::parse(json);
    JsonCursor cursor(events);
    std::vector<std::string> out;
    KX_TRY(cursor.read_array("a sequence", [&]() -> JsonResult<void> {
      KX_TRY(std::string s, cursor.read_string());
      out.push_back(std::move(s));
      return {};
    }));
    KX_TRY(cursor.expect_end());
    return out;
  };
  EXPECT_THAT(read(" [ ] "), IsOkAndEq(std::vector<std::string>{}));
  EXPECT_THAT(read(R"(["a","b","a"])"), IsOkAndEq(std::vector<std::string>{"a", "b", "a"}));
  EXPECT_THAT(read("{}"),
              IsErrWithText("invalid type: map, expected a sequence at line 1 column 1"));
  // The library counts the end as byte 6 of a 5-byte text; the offset is cut back to 5.
  EXPECT_THAT(read(R"(["a",)"),
              IsErrWithText("syntax error while parsing value - unexpected end of input; expected "
                            "'[', '{', or a literal at line 1 column 5"));
}

TEST(JsonCursorTest, PlacesNumbersAfterTheirLastCharacterOrTheLookAhead) {
  // The parser reads one byte past a number to find its end.
  const std::string text = "[1 ,\n-2.5]";
  struct Want {
    NumberEnd number_end;
    std::string first, second;
  };
  const Want wants[] = {
      {NumberEnd::LastCharacter, "at line 1 column 2", "at line 2 column 4"},
      {NumberEnd::LookAhead, "at line 1 column 3", "at line 2 column 5"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(static_cast<int>(w.number_end));
    const JsonEvents events = JsonEvents::parse(text, {.number_end = w.number_end});
    JsonCursor cursor(events);
    cursor.next();
    EXPECT_THAT(cursor.read_string(),
                IsErrWithText("invalid type: integer `1`, expected a string " + w.first));
    EXPECT_THAT(
        cursor.read_string(),
        IsErrWithText("invalid type: floating point `-2.5`, expected a string " + w.second));
    // Other tokens end where they end in either mode.
    cursor.next();
    EXPECT_EQ(cursor.previous().end, text.size());
  }
}

TEST(JsonCursorTest, TellsTextsThatEndTooEarly) {
  struct Case {
    const char* json;
    kx::IoErrorKind kind;
  };
  // The first problem the reads meet decides the kind. "[[" is also cut short, but the inner "["
  // is refused as a non-string before the end is reached; "[1e999]" is complete but its number
  // overflows.
  const Case cases[] = {
      {"", kx::IoErrorKind::UnexpectedEof},         {"[\"a", kx::IoErrorKind::UnexpectedEof},
      {"[\"a\",", kx::IoErrorKind::UnexpectedEof},  {"[\"a\"", kx::IoErrorKind::UnexpectedEof},
      {"[\"a\"}", kx::IoErrorKind::InvalidData},    {"[] 2", kx::IoErrorKind::InvalidData},
      {"[\"a\", 1]", kx::IoErrorKind::InvalidData}, {"[[", kx::IoErrorKind::InvalidData},
      {"[1e999]", kx::IoErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const JsonEvents events = JsonEvents::parse(c.json);
    JsonCursor cursor(events);
    // Called on the spot so that the early returns of KX_TRY end in `read` and not in the test
    // body.
    auto read = [&]() -> JsonResult<void> {
      KX_TRY(cursor.read_array("a sequence", [&]() -> JsonResult<void> {
        KX_TRY(cursor.read_string());
        return {};
      }));
      return cursor.expect_end();
    }();
    ASSERT_TRUE(read.is_err());
    const kx::IoError io = read.error().to_io_error();
    EXPECT_EQ(io.kind(), c.kind) << io.message();
    EXPECT_EQ(io.message(), read.error().to_string());
  }
}

TEST(JsonCursorTest, DeepTextNeedsNoDepthLimit) {
  const size_t depth = 100'000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  const JsonEvents events = JsonEvents::parse(text, {.max_depth = NO_JSON_DEPTH_LIMIT});
  // One begin and one end event per level. skip_value() below follows the outermost link, so the
  // depth costs it no stack.
  EXPECT_EQ(events.events().size(), 2 * depth);
  JsonCursor cursor(events);
  EXPECT_THAT(cursor.skip_value(), IsOk());
  EXPECT_THAT(cursor.expect_end(), IsOk());
}

TEST(JsonCursorTest, LibraryMessagesLoseTheirPrefix) {
  const JsonEvents events = JsonEvents::parse("[1e999]");
  JsonCursor cursor(events);
  // This message has no "parse error" part, so only the bracketed prefix is removed. Column 6 is
  // the last digit of the number.
  EXPECT_THAT(cursor.skip_value(),
              IsErrWithText("number overflow parsing '1e999' at line 1 column 6"));
}

TEST(JsonCursorTest, ErrorsShowLineAndColumn) {
  const JsonReadError e("missing field `x`", 3, 7);
  EXPECT_EQ(e.to_string(), "missing field `x` at line 3 column 7");
  EXPECT_EQ(e.debug(), "Error(\"missing field `x`\", line: 3, column: 7)");
  const JsonEvents events = JsonEvents::parse("[\n1,\n  \"x\"]");
  EXPECT_EQ(events.error_at(events.events()[2].end, "m"), JsonReadError("m", 3, 5));
}

}  // namespace
}  // namespace kestrix_common
