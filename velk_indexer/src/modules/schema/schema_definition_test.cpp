/*
 * Takes schema definitions from JSON text to an engine schema and back to JSON, and checks every
 * stage. Text goes through parse_json, SchemaDefinition::from_json and build_schema, and
 * describe_fields then answers from the built schema, so a fault in any step shows up as a wrong
 * field type or a wrong text. Refusals are tested at the stage that raises them: malformed
 * definitions in from_json, bad names and tokenizers in build_schema. The small builders at the
 * top make the expected engine types, and the tests share only a constant case table.
 */
#include "velk_indexer/schema/schema_definition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx/testkit/matchers.h"

namespace velk_indexer {
namespace schema_definition_test {
namespace {

namespace ks = kestrix::schema;
using kx::testkit::IsErrWithText;

// Takes the value without a check, so the text must be well-formed JSON. The refused definitions
// meet this too: their errors have to come from SchemaDefinition::from_json, not from the JSON
// parser.
Json parse(std::string_view text) { return parse_json(text).value(); }

// Expected indexing of text and JSON fields. Field norms are on in every case; only the tokenizer
// and the record option vary between types.
ks::TextFieldIndexing indexing(std::string tokenizer, ks::IndexRecordOption record) {
  ks::TextFieldIndexing options;
  options.tokenizer = ks::TokenizerName(std::move(tokenizer));
  options.record = record;
  options.fieldnorms = true;
  return options;
}

// An unindexed field is expressed by passing nullopt as the index, independently of the stored and
// fast flags. Both "text" and "str" definitions end up as this one engine type and differ only in
// their indexing.
ks::FieldType text(std::optional<ks::TextFieldIndexing> index, bool stored, bool fast) {
  return ks::FieldType::str(ks::TextOptions{.indexing = std::move(index),
                                            .stored = stored,
                                            .fast = ks::FastFieldTextOptions::enabled(fast),
                                            .coerce = false});
}

// Field norms follow the indexed flag: numeric(false, true, false) is stored only, with norms off
// as well. Booleans use these options too, while date, bytes and IP fields have option types of
// their own and are spelled out in the table.
ks::NumericOptions numeric(bool indexed, bool stored, bool fast) {
  return {
      .indexed = indexed, .fieldnorms = indexed, .fast = fast, .stored = stored, .coerce = false};
}

// The record option expected of indexed "text" and "json" fields; an indexed "str" field is
// expected with Basic instead.
constexpr auto POSITIONS = ks::IndexRecordOption::WithFreqsAndPositions;

// One field definition, in object or array form; the engine field type it
// must build (compared whole: tokenizer, record option, norms, stored, fast,
// coerce, precision) and what describe_fields answers for it.
struct Case {
  // A bare field definition without the schema around it; the test adds the two outer forms. The
  // field must be named "f", since the expected entry uses that name.
  std::string definition;
  ks::FieldType built;
  // The text of one object without the enclosing array brackets, with its keys in alphabetical
  // order, because the comparison is made on text.
  std::string described;
};

// The described type can differ from the defined one, because it is worked out from the built
// field. In these rows, "text" with the "raw" tokenizer is described as "str", and an unindexed
// "str" as "text", since without indexing no tokenizer is left to tell them apart.
const std::vector<Case>& cases() {
  // Built on the first call and kept for the whole run. Rows that leave members out pin the
  // defaults: stored and indexed true, fast false. Others pin what is ignored: "en_stem" on a
  // "str" field still gives "raw", and a tokenizer on an unindexed "u64" changes nothing.
  static const std::vector<Case> all = {
      {R"({"name":"f","type":"text"})", text(indexing("default", POSITIONS), true, false),
       R"({"fast":false,"indexed":true,"name":"f","stored":true,"type":"text"})"},
      {R"({"name":"f","type":"text","tokenizer":"raw","stored":false,"fast":true})",
       text(indexing("raw", POSITIONS), false, true),
       R"({"fast":true,"indexed":true,"name":"f","stored":false,"type":"str"})"},
      {R"({"name":"f","type":"text","indexed":false,"tokenizer":"raw"})",
       text(std::nullopt, true, false),
       R"({"fast":false,"indexed":false,"name":"f","stored":true,"type":"text"})"},
      {R"({"name":"f","type":"str","tokenizer":"en_stem"})",
       text(indexing("raw", ks::IndexRecordOption::Basic), true, false),
       R"({"fast":false,"indexed":true,"name":"f","stored":true,"type":"str"})"},
      {R"({"name":"f","type":"str","indexed":false,"fast":true})", text(std::nullopt, true, true),
       R"({"fast":true,"indexed":false,"name":"f","stored":true,"type":"text"})"},
      {R"(["f","u64",false])", ks::FieldType::u64(numeric(true, false, false)),
       R"({"fast":false,"indexed":true,"name":"f","stored":false,"type":"u64"})"},
      {R"({"name":"f","type":"u64","indexed":false,"tokenizer":"whitespace"})",
       ks::FieldType::u64(numeric(false, true, false)),
       R"({"fast":false,"indexed":false,"name":"f","stored":true,"type":"u64"})"},
      {R"({"type":{"u64":null},"name":"f"})", ks::FieldType::u64(numeric(true, true, false)),
       R"({"fast":false,"indexed":true,"name":"f","stored":true,"type":"u64"})"},
      {R"(["f","i64",true,true,true])", ks::FieldType::i64(numeric(true, true, true)),
       R"({"fast":true,"indexed":true,"name":"f","stored":true,"type":"i64"})"},
      {R"({"name":"f","type":"f64","fast":true,"indexed":false})",
       ks::FieldType::f64(numeric(false, true, true)),
       R"({"fast":true,"indexed":false,"name":"f","stored":true,"type":"f64"})"},
      {R"({"name":"f","type":"bool"})", ks::FieldType::boolean(numeric(true, true, false)),
       R"({"fast":false,"indexed":true,"name":"f","stored":true,"type":"bool"})"},
      {R"({"name":"f","type":"date","fast":true})",
       ks::FieldType::date(
           ks::DateOptions{.indexed = true,
                           .fieldnorms = true,
                           .fast = true,
                           .stored = true,
                           .precision = kestrix_common::DateTimePrecision::Seconds}),
       R"({"fast":true,"indexed":true,"name":"f","stored":true,"type":"date"})"},
      {R"({"name":"f","type":"bytes"})",
       ks::FieldType::bytes(
           ks::BytesOptions{.indexed = true, .fieldnorms = false, .fast = false, .stored = true}),
       R"({"fast":false,"indexed":true,"name":"f","stored":true,"type":"bytes"})"},
      {R"(["f","json",true,true,true,"en_stem"])",
       ks::FieldType::json_object(
           ks::JsonObjectOptions{.stored = true,
                                 .indexing = indexing("en_stem", POSITIONS),
                                 .fast = ks::FastFieldTextOptions::enabled(true),
                                 .expand_dots_enabled = false}),
       R"({"fast":true,"indexed":true,"name":"f","stored":true,"type":"json"})"},
      {R"({"name":"f","type":"json","indexed":false,"stored":false})",
       ks::FieldType::json_object(ks::JsonObjectOptions{}),
       R"({"fast":false,"indexed":false,"name":"f","stored":false,"type":"json"})"},
      {R"({"name":"f","type":"ip","indexed":false,"fast":true})",
       ks::FieldType::ip_addr(
           ks::IpAddrOptions{.fast = true, .stored = true, .indexed = false, .fieldnorms = false}),
       R"({"fast":true,"indexed":false,"name":"f","stored":true,"type":"ip"})"},
      {R"({"name":"f","type":"ip"})",
       ks::FieldType::ip_addr(
           ks::IpAddrOptions{.fast = false, .stored = true, .indexed = true, .fieldnorms = true}),
       R"({"fast":false,"indexed":true,"name":"f","stored":true,"type":"ip"})"},
  };
  return all;
}

TEST(SchemaDefinitionTest, BuildsAndDescribesEachType) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.definition);
    // A schema may be an object with a "fields" member or an array whose single element is the
    // field list. For the definition ["f","u64",false] the second form is therefore
    // [[["f","u64",false]]], and both must give the same result.
    for (const std::string& form :
         {R"({"fields":[)" + c.definition + "]}", "[[" + c.definition + "]]"}) {
      Json value = parse(form);
      auto def = SchemaDefinition::from_json(value);
      // An ASSERT leaves the whole test, not just this round of the loop, so later cases do not
      // run after a failure here. It has to stop, because the next step reads the definition out
      // of the result.
      ASSERT_TRUE(def.is_ok()) << def.error().to_string();
      auto schema = build_schema(def->fields);
      ASSERT_TRUE(schema.is_ok()) << schema.error().to_string();
      // Checked before field 0 is read, so that an empty schema stops the test instead of being
      // indexed.
      ASSERT_EQ(schema->num_fields(), 1u);
      EXPECT_EQ(schema->get_field_entry(ks::Field(0)), ks::FieldEntry("f", c.built))
          << schema->get_field_entry(ks::Field(0)).debug();
      // Only the built schema is passed in, so the description cannot copy anything from the
      // definition.
      EXPECT_EQ(write_json(describe_fields(*schema)), "[" + c.described + "]");
    }
  }
}

TEST(SchemaDefinitionTest, FieldsAreNumberedInListOrder) {
  // Mixes object and array definitions in one list, and carries an unknown member "extra" that
  // must not cause a refusal.
  Json value = parse(R"({"fields":[{"name":"title","type":"text"},["count","u64"],
                                    {"name":"at","type":"date","stored":false}],"extra":1})");
  auto def = SchemaDefinition::from_json(value);
  ASSERT_TRUE(def.is_ok()) << def.error().to_string();
  // The two-element array leaves out everything after the type, so this holds only while the
  // parser's defaults equal FieldDefinition's own member defaults. Changing one without the other
  // breaks it.
  EXPECT_EQ(def->fields[1], (FieldDefinition{.name = "count", .type = FieldType::U64}));
  auto schema = build_schema(def->fields);
  ASSERT_TRUE(schema.is_ok());
  EXPECT_THAT(schema->get_field("title"), kx::testkit::IsOkAndEq(ks::Field(0)));
  EXPECT_THAT(schema->get_field("count"), kx::testkit::IsOkAndEq(ks::Field(1)));
  EXPECT_THAT(schema->get_field("at"), kx::testkit::IsOkAndEq(ks::Field(2)));
  EXPECT_EQ(write_json(describe_fields(*schema)),
            R"([{"fast":false,"indexed":true,"name":"title","stored":true,"type":"text"},)"
            R"({"fast":false,"indexed":true,"name":"count","stored":true,"type":"u64"},)"
            R"({"fast":false,"indexed":true,"name":"at","stored":false,"type":"date"}])");

  // An empty list is a valid schema with no fields, and is described as an empty array rather than
  // refused.
  Json empty = parse(R"({"fields":[]})");
  auto none = SchemaDefinition::from_json(empty);
  ASSERT_TRUE(none.is_ok());
  auto empty_schema = build_schema(none->fields);
  ASSERT_TRUE(empty_schema.is_ok());
  EXPECT_EQ(empty_schema->num_fields(), 0u);
  EXPECT_EQ(write_json(describe_fields(*empty_schema)), "[]");
}

// Field numbers go past what a document can carry (16 bits); building the
// schema still succeeds, numbering every field.
TEST(SchemaDefinitionTest, BuildsMoreFieldsThanADocumentCanAddress) {
  std::vector<FieldDefinition> fields;
  // 65,537 is one more than 16 bits can number: the fields run from 0 to 65,536, and only the last
  // one falls outside the range.
  for (size_t i = 0; i < 65'537; ++i) {
    fields.push_back({.name = "f" + std::to_string(i), .type = FieldType::U64});
  }
  auto schema = build_schema(fields);
  ASSERT_TRUE(schema.is_ok()) << schema.error().to_string();
  EXPECT_EQ(schema->num_fields(), 65'537u);
  // Cut to 16 bits, 65,536 would become 0, so finding the last field under its full number shows
  // that nothing was truncated.
  EXPECT_THAT(schema->get_field("f65536"), kx::testkit::IsOkAndEq(ks::Field(65'536)));
}

// No definition makes a facet field, but an index made otherwise may hold one.
TEST(SchemaDefinitionTest, DescribesFacetFieldsOfTheEngine) {
  // Uses the engine's builder directly, since build_schema has no field type for facets.
  ks::SchemaBuilder builder;
  // Only stored can differ between the two facets; the description must report fast and indexed as
  // true although neither is set here.
  ASSERT_TRUE(builder.add_facet_field("tags", ks::FacetOptions{.stored = false}).is_ok());
  ASSERT_TRUE(builder.add_facet_field("cats", ks::FacetOptions{.stored = true}).is_ok());
  // build() is called on the moved builder, which must not be used afterwards.
  const ks::Schema schema = std::move(builder).build();
  EXPECT_EQ(write_json(describe_fields(schema)),
            R"([{"fast":true,"indexed":true,"name":"tags","stored":false,"type":"facet"},)"
            R"({"fast":true,"indexed":true,"name":"cats","stored":true,"type":"facet"}])");
}

TEST(SchemaDefinitionTest, RefusesDefinitionsOfTheWrongForm) {
  struct Refusal {
    std::string definition;
    std::string message;
  };
  // Each message starts with the path to the offending part, counting fields from 0. Array
  // elements are reported under their member name, so a null in third place of ["a","u64",null] is
  // an error at "stored". An explicit null is refused where a missing member would take its
  // default. Type names are case-sensitive, and the object form of a type needs exactly one key
  // with a null value.
  const Refusal refusals[] = {
      {R"({"fields":[{"name":"a","type":"Text"}]})",
       R"(schema.fields[0].type: unknown field type "Text", expected one of "text", "str", )"
       R"("u64", "i64", "f64", "date", "bytes", "json", "bool", "ip")"},
      {R"({"fields":[{"name":"a","type":"facet"}]})",
       R"(schema.fields[0].type: unknown field type "facet", expected one of "text", "str", )"
       R"("u64", "i64", "f64", "date", "bytes", "json", "bool", "ip")"},
      {R"({"fields":[{"name":"a","type":"u64"},{"name":"b","type":"text","stored":null}]})",
       "schema.fields[1].stored: expected a boolean, found null"},
      {R"({"fields":[{"name":"a","type":"u64","fast":"yes"}]})",
       "schema.fields[0].fast: expected a boolean, found a string"},
      {R"({"fields":[{"name":"a","type":"text","tokenizer":null}]})",
       "schema.fields[0].tokenizer: expected a string, found null"},
      {R"({"fields":[["a"]]})",
       "schema.fields[0]: expected an array of 2 to 6 elements, found 1 element"},
      {R"({"fields":[["a","text",true,true,false,"default",1]]})",
       "schema.fields[0]: expected an array of 2 to 6 elements, found 7 elements"},
      {R"({"fields":[{"name":"a","type":{"u64":null,"i64":null}}]})",
       "schema.fields[0].type: expected an object with a field type name as its only key and "
       "null as its value"},
      {R"({"fields":[{"name":"a","type":{"u64":{}}}]})",
       "schema.fields[0].type: expected an object with a field type name as its only key and "
       "null as its value"},
      {R"({"fields":[{"name":"a","type":{}}]})",
       "schema.fields[0].type: expected an object with a field type name as its only key and "
       "null as its value"},
      {R"({"fields":[{"name":"a","type":7}]})",
       "schema.fields[0].type: expected a field type name, found a number"},
      {R"({"fields":[{"type":"text"}]})", "schema.fields[0]: missing member \"name\""},
      {R"({"fields":[{"name":1,"type":"text"}]})",
       "schema.fields[0].name: expected a string, found a number"},
      {R"({"fields":[["a","u64",null]]})",
       "schema.fields[0].stored: expected a boolean, found null"},
      {R"({"fields":[{"name":"a","type":"u64"},null]})",
       "schema.fields[1]: expected an object or an array, found null"},
      {R"({"fields":["title"]})",
       "schema.fields[0]: expected an object or an array, found a string"},
      {R"({"field":[]})", "schema: missing member \"fields\""},
      {R"({"fields":{"name":"a","type":"text"}})",
       "schema.fields: expected an array, found an object"},
      {R"({"fields":null})", "schema.fields: expected an array, found null"},
      {R"([[],[]])", "schema: expected an array of 1 element, found 2 elements"},
      {R"([])", "schema: expected an array of 1 element, found 0 elements"},
      {R"("fields")", "schema: expected an object or an array, found a string"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.definition);
    Json value = parse(r.definition);
    EXPECT_THAT(SchemaDefinition::from_json(value), IsErrWithText(r.message));
  }
}

// What the engine would refuse, at once or at the first commit, is refused
// as an invalid schema naming the first offending field.
TEST(SchemaDefinitionTest, RefusesWhatTheEngineWouldRefuse) {
  // Holds finished field definitions instead of JSON, so these cases exercise build_schema alone.
  struct Refusal {
    std::vector<FieldDefinition> fields;
    std::string message;
  };
  // The number in a message is the field's zero-based place in the list. For a duplicate name the
  // later field is blamed: two fields "a" give "field 1", even though their types differ.
  // Tokenizer names are case-sensitive, so "Default" is unknown while "default" is the one text
  // fields use.
  const Refusal refusals[] = {
      {{{.name = "a", .type = FieldType::Text}, {.name = "a", .type = FieldType::U64}},
       "Invalid schema: field 1 \"a\": Schema error: 'Field already exists in schema a'"},
      {{{.name = "", .type = FieldType::Str}},
       "Invalid schema: field 0 \"\": Schema error: 'Invalid field name \"\": a field name must "
       "not be empty and must not start with \"-\"'"},
      {{{.name = "ok", .type = FieldType::Bool}, {.name = "-x", .type = FieldType::Date}},
       "Invalid schema: field 1 \"-x\": Schema error: 'Invalid field name \"-x\": a field name "
       "must not be empty and must not start with \"-\"'"},
      {{{.name = "title", .type = FieldType::Text},
        {.name = "body", .type = FieldType::Text, .tokenizer = "nope"}},
       "Invalid schema: field 1 \"body\": unknown tokenizer \"nope\""},
      {{{.name = "attrs", .type = FieldType::JsonObject, .tokenizer = "Default"}},
       "Invalid schema: field 0 \"attrs\": unknown tokenizer \"Default\""},
      // A name refused by the builder is met before a later field's tokenizer.
      {{{.name = "t", .type = FieldType::Text, .tokenizer = "nope"},
        {.name = "t", .type = FieldType::Text}},
       "Invalid schema: field 1 \"t\": Schema error: 'Field already exists in schema t'"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    auto built = build_schema(r.fields);
    EXPECT_THAT(built, IsErrWithText(r.message));
    // Stops here if the build succeeded, because the next line reads the error.
    ASSERT_TRUE(built.is_err());
    // The text alone does not show which kind of AppError was returned, so the alternative is
    // checked as well.
    EXPECT_TRUE(built.error().is<AppError::InvalidSchema>());
  }
  // Every type goes through the name check, not only text.
  for (FieldType type :
       {FieldType::Text, FieldType::Str, FieldType::U64, FieldType::I64, FieldType::F64,
        FieldType::Date, FieldType::Bytes, FieldType::JsonObject, FieldType::Bool, FieldType::Ip}) {
    SCOPED_TRACE(field_type_name(type));
    // The name "-" is not empty, so it can only be refused by the rule against a leading "-".
    auto built = build_schema({{.name = "-", .type = type}});
    ASSERT_TRUE(built.is_err());
    EXPECT_TRUE(built.error().is<AppError::InvalidSchema>());
  }
  // A tokenizer that no indexing uses is never resolved, so never refused:
  // "str" indexes with "raw", other types and unindexed text take none.
  const std::vector<FieldDefinition> unused = {
      {.name = "s", .type = FieldType::Str, .tokenizer = "nope"},
      {.name = "n", .type = FieldType::U64, .tokenizer = "nope"},
      {.name = "t", .type = FieldType::Text, .indexed = false, .tokenizer = "nope"},
      {.name = "j", .type = FieldType::JsonObject, .indexed = false, .tokenizer = "nope"},
      {.name = "w", .type = FieldType::Text, .tokenizer = "whitespace"},
      {.name = "e", .type = FieldType::Text, .tokenizer = "en_stem"}};
  // All six fields go into one schema, so a single wrongly resolved "nope" fails the build. The
  // last two fields do use their tokenizers, which shows that "whitespace" and "en_stem" are known
  // names.
  auto built = build_schema(unused);
  // The streamed part is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(built.is_ok()) << built.error().to_string();
}

TEST(SchemaDefinitionTest, TypeNamesRoundTrip) {
  // Casts 0 to 9, which relies on the ten types being numbered from zero without gaps. The bound
  // does not follow the enum: a type added at the end is left out until it is raised.
  for (int i = 0; i < 10; ++i) {
    const auto type = static_cast<FieldType>(i);
    EXPECT_EQ(field_type_from_name(field_type_name(type)), type);
  }
  // The lookup is exact, with neither case folding nor trimming, and answers nullopt for an
  // unknown name.
  EXPECT_EQ(field_type_from_name("TEXT"), std::nullopt);
  EXPECT_EQ(field_type_from_name("text "), std::nullopt);
}

}  // namespace
}  // namespace schema_definition_test
}  // namespace velk_indexer
