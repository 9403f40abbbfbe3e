/*
 * Exercises the schema API from building through lookup to analyzer resolution, checking results,
 * error texts and debug strings. Most tests fill a SchemaBuilder, consume it with
 * std::move(builder).build(), and then query the finished Schema, so nothing is added after the
 * build. Field ids follow the order of the add calls, which is why expectations such as Field(1)
 * depend on the order of the lines above them. Table-driven tests loop over local Case rows and
 * set SCOPED_TRACE so that a failure names its row. ASSERT is used where later lines rely on the
 * result, EXPECT where the test can go on.
 */
#include "kestrix/schema/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/schema/analyzers.h"
#include "kx/testkit/matchers.h"

namespace kestrix::schema {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;

// Sets only the tokenizer, so record and fieldnorms keep the TextFieldIndexing defaults, Basic and
// true. Tests that need other values change the returned options, as the per-entry query test
// does.
TextOptions indexed_text(std::string_view tokenizer = "default") {
  TextOptions options;
  options.indexing = TextFieldIndexing().set_tokenizer(tokenizer);
  return options;
}

// Ids start at 0 and grow by one with each accepted add, whatever the field type: two text fields
// take 0 and 1, so the u64 field gets 2.
TEST(SchemaTest, NumbersFieldsInOrderOfAdditionAndLooksThemUpExactly) {
  SchemaBuilder builder;
  EXPECT_THAT(builder.add_text_field("title", indexed_text()), IsOkAndEq(Field(0)));
  EXPECT_THAT(builder.add_text_field("body", indexed_text()), IsOkAndEq(Field(1)));
  EXPECT_THAT(builder.add_u64_field("id", NumericOptions{.indexed = true}), IsOkAndEq(Field(2)));
  const Schema schema = std::move(builder).build();

  EXPECT_EQ(schema.num_fields(), 3u);
  EXPECT_THAT(schema.get_field("body"), IsOkAndEq(Field(1)));
  // Lookup is case-sensitive, so "Body" misses the existing "body", and the error repeats the name
  // exactly as it was asked for.
  EXPECT_THAT(schema.get_field("Body"), IsErrWithText("The field does not exist: 'Body'"));
  EXPECT_EQ(schema.get_field_name(Field(2)), "id");
  EXPECT_EQ(schema.get_field_entry(Field(0)).field_type().kind(), FieldType::Kind::Str);

  // Each id is joined with its name in one string, so the comparison catches a wrong order as well
  // as an id paired with the wrong entry.
  std::vector<std::string> seen;
  for (const auto& [field, entry] : schema.fields()) {
    seen.push_back(std::to_string(field.field_id()) + ":" + entry.name());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0:title", "1:body", "2:id"}));
}

// A clash is decided by name alone. The text field "title" blocks a u64 field and a facet of the
// same name, through the typed adder and through add_field alike.
TEST(SchemaTest, RefusesANameAddedTwiceAndKeepsTheBuilderAsItWas) {
  SchemaBuilder builder;
  ASSERT_THAT(builder.add_text_field("title", TextOptions{}), IsOk());
  EXPECT_THAT(builder.add_u64_field("title", NumericOptions{}),
              IsErrWithText("Schema error: 'Field already exists in schema title'"));
  EXPECT_THAT(builder.add_field(FieldEntry("title", FieldType::facet(FacetOptions{}))),
              IsErrWithText("Schema error: 'Field already exists in schema title'"));
  // A refused add must not use up an id. After two refusals the count is still 1, so "count"
  // becomes Field(1) and not Field(3).
  EXPECT_EQ(builder.num_fields(), 1u);
  EXPECT_THAT(builder.add_i64_field("count", NumericOptions{}), IsOkAndEq(Field(1)));
  const Schema schema = std::move(builder).build();
  EXPECT_EQ(schema.num_fields(), 2u);
  // The kind is still Str, which shows that neither refused entry replaced the first one.
  EXPECT_EQ(schema.get_field_entry(Field(0)).field_type().kind(), FieldType::Kind::Str);
}

TEST(SchemaTest, TypedAddersAndEntryConstructorsCheckTheFieldNameRule) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Only an empty name or a leading "-" is refused. A dash further in ("ti-tle", "x-"), a dot, a
  // lone space and non-ASCII letters all pass.
  const Case cases[] = {
      {"", false}, {"-", false},    {"-title", false}, {"ti-tle", true}, {"a.b", true},
      {" ", true}, {"Größe", true}, {"UPPER", true},   {"x-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name " + kx::quote(c.name));
    EXPECT_EQ(is_valid_field_name(c.name), c.valid);
    // The expected text is built with the same kx::quote that renders names elsewhere, so one
    // string serves all the refused rows and must match every adder's message.
    const std::string refusal = "Schema error: 'Invalid field name " + kx::quote(c.name) +
                                ": a field name must not be empty and must not start with \"-\"'";
    // Every typed adder checks.
    std::vector<kx::Result<Field, KestrixError>> added;
    {
      // Each adder gets its own builder. With a shared one, the second add of a valid name would
      // fail as a duplicate, and the check for Field(0) below could not hold for all results.
      SchemaBuilder b;
      added.push_back(b.add_text_field(c.name, TextOptions{}));
    }
    // Makes a new builder for each call and collects the result, so the typed adders can be judged
    // together in the loop below.
    auto each = [&](auto add) {
      SchemaBuilder b;
      added.push_back(add(b));
    };
    each([&](SchemaBuilder& b) { return b.add_u64_field(c.name, NumericOptions{}); });
    each([&](SchemaBuilder& b) { return b.add_i64_field(c.name, NumericOptions{}); });
    each([&](SchemaBuilder& b) { return b.add_f64_field(c.name, NumericOptions{}); });
    each([&](SchemaBuilder& b) { return b.add_bool_field(c.name, NumericOptions{}); });
    each([&](SchemaBuilder& b) { return b.add_date_field(c.name, DateOptions{}); });
    each([&](SchemaBuilder& b) { return b.add_facet_field(c.name, FacetOptions{}); });
    each([&](SchemaBuilder& b) { return b.add_bytes_field(c.name, BytesOptions{}); });
    each([&](SchemaBuilder& b) { return b.add_json_field(c.name, JsonObjectOptions{}); });
    each([&](SchemaBuilder& b) { return b.add_ip_addr_field(c.name, IpAddrOptions{}); });
    for (const auto& r : added) {
      // A valid name is the first field of its own builder, hence Field(0) for each adder.
      if (c.valid) {
        EXPECT_THAT(r, IsOkAndEq(Field(0)));
      } else {
        EXPECT_THAT(r, IsErrWithText(refusal));
      }
    }
    // The typed entry constructors (the path of add_field for typed entries)
    // check the same way.
    auto entry = FieldEntry::new_u64(c.name, NumericOptions{});
    EXPECT_EQ(entry.is_ok(), c.valid);
    if (!c.valid) {
      EXPECT_THAT(entry, IsErrWithText(refusal));
    }
    // For this second constructor only success or failure is compared; the wording is checked on
    // new_u64 above.
    EXPECT_EQ(FieldEntry::new_ip_addr(c.name, IpAddrOptions{}).is_ok(), c.valid);
  }
}

// The counterpart of the name rule test: an entry made with the plain FieldEntry constructor goes
// through add_field even with the names "-odd" and "", which the typed adders refuse. The two adds
// still get ids 0 and 1 in order.
TEST(SchemaTest, AddFieldTakesAPlainEntryWithoutCheckingItsName) {
  SchemaBuilder builder;
  EXPECT_THAT(builder.add_field(FieldEntry("-odd", FieldType::u64(NumericOptions{}))),
              IsOkAndEq(Field(0)));
  EXPECT_THAT(builder.add_field(FieldEntry("", FieldType::u64(NumericOptions{}))),
              IsOkAndEq(Field(1)));
  const Schema schema = std::move(builder).build();
  // Lookup applies no name rule either, so the empty name finds its field like any other.
  EXPECT_THAT(schema.get_field(""), IsOkAndEq(Field(1)));
}

TEST(SchemaTest, AnswersThePerEntryQueriesByFieldType) {
  // One row holds a field type and the expected answer to each query. In this table record is
  // std::nullopt exactly in the rows where indexed is false.
  struct Case {
    std::string what;
    FieldType type;
    bool indexed, stored, fast, fieldnorms;
    std::optional<IndexRecordOption> record;
  };
  // Leaves indexing unset, so this text field is fast and stored but has no postings, norms or
  // record option.
  TextOptions text_fast_only;
  text_fast_only.fast = FastFieldTextOptions::enabled(true);
  text_fast_only.stored = true;
  TextOptions text_indexed = indexed_text();
  // Going through the optional with -> is valid because indexed_text has filled indexing. The same
  // holds for text_no_norms below.
  text_indexed.indexing->record = IndexRecordOption::WithFreqsAndPositions;
  text_indexed.fast = FastFieldTextOptions::with_tokenizer("raw");
  TextOptions text_no_norms = indexed_text();
  text_no_norms.indexing->fieldnorms = false;
  JsonObjectOptions json_indexed;
  json_indexed.indexing = TextFieldIndexing().set_record(IndexRecordOption::WithFreqs);
  json_indexed.fast = FastFieldTextOptions::enabled(true);
  // The rows pin differences between types that are easy to miss. With fieldnorms set but no
  // index, u64 and date report no norms, while bytes and ip report them. A facet counts as indexed
  // and fast though only stored is given. The indexed JSON row reports no norms, even though its
  // TextFieldIndexing leaves fieldnorms at the default of true.
  const Case cases[] = {
      {"text with no indexing but fast", FieldType::str(text_fast_only), false, true, true, false,
       std::nullopt},
      {"text indexed", FieldType::str(text_indexed), true, false, true, true,
       IndexRecordOption::WithFreqsAndPositions},
      {"text without norms", FieldType::str(text_no_norms), true, false, false, false,
       IndexRecordOption::Basic},
      {"u64 indexed normed", FieldType::u64({.indexed = true, .fieldnorms = true}), true, false,
       false, true, IndexRecordOption::Basic},
      {"u64 norms without index", FieldType::u64({.indexed = false, .fieldnorms = true}), false,
       false, false, false, std::nullopt},
      {"f64 fast stored", FieldType::f64({.fast = true, .stored = true}), false, true, true, false,
       std::nullopt},
      {"bool indexed", FieldType::boolean({.indexed = true}), true, false, false, false,
       IndexRecordOption::Basic},
      {"date indexed normed", FieldType::date({.indexed = true, .fieldnorms = true, .fast = true}),
       true, false, true, true, IndexRecordOption::Basic},
      {"date norms without index", FieldType::date({.fieldnorms = true}), false, false, false,
       false, std::nullopt},
      {"facet", FieldType::facet({.stored = true}), true, true, true, false,
       IndexRecordOption::Basic},
      {"bytes norms without index", FieldType::bytes({.indexed = false, .fieldnorms = true}), false,
       false, false, true, std::nullopt},
      {"json indexed", FieldType::json_object(json_indexed), true, false, true, false,
       IndexRecordOption::WithFreqs},
      {"json plain", FieldType::json_object({.stored = true}), false, true, false, false,
       std::nullopt},
      {"ip norms without index", FieldType::ip_addr({.fast = true, .fieldnorms = true}), false,
       false, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name is the same for all rows because the answers are expected to depend on the type
    // alone.
    const FieldEntry entry("f", c.type);
    EXPECT_EQ(entry.is_indexed(), c.indexed);
    EXPECT_EQ(entry.is_stored(), c.stored);
    EXPECT_EQ(entry.is_fast(), c.fast);
    EXPECT_EQ(entry.has_fieldnorms(), c.fieldnorms);
    EXPECT_EQ(entry.field_type().index_record_option(), c.record);
  }
}

// Collects one code character per type into a string, so a single comparison fixes both the codes
// and their pairing with types: Str gives 's', Bool gives 'o', Facet gives 'h'. The code is the
// type byte written into terms, so changing one would make existing term bytes read as another
// type or as invalid.
TEST(SchemaTest, TermTypeCodesFollowTheVariantOrder) {
  std::string codes;
  for (const FieldType& t :
       {FieldType::str({}), FieldType::u64({}), FieldType::i64({}), FieldType::f64({}),
        FieldType::boolean({}), FieldType::date({}), FieldType::facet({}), FieldType::bytes({})}) {
    codes += static_cast<char>(to_code(t.value_type()));
  }
  const JsonObjectOptions json;
  codes += static_cast<char>(to_code(FieldType::json_object(json).value_type()));
  codes += static_cast<char>(to_code(FieldType::ip_addr({}).value_type()));
  EXPECT_EQ(codes, "suifodhbjp");
}

TEST(SchemaTest, OptionsAndEntriesPrintTheirDebugForms) {
  EXPECT_EQ(Field(3).debug(), "Field(3)");
  // A quote inside the name comes out escaped, so the debug text stays unambiguous.
  EXPECT_EQ(TokenizerName("en\"stem").debug(), "TokenizerName(\"en\\\"stem\")");
  // Setting one option through the chain must leave the others at their defaults.
  const TextFieldIndexing only_tokenizer = TextFieldIndexing().set_tokenizer("raw");
  EXPECT_EQ(only_tokenizer.record, IndexRecordOption::Basic);
  EXPECT_TRUE(only_tokenizer.fieldnorms);
  // A repeated setter replaces the earlier value: after "a" and then "b" the name is "b".
  EXPECT_EQ(TextFieldIndexing().set_tokenizer("a").set_tokenizer("b").tokenizer.name(), "b");

  EXPECT_EQ(TextOptions{}.debug(),
            "TextOptions { indexing: None, stored: false, fast: IsEnabled(false), coerce: false }");
  TextOptions text;
  // No tokenizer is set here, so the expected text below shows the name "default", while record
  // and fieldnorms show the values given.
  text.indexing = TextFieldIndexing()
                      .set_record(IndexRecordOption::WithFreqsAndPositions)
                      .set_fieldnorms(false);
  // Naming a tokenizer selects another variant than enabled(...), so it prints as
  // EnabledWithTokenizer instead of IsEnabled.
  text.fast = FastFieldTextOptions::with_tokenizer("raw");
  EXPECT_EQ(FieldEntry("title", FieldType::str(text)).debug(),
            "FieldEntry { name: \"title\", field_type: Str(TextOptions { indexing: "
            "Some(TextFieldIndexing { record: WithFreqsAndPositions, fieldnorms: false, "
            "tokenizer: TokenizerName(\"default\") }), stored: false, fast: EnabledWithTokenizer "
            "{ with_tokenizer: TokenizerName(\"raw\") }, coerce: false }) }");
  EXPECT_EQ(FieldType::u64({.indexed = true, .stored = true}).debug(),
            "U64(NumericOptions { indexed: true, fieldnorms: false, fast: false, stored: true, "
            "coerce: false })");
  EXPECT_EQ(FieldType::date({.precision = kestrix_common::DateTimePrecision::Milliseconds}).debug(),
            "Date(DateOptions { indexed: false, fieldnorms: false, fast: false, stored: false, "
            "precision: Milliseconds })");
  EXPECT_EQ(FieldType::facet({.stored = true}).debug(), "Facet(FacetOptions { stored: true })");
  EXPECT_EQ(
      FieldType::bytes({}).debug(),
      "Bytes(BytesOptions { indexed: false, fieldnorms: false, fast: false, stored: false })");
  EXPECT_EQ(FieldType::json_object({.expand_dots_enabled = true}).debug(),
            "JsonObject(JsonObjectOptions { stored: false, indexing: None, fast: IsEnabled(false), "
            "expand_dots_enabled: true })");
  EXPECT_EQ(
      FieldType::ip_addr({.fast = true}).debug(),
      "IpAddr(IpAddrOptions { fast: true, stored: false, indexed: false, fieldnorms: false })");
}

// find_field splits a dotted path into a field name and the rest of the path. The field names here
// overlap on purpose ("a" and "a.b"), so that several splits are possible.
TEST(SchemaTest, FindsAFieldByPathWithEscapedDots) {
  SchemaBuilder builder;
  ASSERT_THAT(builder.add_json_field("attrs", JsonObjectOptions{}), IsOk());
  ASSERT_THAT(builder.add_json_field("a.b", JsonObjectOptions{}), IsOk());
  ASSERT_THAT(builder.add_u64_field("a", NumericOptions{}), IsOk());
  // In memory this name is x\.y, with a real backslash; the doubled one is only C++ escaping. The
  // same applies to the paths in the table.
  ASSERT_THAT(builder.add_u64_field("x\\.y", NumericOptions{}), IsOk());
  const Schema schema = std::move(builder).build();
  struct Case {
    std::string path;
    // The expected field id and the remaining path, or std::nullopt when no field matches.
    std::optional<std::pair<uint32_t, std::string>> found;
  };
  // In "a.b.c" both "a" and "a.b" are fields, and the result is id 1 with "c", not id 2 with
  // "b.c". A path that is a whole field name leaves an empty rest. "a.c" resolves to the u64 field
  // "a", so a rest is returned for fields that are not JSON too.
  const Case cases[] = {
      {"attrs", std::pair<uint32_t, std::string>(0, "")},
      {"attrs.color.name", std::pair<uint32_t, std::string>(0, "color.name")},
      {"a.b.c", std::pair<uint32_t, std::string>(1, "c")},  // the longest prefix wins
      {"a.c", std::pair<uint32_t, std::string>(2, "c")},
      {"a\\.b.c", std::pair<uint32_t, std::string>(1, "c")},  // escapes removed
      {"x\\.y.z", std::pair<uint32_t, std::string>(3, "z")},  // taken as it stands first
      {"attrs\\.color", std::nullopt},                        // an escaped dot does not split
      {"missing.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto found = schema.find_field(c.path);
    // Must stop the test on a mismatch, because the lines below read both optionals after testing
    // only one.
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ(found->first.field_id(), c.found->first);
      EXPECT_EQ(found->second, c.found->second);
    }
  }
}

TEST(SchemaTest, CopiesShareOneContent) {
  SchemaBuilder builder;
  ASSERT_THAT(builder.add_text_field("title", TextOptions{}), IsOk());
  const Schema a = std::move(builder).build();
  const Schema b = a;  // NOLINT: the copy is the point
  // Comparing addresses shows that the copy refers to the same entry list and not to an equal
  // duplicate.
  EXPECT_EQ(&a.field_entries(), &b.field_entries());
  EXPECT_EQ(a, b);
  // A default Schema has no fields, so it differs from one that holds "title".
  EXPECT_NE(a, Schema());
  EXPECT_EQ(Schema().num_fields(), 0u);
}

// Analyzer names are only names until a segment writer resolves them.
TEST(SchemaTest, UnknownAnalyzersFailOnlyWhenResolved) {
  // Builds four fields that cover the cases: indexed text, a number, text that is fast without a
  // tokenizer, and text that is fast with one.
  SchemaBuilder builder;
  ASSERT_THAT(builder.add_text_field("title", indexed_text("en_stem")), IsOk());
  ASSERT_THAT(builder.add_u64_field("id", NumericOptions{.indexed = true}), IsOk());
  TextOptions fast_only;
  fast_only.fast = FastFieldTextOptions::enabled(true);
  ASSERT_THAT(builder.add_text_field("tag", fast_only), IsOk());
  TextOptions fast_raw;
  fast_raw.fast = FastFieldTextOptions::with_tokenizer("raw");
  ASSERT_THAT(builder.add_text_field("code", fast_raw), IsOk());
  const Schema good = std::move(builder).build();
  const tokenizer::TokenizerManager registry;
  auto indexing = indexing_analyzers(good, registry);
  ASSERT_THAT(indexing, IsOk());
  // The result has a slot for each field, also for those without a tokenizer, so it can be indexed
  // by field id.
  EXPECT_EQ(indexing->size(), 4u);
  auto fast = fast_field_analyzers(good, registry);
  ASSERT_THAT(fast, IsOk());
  ASSERT_EQ(fast->size(), 4u);
  // "title" is indexed but not fast, so its slot is empty here although indexing resolves
  // "en_stem" for it.
  EXPECT_FALSE((*fast)[0].has_value());
  EXPECT_FALSE((*fast)[2].has_value());  // IsEnabled(true) needs no analyzer
  EXPECT_TRUE((*fast)[3].has_value());

  // This schema has two unknown names in different roles: "nope" for indexing and "missing" for a
  // fast field. Each resolver therefore fails on its own field and does not report the other one.
  SchemaBuilder unknown;
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing().set_tokenizer("nope");
  ASSERT_THAT(unknown.add_u64_field("id", NumericOptions{.indexed = true}), IsOk());
  ASSERT_THAT(unknown.add_json_field("attrs", json), IsOk());
  TextOptions fast_unknown;
  fast_unknown.fast = FastFieldTextOptions::with_tokenizer("missing");
  ASSERT_THAT(unknown.add_text_field("body", fast_unknown), IsOk());
  const Schema bad = std::move(unknown).build();  // building accepts the names
  // The two errors differ in what they name: indexing reports the field ("attrs"), while the fast
  // resolver reports the tokenizer ("missing").
  EXPECT_THAT(indexing_analyzers(bad, registry),
              IsErrWithText("Schema error: 'Error getting tokenizer for field: attrs'"));
  EXPECT_THAT(fast_field_analyzers(bad, registry),
              IsErrWithText("An invalid argument was passed: 'Tokenizer \"missing\" not found'"));
}

}  // namespace
}  // namespace kestrix::schema
