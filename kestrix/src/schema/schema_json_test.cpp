/*
 * Pins the JSON form of a schema from both directions: text that the writer must produce exactly,
 * and text that the reader must accept or refuse with an exact message. A shared schema that
 * covers the ten field types feeds both the round-trip test and the literal comparison of the
 * written text. A small helper wraps one options object in a one-field array, so that the default
 * rules can be checked type by type. The remaining tests feed hand-written text to the reader and
 * check tolerance of unknown keys, error positions, the order in which problems are reported, and
 * the nesting limit.
 */
#include "kestrix/schema/schema_json.h"

#include <gtest/gtest.h>

#include <string>

#include "kx/testkit/matchers.h"

namespace kestrix::schema {
namespace {

using kestrix_common::DateTimePrecision;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

// One field of each of the ten types, with options away from the defaults.
Schema all_types_schema() {
  // Insertion order matters here, because the written array lists the fields in the order they
  // were added and the literal comparison depends on it. A field added or moved here needs the
  // same change in that expected text.
  SchemaBuilder b;
  TextOptions title;
  // Tokenizer and record are both set away from what an empty indexing object gives, so neither
  // could be lost in writing and quietly restored as a default on reading.
  title.indexing = TextFieldIndexing().set_tokenizer("en_stem").set_record(
      IndexRecordOption::WithFreqsAndPositions);
  title.stored = true;
  title.fast = FastFieldTextOptions::with_tokenizer("raw");
  title.coerce = true;
  // The helper returns a Schema, so GoogleTest's ASSERT_ macros, which leave the function with a
  // plain return, cannot be used in it.
  KX_ASSERT(b.add_text_field("title", title).is_ok());
  // The all-default text field is the case where the writer leaves out "indexing" and "coerce"
  // altogether.
  KX_ASSERT(b.add_text_field("plain", TextOptions{}).is_ok());
  KX_ASSERT(b.add_u64_field("count", {.indexed = true, .fieldnorms = true, .fast = true}).is_ok());
  KX_ASSERT(b.add_i64_field("delta", {.stored = true, .coerce = true}).is_ok());
  // fieldnorms is the opposite of indexed here, and again in "blob" below. An absent "fieldnorms"
  // on an indexed field reads as true, so this false survives the round trip only if it is written
  // out.
  KX_ASSERT(b.add_f64_field("score", {.indexed = true, .fieldnorms = false}).is_ok());
  KX_ASSERT(b.add_bool_field("flag", {.fast = true}).is_ok());
  KX_ASSERT(b.add_date_field("when", {.indexed = true,
                                      .fieldnorms = true,
                                      .stored = true,
                                      .precision = DateTimePrecision::Microseconds})
                .is_ok());
  KX_ASSERT(b.add_facet_field("category", {.stored = true}).is_ok());
  KX_ASSERT(
      b.add_bytes_field("blob", {.indexed = false, .fieldnorms = true, .fast = true}).is_ok());
  JsonObjectOptions attrs;
  attrs.stored = true;
  // The tokenizer is not set, so this also shows that its name "default" is written out in full
  // rather than omitted.
  attrs.indexing =
      TextFieldIndexing().set_record(IndexRecordOption::WithFreqs).set_fieldnorms(false);
  attrs.fast = FastFieldTextOptions::enabled(true);
  attrs.expand_dots_enabled = true;
  KX_ASSERT(b.add_json_field("attrs", attrs).is_ok());
  // Without indexing, a JSON object field is written with "indexing":null, unlike a text field,
  // which drops the key.
  KX_ASSERT(b.add_json_field("raw_json", JsonObjectOptions{}).is_ok());
  // Designated initializers must follow the declaration order of the members, which is why fast
  // precedes indexed here while the numeric options above name indexed first.
  KX_ASSERT(b.add_ip_addr_field("ip", {.fast = true, .indexed = true}).is_ok());
  KX_ASSERT(b.add_field(FieldEntry("quo\"te \\ ünï", FieldType::facet({}))).is_ok());
  return std::move(b).build();
}

// Runs the compact form (-1) and the two-space form (2). Besides comparing the schemas, it writes
// the result again and expects the same text, so a difference that the equality operator did not
// see would still show in the output.
TEST(SchemaJsonTest, EveryTypeRoundTripsEqual) {
  const Schema schema = all_types_schema();
  for (int indent : {-1, 2}) {
    SCOPED_TRACE(indent);
    const std::string text = schema_to_json_text(schema, indent);
    auto read = schema_from_json(text);
    // Must be an ASSERT, since the lines below dereference the result.
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(*read, schema) << text;
    EXPECT_EQ(schema_to_json_text(*read, indent), text);
  }
}

TEST(SchemaJsonTest, WritesExactlyTheKeysInTheirOrder) {
  // The adjacent raw literals join into one line without spaces or line breaks. Key order depends
  // on the type: numeric options begin with indexed and put fast before stored, while ip_addr
  // begins with fast, stored, indexed. The fast option of text and JSON object fields is false,
  // true or an object with "with_tokenizer", and a facet has only "stored".
  const std::string expected =
      R"([{"name":"title","type":"text","options":{"indexing":{"record":"position","fieldnorms":true,"tokenizer":"en_stem"},"stored":true,"fast":{"with_tokenizer":"raw"},"coerce":true}},)"
      R"({"name":"plain","type":"text","options":{"stored":false,"fast":false}},)"
      R"({"name":"count","type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":true,"stored":false}},)"
      R"({"name":"delta","type":"i64","options":{"indexed":false,"fieldnorms":false,"fast":false,"stored":true,"coerce":true}},)"
      R"({"name":"score","type":"f64","options":{"indexed":true,"fieldnorms":false,"fast":false,"stored":false}},)"
      R"({"name":"flag","type":"bool","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false}},)"
      R"({"name":"when","type":"date","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":true,"precision":"microseconds"}},)"
      R"({"name":"category","type":"facet","options":{"stored":true}},)"
      R"({"name":"blob","type":"bytes","options":{"indexed":false,"fieldnorms":true,"fast":true,"stored":false}},)"
      R"({"name":"attrs","type":"json_object","options":{"stored":true,"indexing":{"record":"freq","fieldnorms":false,"tokenizer":"default"},"fast":true,"expand_dots_enabled":true}},)"
      R"({"name":"raw_json","type":"json_object","options":{"stored":false,"indexing":null,"fast":false,"expand_dots_enabled":false}},)"
      R"({"name":"ip","type":"ip_addr","options":{"fast":true,"stored":false,"indexed":true,"fieldnorms":false}},)"
      R"({"name":"quo\"te \\ ünï","type":"facet","options":{"stored":false}}])";
  // Called without an indent, which must give the compact form.
  EXPECT_EQ(schema_to_json_text(all_types_schema()), expected);
}

TEST(SchemaJsonTest, PrettyFormIndentsTwoSpacesAndEmptySchemaIsEmptyArray) {
  SchemaBuilder b;
  ASSERT_THAT(b.add_facet_field("f", {.stored = true}), IsOk());
  EXPECT_EQ(schema_to_json_text(std::move(b).build(), 2),
            "[\n  {\n    \"name\": \"f\",\n    \"type\": \"facet\",\n    \"options\": {\n"
            "      \"stored\": true\n    }\n  }\n]");
  // With no fields, even the indented form has no line break between the brackets.
  EXPECT_EQ(schema_to_json_text(Schema(), 2), "[]");
  // Whitespace inside and after the array is accepted; any other trailing text is refused, as the
  // syntax cases further down show.
  auto empty = schema_from_json(" [ ] \n");
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->num_fields(), 0u);
}

// Reads a schema with a single field "f" and returns its type. Both arguments are pasted into the
// text unescaped, type between quotes and options bare, so options must be a complete JSON value.
// A failed read trips the assertion, so this helper suits only input that should be accepted.
FieldType read_one(const std::string& type, const std::string& options) {
  auto read =
      schema_from_json(R"([{"name":"f","type":")" + type + R"(","options":)" + options + "}]");
  // The conditional keeps error() from being called on a successful result.
  KX_ASSERT_MSG(read.is_ok(), read.is_ok() ? "" : read.error().to_string());
  return read->get_field_entry(Field(0)).field_type();
}

// Covers keys that may be left out and the value each then takes. Which keys are required differs
// by type: a text field accepts {}, while a u64 field needs at least "indexed" and "stored".
TEST(SchemaJsonTest, AppliesTheDefaultsOfAbsentKeys) {
  {
    const FieldType t = read_one("text", "{}");
    EXPECT_EQ(*t.as_text(), TextOptions{});
    EXPECT_FALSE(t.is_indexed());
    EXPECT_EQ(*read_one("text", R"({"indexing":null,"stored":true})").as_text(),
              (TextOptions{.stored = true}));
    // Held by value because read_one returns a temporary that is gone at the end of the statement;
    // a reference into it would dangle. The same holds for the other named options in this test.
    const TextOptions with_indexing = *read_one("text", R"({"indexing":{}})").as_text();
    // An empty indexing object is not the same as null: it turns indexing on with default
    // settings, whereas null or an absent key leaves the field unindexed.
    EXPECT_EQ(with_indexing.indexing, TextFieldIndexing());
    EXPECT_EQ(with_indexing.indexing->tokenizer.name(), "default");
  }
  {
    // "fieldnorms" is absent while "indexed" is true, and it reads as true. In the next read
    // "indexed" is false and a null "fieldnorms" reads as false.
    const NumericOptions indexed =
        *read_one("u64", R"({"indexed":true,"stored":false})").as_numeric();
    EXPECT_TRUE(indexed.fieldnorms);
    EXPECT_FALSE(indexed.fast);
    EXPECT_FALSE(indexed.coerce);
    // Null is accepted for "fieldnorms" of a numeric field, but a date field refuses it with
    // "expected a boolean".
    const NumericOptions null_norms =
        *read_one("i64", R"({"indexed":false,"fieldnorms":null,"stored":true})").as_numeric();
    EXPECT_FALSE(null_norms.fieldnorms);
    const NumericOptions coerce_false =
        *read_one("bool", R"({"indexed":true,"stored":true,"coerce":false})").as_numeric();
    EXPECT_FALSE(coerce_false.coerce);
    // "fieldnorms" is written explicitly, "coerce" only when true.
    SchemaBuilder b;
    ASSERT_THAT(b.add_field(FieldEntry("f", FieldType::i64(null_norms))), IsOk());
    EXPECT_EQ(
        schema_to_json_text(std::move(b).build()),
        R"([{"name":"f","type":"i64","options":{"indexed":false,"fieldnorms":false,"fast":false,"stored":true}}])");
  }
  {
    const DateOptions date =
        *read_one("date", R"({"indexed":true,"fieldnorms":false,"stored":true})").as_date();
    EXPECT_EQ(date.precision, DateTimePrecision::Seconds);
    EXPECT_FALSE(date.fast);
    // A variant may be given by its index instead of its name. The precisions count from 0 in the
    // order seconds, milliseconds, microseconds, nanoseconds, so 3 is the last valid index and 4
    // is refused.
    EXPECT_EQ(read_one("date", R"({"indexed":true,"fieldnorms":false,"stored":true,"precision":3})")
                  .as_date()
                  ->precision,
              DateTimePrecision::Nanoseconds);
  }
  {
    const BytesOptions bytes =
        *read_one("bytes", R"({"indexed":true,"fast":false,"stored":false})").as_bytes();
    EXPECT_TRUE(bytes.fieldnorms);
  }
  {
    // "stored" and "fast" are both required for this type, so this is the smallest set of options
    // it accepts.
    const JsonObjectOptions json =
        *read_one("json_object", R"({"stored":true,"fast":false})").as_json_object();
    EXPECT_FALSE(json.indexing.has_value());
    EXPECT_FALSE(json.expand_dots_enabled);
    EXPECT_EQ(read_one("json_object", R"({"stored":true,"fast":{"with_tokenizer":"raw"}})")
                  .as_json_object()
                  ->fast,
              FastFieldTextOptions::with_tokenizer("raw"));
  }
}

TEST(SchemaJsonTest, AcceptsKeysInAnyOrderAndIgnoresUnknownOnes) {
  // In the first field "options" comes before "type", so its content must be kept until the type
  // says how to read it. Unknown keys may even repeat, as "comment", "//" and "x" do, although a
  // repeated known key is an error. In the facet, "indexed" counts as unknown because that type
  // has no such option.
  auto read = schema_from_json(R"([
    {"options": {"comment": [1, {"x": null}], "stored": true, "indexed": false, "fast": true,
                 "fieldnorms": false, "comment": 2},
     "//": "a note", "type": "ip_addr", "name": "ip", "//": "given twice"},
    {"type": "text", "name": "t", "options": {"fast": {"x": 1, "with_tokenizer": "raw", "x": 2},
                                               "indexing": {"tokenizer": "raw", "x": {},
                                                            "record": "freq", "x": []}}},
    {"name": "f", "type": "facet", "options": {"stored": true, "indexed": true, "indexed": false}}
  ])");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(*read->get_field_entry(Field(0)).field_type().as_ip_addr(),
            (IpAddrOptions{.fast = true, .stored = true, .indexed = false, .fieldnorms = false}));
  const TextOptions& text = *read->get_field_entry(Field(1)).field_type().as_text();
  EXPECT_EQ(text.fast, FastFieldTextOptions::with_tokenizer("raw"));
  EXPECT_EQ(text.indexing->record, IndexRecordOption::WithFreqs);
  EXPECT_EQ(text.indexing->tokenizer.name(), "raw");
  // Unknown keys are not written back.
  EXPECT_EQ(
      schema_to_json_text(*read),
      R"([{"name":"ip","type":"ip_addr","options":{"fast":true,"stored":true,"indexed":false,"fieldnorms":false}},)"
      R"({"name":"t","type":"text","options":{"indexing":{"record":"freq","fieldnorms":true,"tokenizer":"raw"},"stored":false,"fast":{"with_tokenizer":"raw"}}},)"
      R"({"name":"f","type":"facet","options":{"stored":true}}])");
}

TEST(SchemaJsonTest, NamesAreNotCheckedAgainstTheFieldNameRule) {
  // An empty name and one with a leading dash are both read without complaint. A name used twice
  // in one schema is still refused.
  auto read = schema_from_json(R"([{"name":"","type":"facet","options":{"stored":true}},
                                   {"name":"-x","type":"facet","options":{"stored":true}}])");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->get_field_name(Field(1)), "-x");
}

TEST(SchemaJsonTest, RefusesMalformedSchemasWithExactTexts) {
  // A complete options member of 40 characters, spliced into several cases. Changing its length
  // shifts their expected columns: without "name", 15 characters precede it and the closing brace
  // follows, giving 15 + 40 + 1 = column 56.
  const std::string u64_ok = R"("options":{"indexed":true,"stored":true})";
  struct Case {
    std::string json;
    // The full message including its position, so editing the JSON of a case usually means
    // recounting the column.
    std::string text;
  };
  // Columns count from 1. A scalar of the wrong kind is reported at its last character, so null in
  // [null] gives column 5, but an unexpected array or object at its opening bracket. A duplicate
  // is reported at the closing quote of the second key, before its value, and a missing key at the
  // closing brace of its object. A bad "fast" value is reported at its end: for
  // {"with_tokenizer":1} that is the brace in column 65, not the 1 in column 64. A repeated field
  // name is found only at the second field's closing brace.
  const Case cases[] = {
      // the array and the field objects
      {R"({})", "invalid type: map, expected struct Schema at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Schema at line 1 column 3"},
      {R"([1])", "invalid type: integer `1`, expected struct FieldEntry at line 1 column 2"},
      {R"([null])", "invalid type: null, expected struct FieldEntry at line 1 column 5"},
      {R"([{"type":"u64",)" + u64_ok + "}]", "missing field `name` at line 1 column 56"},
      {R"([{"name":"a",)" + u64_ok + "}]", "missing field `type` at line 1 column 54"},
      {R"([{"name":"a","type":"u64"}])", "missing field `options` at line 1 column 26"},
      {R"([{"name":5,"type":"u64"}])",
       "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"([{"name":"a","name":"b"}])", "duplicate field `name` at line 1 column 19"},
      {R"([{"name":"a","type":"u64","type":"i64"}])", "duplicate field `type` at line 1 column 32"},
      {R"([{"name":"a","type":"Text","options":{}}])",
       "unknown variant `Text`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, "
       "`facet`, `bytes`, `json_object`, `ip_addr` at line 1 column 26"},
      {R"([{"name":"a","type":10,"options":{}}])",
       "invalid value: integer `10`, expected variant index 0 <= i < 10 at line 1 column 22"},
      {R"([{"name":"a","type":true,"options":{}}])",
       "invalid type: boolean `true`, expected variant identifier at line 1 column 24"},
      {R"([{"name":"a","type":"u64",)" + u64_ok + R"(},{"name":"a","type":"text","options":{}}])",
       "Field already exists in schema a at line 1 column 107"},
      // options objects of each type
      {R"([{"name":"a","type":"text","options":[]}])",
       "invalid type: sequence, expected struct TextOptions at line 1 column 38"},
      {R"([{"name":"a","type":"u64","options":1.5}])",
       "invalid type: floating point `1.5`, expected struct NumericOptionsDeser at line 1 column "
       "39"},
      {R"([{"name":"a","type":"date","options":"x"}])",
       "invalid type: string \"x\", expected struct DateOptions at line 1 column 40"},
      {R"([{"name":"a","type":"facet","options":null}])",
       "invalid type: null, expected struct FacetOptions at line 1 column 42"},
      {R"([{"name":"a","type":"bytes","options":-2}])",
       "invalid type: integer `-2`, expected struct BytesOptionsDeser at line 1 column 40"},
      {R"([{"name":"a","type":"json_object","options":true}])",
       "invalid type: boolean `true`, expected struct JsonObjectOptions at line 1 column 48"},
      {R"([{"name":"a","type":"ip_addr","options":[1]}])",
       "invalid type: sequence, expected struct IpAddrOptions at line 1 column 41"},
      {R"([{"name":"a","type":"text","options":{"indexing":5}}])",
       "invalid type: integer `5`, expected struct TextFieldIndexing at line 1 column 50"},
      // required keys, the first missing one in table order
      {R"([{"name":"a","type":"u64","options":{"stored":true}}])",
       "missing field `indexed` at line 1 column 51"},
      {R"([{"name":"a","type":"u64","options":{"indexed":true}}])",
       "missing field `stored` at line 1 column 52"},
      {R"([{"name":"a","type":"date","options":{"indexed":true,"stored":true}}])",
       "missing field `fieldnorms` at line 1 column 67"},
      {R"([{"name":"a","type":"facet","options":{}}])",
       "missing field `stored` at line 1 column 40"},
      {R"([{"name":"a","type":"bytes","options":{"indexed":true,"stored":true}}])",
       "missing field `fast` at line 1 column 68"},
      {R"([{"name":"a","type":"ip_addr","options":{"fast":true,"fieldnorms":true}}])",
       "missing field `stored` at line 1 column 71"},
      {R"([{"name":"a","type":"json_object","options":{"stored":true}}])",
       "missing field `fast` at line 1 column 59"},
      {R"([{"name":"a","type":"json_object","options":{"fast":true}}])",
       "missing field `stored` at line 1 column 57"},
      // values of the wrong kind
      {R"([{"name":"a","type":"u64","options":{"indexed":"yes","stored":true}}])",
       "invalid type: string \"yes\", expected a boolean at line 1 column 52"},
      {R"([{"name":"a","type":"date","options":{"indexed":true,"fieldnorms":null,"stored":true}}])",
       "invalid type: null, expected a boolean at line 1 column 70"},
      {R"([{"name":"a","type":"text","options":{"stored":null}}])",
       "invalid type: null, expected a boolean at line 1 column 51"},
      {R"([{"name":"a","type":"text","options":{"indexing":{"tokenizer":7}}}])",
       "invalid type: integer `7`, expected a string at line 1 column 63"},
      {R"([{"name":"a","type":"text","options":{"indexing":{"record":"Basic"}}}])",
       "unknown variant `Basic`, expected one of `basic`, `freq`, `position` at line 1 column 66"},
      {R"([{"name":"a","type":"date","options":{"indexed":true,"fieldnorms":true,"stored":true,"precision":"hours"}}])",
       "unknown variant `hours`, expected one of `seconds`, `milliseconds`, `microseconds`, "
       "`nanoseconds` at line 1 column 104"},
      {R"([{"name":"a","type":"date","options":{"indexed":true,"fieldnorms":true,"stored":true,"precision":4}}])",
       "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 98"},
      {R"([{"name":"a","type":"u64","options":{"indexed":true,"indexed":true,"stored":true}}])",
       "duplicate field `indexed` at line 1 column 61"},
      {R"([{"name":"a","type":"text","options":{"indexing":{"record":"freq","record":"basic"}}}])",
       "duplicate field `record` at line 1 column 74"},
      // the fast option of text and JSON object fields
      {R"([{"name":"a","type":"text","options":{"fast":{}}}])",
       "data did not match any variant of untagged enum FastFieldTextOptions at line 1 column 47"},
      {R"([{"name":"a","type":"text","options":{"fast":null}}])",
       "data did not match any variant of untagged enum FastFieldTextOptions at line 1 column 49"},
      {R"([{"name":"a","type":"text","options":{"fast":{"with_tokenizer":1}}}])",
       "data did not match any variant of untagged enum FastFieldTextOptions at line 1 column 65"},
      {R"([{"name":"a","type":"json_object","options":{"stored":true,"fast":"raw"}}])",
       "data did not match any variant of untagged enum FastFieldTextOptions at line 1 column 71"},
      // syntax: broken text, trailing text, nesting
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 0"},
      {"[{\"name\":\"a\",\n\"type\":tru}]",
       "syntax error while parsing value - invalid literal; last read: '\"type\":tru}' at line 2 "
       "column 11"},
      {R"([] x)",
       "syntax error while parsing value - invalid literal; last read: '[] x'; expected end of "
       "input at line 1 column 4"},
      {R"([]])",
       "syntax error while parsing value - unexpected ']'; expected end of input at line 1 column "
       "3"},
      {R"([{"name":"a","type":"facet","options":{"stored":true}})",
       "syntax error while parsing array - unexpected end of input; expected ']' at line 1 column "
       "54"},
  };
  for (const Case& c : cases) {
    // Names the input in the failure output, since the cases share one expectation line.
    SCOPED_TRACE(c.json);
    EXPECT_THAT(schema_from_json(c.json), IsErrWithText(c.text));
  }
}

TEST(SchemaJsonTest, ReportsTheFirstProblemInDocumentOrder) {
  // The wrong name comes before the broken text that follows it.
  EXPECT_THAT(schema_from_json(R"([{"name":5, garbage)"),
              IsErrWithText("invalid type: integer `5`, expected a string at line 1 column 10"));
  // A syntax error inside a value that is set aside comes first.
  EXPECT_THAT(schema_from_json(R"([{"options":{"a":[}, "name":5}])"),
              IsErrWithText("syntax error while parsing value - unexpected '}'; expected '[', "
                            "'{', or a literal at line 1 column 19"));
  // "name" missing is reported before an unknown type.
  EXPECT_THAT(schema_from_json(R"([{"type":"nope","options":{}}])"),
              IsErrWithText("missing field `name` at line 1 column 29"));
}

TEST(SchemaJsonTest, ErrorsCarryLineAndColumnAndADebugForm) {
  // The position is that of the brace closing the empty options object. On the fourth line, three
  // spaces, ten characters of key and colon, one space and the opening brace put it in column 16,
  // which also shows that columns restart on each line.
  auto read =
      schema_from_json("[\n  {\"name\": \"a\",\n   \"type\": \"facet\",\n   \"options\": {}}\n]");
  ASSERT_TRUE(read.is_err());
  // message() leaves out the position, which line() and column() give separately.
  EXPECT_EQ(read.error().message(), "missing field `stored`");
  EXPECT_EQ(read.error().line(), 4);
  EXPECT_EQ(read.error().column(), 16);
  EXPECT_EQ(read.error().debug(), "Error(\"missing field `stored`\", line: 4, column: 16)");
}

TEST(SchemaJsonTest, BoundsTheNesting) {
  // The arrays sit under an unknown key, so the limit must hold for ignored values too; a
  // recursive reader without one could exhaust the stack here. The text before them is 57
  // characters long, so column 183 falls on the 126th opening bracket.
  const std::string deep_ignored = R"([{"name":"a","type":"facet","options":{"stored":true,"x":)" +
                                   std::string(100000, '[') + std::string(100000, ']') + "}}]";
  EXPECT_THAT(schema_from_json(deep_ignored),
              IsErrWithText("recursion limit exceeded at line 1 column 183"));
  // One hundred arrays inside the outer array, the field object and the options object make 103
  // open levels, which must still be accepted.
  const std::string shallow = R"([{"name":"a","type":"facet","options":{"stored":true,"x":)" +
                              std::string(100, '[') + std::string(100, ']') + "}}]";
  EXPECT_THAT(schema_from_json(shallow), IsOk());
}

}  // namespace
}  // namespace kestrix::schema
