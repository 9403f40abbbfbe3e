// labels: threaded
#include "velk_indexer/handlers/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/collector/top_docs.h"
#include "kestrix/core/searcher.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/index/index.h"
#include "kestrix/indexer/index_writer.h"
#include "kestrix/query/all_query.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/store/reader.h"
#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"
#include "velk_indexer/handlers/document_testing.h"
#include "velk_indexer/rpc/rpc.h"
#include "velk_indexer/schema/schema_definition.h"

namespace velk_indexer {
namespace document_test {
namespace {

namespace ks = kestrix::schema;
using kestrix_common::DateTime;
using ks::document::CompactDoc;
using ks::document::OwnedValue;
using kx::testkit::IsOk;

// The parsed value is taken without a check of the result, so this helper is meant for literals
// known to be JSON. Text that may fail to parse needs parse_json itself.
Json parse(std::string_view text) { return parse_json(text).value(); }

// Every service field type, stored, beside the numbering field "id".
std::vector<FieldDefinition> every_type() {
  // Sets the name and type alone. Every other setting keeps the default of FieldDefinition, so a
  // test that needs another one has to set it afterwards, as is done for "id".
  auto def = [](std::string name, FieldType type) {
    FieldDefinition out;
    out.name = std::move(name);
    out.type = type;
    return out;
  };
  FieldDefinition id = def("id", FieldType::U64);
  id.fast = true;
  // Eleven fields, listed out of name order. Output sorted by name therefore differs from output
  // in field order, which lets the text tests notice a missing sort. Tests that use field number
  // 500 rely on the list staying far shorter than that.
  return {id,
          def("title", FieldType::Text),
          def("tag", FieldType::Str),
          def("count", FieldType::U64),
          def("delta", FieldType::I64),
          def("price", FieldType::F64),
          def("when", FieldType::Date),
          def("blob", FieldType::Bytes),
          def("meta", FieldType::JsonObject),
          def("flag", FieldType::Bool),
          def("addr", FieldType::Ip)};
}

// A database folder with its engine index, writer and reader, as the index
// manager keeps them.
class Database {
 public:
  // The steps depend on each other: the metas with the schema must be saved in the folder before
  // open_existing can find an index there, and the writer and reader are then made from that
  // opened index.
  Database() {
    auto schema = build_schema(every_type());
    EXPECT_THAT(schema, IsOk());
    auto dir = kestrix::directory::MmapDirectory::open(temp_.path());
    EXPECT_THAT(dir, IsOk());
    EXPECT_THAT(kestrix::index::save_new_metas(schema.value(), {}, dir.value()), IsOk());
    auto index = kestrix::index::Index::open_existing(temp_.path());
    EXPECT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
    // Made from the index in its final place, since the local result has been moved from by now.
    auto writer = kestrix::indexer::IndexWriter::create(*index_, 50'000'000);
    EXPECT_THAT(writer, IsOk());
    writer_.emplace(std::move(writer).value());
    auto reader = index_->reader();
    EXPECT_THAT(reader, IsOk());
    reader_.emplace(std::move(reader).value());
  }

  const ks::Schema& schema() const { return index_->schema(); }

  // Takes the conversion of the handler but hands the document to the engine's writer directly, so
  // no index handle or coroutine is involved. A refused conversion returns before the writer is
  // touched. The document shows up in committed(), after the commit there.
  AppResult<uint64_t> add(const Json& document) {
    KX_TRY(CompactDoc doc, json_to_document(schema(), document));
    KX_TRY(uint64_t opstamp, writer_->add_document(std::move(doc)));
    return opstamp;
  }

  // Commits, reloads the reader and gives every stored document as JSON, keyed
  // by its "id".
  std::map<uint64_t, Json> committed() {
    EXPECT_THAT(writer_->commit(), IsOk());
    // The reload has to stand between the commit and current_searcher, so that the searcher picked
    // up next covers the documents just committed.
    EXPECT_THAT(reader_->reload_searcher(), IsOk());
    const kestrix::core::Searcher searcher = reader_->current_searcher();
    // The limit caps what the map can show: documents past 10,000 would be missing from it without
    // an error. The tests here add far fewer, one per case.
    auto top = searcher.search(kestrix::query::AllQuery(),
                               kestrix::collector::TopDocs::with_limit(10'000).value());
    EXPECT_THAT(top, IsOk());
    std::map<uint64_t, Json> out;
    for (const auto& [score, address] : top.value()) {
      auto doc = searcher.doc(address);
      EXPECT_THAT(doc, IsOk());
      Json json = testutil::doc_to_json(schema(), doc.value());
      // Read before the move on the next line empties the value. A document without "id" counts as
      // 0, and several such documents share that one map entry, the last one read replacing the
      // others.
      const uint64_t id = json.value("id", uint64_t{0});
      out[id] = std::move(json);
    }
    return out;
  }

 private:
  // Declared first and so destroyed last: the reader, writer and index go before the folder they
  // work on.
  kx::testkit::TempDir temp_;
  // These three are optional because the constructor body builds them step by step, each from a
  // result that has to be checked first. They hold values from the end of the constructor on.
  std::optional<kestrix::index::Index> index_;
  std::optional<kestrix::indexer::IndexWriter> writer_;
  std::optional<kestrix::reader::IndexReader> reader_;
};

// Values are kept as JSON text rather than as built values, so that the spelling of a number
// reaches the parser: 1 suits a U64 field, while 1.0 and 1e3 do not.
struct ConversionCase {
  std::string field;
  std::string value;  // JSON text
  // The value read back, JSON text; empty when the value is skipped.
  std::string stored;
};

// Each case becomes one document, and all of them go into a single commit. The number cases sit on
// the borders of the types: 9223372036854775808 is 2^63, which fits "count" but is one too many
// for "delta", and 18446744073709551616 is 2^64, one too many for "count" as well. A date loses
// its offset and anything finer than microseconds, so 10:30:00+01:00 reads back as 9:30:00.0, and
// a leap second moves on to the next day.
TEST(DocumentConversion, ValuesByFieldTypeSurviveCommitAndReload) {
  const std::vector<ConversionCase> cases = {
      {"title", R"("Hello World")", R"("Hello World")"},
      {"title", "5", ""},
      {"title", "null", ""},
      {"title", R"(["a","b"])", ""},
      {"tag", R"("ab-1")", R"("ab-1")"},
      {"tag", "true", ""},
      {"count", "5", "5"},
      {"count", "0", "0"},
      {"count", "18446744073709551615", "18446744073709551615"},
      {"count", "9223372036854775808", "9223372036854775808"},
      {"count", "-1", ""},
      {"count", "1.0", ""},
      {"count", "1e3", ""},
      {"count", "18446744073709551616", ""},
      {"count", R"("5")", ""},
      {"delta", "3000000000", "3000000000"},
      {"delta", "-9223372036854775808", "-9223372036854775808"},
      {"delta", "9223372036854775807", "9223372036854775807"},
      {"delta", "9223372036854775808", ""},
      {"delta", "-1.0", ""},
      {"delta", "[1]", ""},
      {"price", "10", "10.0"},
      {"price", "-1", "-1.0"},
      {"price", "1.5", "1.5"},
      {"price", "18446744073709551615", "1.8446744073709552e19"},
      {"price", R"("10")", ""},
      {"flag", "true", "true"},
      {"flag", "false", "false"},
      {"flag", "1", ""},
      {"when", R"("2024-01-02T03:04:05Z")", R"("2024-01-02 3:04:05.0 +00:00:00")"},
      {"when", R"("2024-01-02 10:30:00+01:00")", R"("2024-01-02 9:30:00.0 +00:00:00")"},
      {"when", R"("2024-01-02T03:04:05.1234567Z")", R"("2024-01-02 3:04:05.123456 +00:00:00")"},
      {"when", R"("1969-12-31T23:59:59.9999999Z")", R"("1969-12-31 23:59:59.999999 +00:00:00")"},
      {"when", "\"2024-01-02T10:30:00\u221201:00\"", R"("2024-01-02 11:30:00.0 +00:00:00")"},
      {"when", R"("2016-12-31T23:59:60Z")", R"("2017-01-01 0:00:00.0 +00:00:00")"},
      {"when", R"("1677-09-21T00:12:43.145225Z")", R"("1677-09-21 0:12:43.145225 +00:00:00")"},
      {"when", R"("2262-04-11T23:47:16.854775Z")", R"("2262-04-11 23:47:16.854775 +00:00:00")"},
      {"when", R"("1677-09-21T00:12:43.145224Z")", ""},
      {"when", R"("2262-04-11T23:47:16.854776Z")", ""},
      {"when", R"("2024-01-02T03:04:05")", ""},
      {"when", "1704164645", ""},
      {"meta", R"({"b":1,"a":"x","c":{"d":[1,-2,1.5]}})",
       R"({"a":"x","b":1,"c":{"d":[1,-2,1.5]}})"},
      {"meta", R"({"at":"2024-01-02T03:04:05Z"})", R"({"at":"2024-01-02 3:04:05.0 +00:00:00"})"},
      {"meta", R"({})", R"({})"},
      {"meta", R"("text")", ""},
      {"meta", R"([{"a":1}])", ""},
      {"blob", R"("AAEC")", ""},
      {"blob", "[0,1,2]", ""},
      {"addr", R"("127.0.0.1")", ""},
      {"addr", R"("::1")", ""},
  };
  Database db;
  for (size_t i = 0; i < cases.size(); ++i) {
    Json doc = Json::object();
    // Numbering starts at 1 because committed() files documents without an "id" under 0. A lost
    // "id" would then show up as a missing key and not pass for the first case.
    doc["id"] = i + 1;
    doc[cases[i].field] = parse(cases[i].value);
    // The add must succeed for the skipped cases too: a value that does not suit its field is
    // dropped from the document and is no reason to refuse it.
    ASSERT_THAT(db.add(doc), IsOk()) << cases[i].field << " " << cases[i].value;
  }
  const std::map<uint64_t, Json> stored = db.committed();
  // Equal sizes show that no document was lost and that no two were read back under the same id,
  // which the at() calls below rely on.
  ASSERT_EQ(stored.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const ConversionCase& c = cases[i];
    Json expected = Json::object();
    expected["id"] = i + 1;
    // A skipped value leaves no key behind, not even one with null, so the expected document is
    // then just its "id".
    if (!c.stored.empty()) expected[c.field] = parse(c.stored);
    // Both sides pass through the same writer, so the spacing and key order of the literals in the
    // table do not matter.
    EXPECT_EQ(write_json(stored.at(i + 1)), write_json(expected)) << c.field << " " << c.value;
  }
}

// A document from which nothing is kept is still a document: it is added, gets its own opstamp and
// reads back as an empty object. The values fail for different reasons: bytes and IP fields take
// no value from JSON here, and -1 is below the range of "count".
TEST(DocumentConversion, DocumentsOfSkippedValuesAreAddedEmpty) {
  Database db;
  auto first = db.add(parse(R"({})"));
  auto second = db.add(parse(R"({"blob":"AA","addr":"10.0.0.1","count":-1})"));
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_LT(first.value(), second.value());
  const auto stored = db.committed();
  // Neither has an "id": both read back as {} under id 0.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(write_json(stored.at(0)), "{}");
}

// The conversion is called directly, and the database serves just for its schema. The key order
// decides which error is reported: "aaa" is met before "zzz" although written after it, "Title"
// before "title" because capitals have the smaller byte values, and the empty key before "id".
TEST(DocumentConversion, RefusedDocuments) {
  Database db;
  struct Case {
    std::string document;
    int32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"([{"id":1}])", -32006, "Invalid document: Document must be a JSON object"},
      {R"("text")", -32006, "Invalid document: Document must be a JSON object"},
      {"null", -32006, "Invalid document: Document must be a JSON object"},
      {R"({"zzz":1,"aaa":2})", -32007, "Field not found: aaa"},
      // The unknown key that sorts first decides, whatever its value.
      {R"({"title":"x","Title":"y"})", -32007, "Field not found: Title"},
      {R"({"id":1,"":null})", -32007, "Field not found: "},
  };
  for (const Case& c : cases) {
    auto added = json_to_document(db.schema(), parse(c.document));
    ASSERT_TRUE(added.is_err()) << c.document;
    EXPECT_EQ(added.error().code(), c.code) << c.document;
    EXPECT_EQ(added.error().to_string(), c.message) << c.document;
  }
}

TEST(DocumentConversion, FieldsNumberedAbove65535AreRefused) {
  // Fields 0 to 65536, one more than a document can hold values of. Each is named after its
  // number, so "f65535" is the last one accepted and "f65536" the first one refused.
  std::vector<FieldDefinition> fields(65537);
  for (size_t i = 0; i < fields.size(); ++i) {
    fields[i].name = "f" + std::to_string(i);
    fields[i].type = FieldType::U64;
  }
  auto schema = build_schema(fields);
  ASSERT_THAT(schema, IsOk());
  auto last_held = json_to_document(schema.value(), parse(R"({"f65535":7})"));
  ASSERT_THAT(last_held, IsOk());
  // One entry means the value was really kept. A value left out as unsuitable would also have
  // given an Ok result.
  EXPECT_EQ(last_held.value().num_entries(), 1u);
  // In the second document the value is text for a U64 field, which would normally be left out
  // quietly. The check of the field number comes before the value is looked at, so the document is
  // refused all the same, even though "f0" had already been taken in.
  for (const std::string document : {R"({"f65536":7})", R"({"f0":1,"f65536":"skipped"})"}) {
    auto refused = json_to_document(schema.value(), parse(document));
    ASSERT_TRUE(refused.is_err()) << document;
    EXPECT_EQ(refused.error().code(), -32006);
    EXPECT_EQ(refused.error().to_string(),
              "Invalid document: field \"f65536\" is number 65536, and a document holds values "
              "only of the fields numbered 0 to 65535");
  }
}

TEST(DocumentDate, AcceptedAndSkippedTexts) {
  struct Case {
    std::string text;
    std::string stored;  // date_text of the instant; empty when skipped
  };
  // The offset is subtracted: 00:10 at +23:59 becomes 00:11 of the day before. The bytes E2 88 92
  // are the Unicode minus sign, accepted like "-", and that literal is split in two because the
  // hex escape would otherwise swallow the digits "01" after it. Digits past the microsecond are
  // cut, not rounded, also before 1970: 59.9999999 stays at 59.999999. The skipped texts cover
  // missing offsets, parts out of range, days the calendar lacks and other spellings.
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05Z", "2024-01-02 3:04:05.0 +00:00:00"},
      {"2024-01-02t03:04:05z", "2024-01-02 3:04:05.0 +00:00:00"},
      {"2024-01-02 10:30:00+01:00", "2024-01-02 9:30:00.0 +00:00:00"},
      {"2024-01-02T10:30:00-01:30", "2024-01-02 12:00:00.0 +00:00:00"},
      {"2024-01-02T10:30:00\xE2\x88\x92"
       "01:00",
       "2024-01-02 11:30:00.0 +00:00:00"},
      {"2024-01-01T00:10:00+23:59", "2023-12-31 0:11:00.0 +00:00:00"},
      {"2016-12-31T23:59:60Z", "2017-01-01 0:00:00.0 +00:00:00"},
      {"2024-02-29T00:00:00Z", "2024-02-29 0:00:00.0 +00:00:00"},
      {"2024-01-02T03:04:05.5Z", "2024-01-02 3:04:05.5 +00:00:00"},
      {"2024-01-02T03:04:05.1234567Z", "2024-01-02 3:04:05.123456 +00:00:00"},
      {"2024-01-02T03:04:05.000000999999999999Z", "2024-01-02 3:04:05.0 +00:00:00"},
      {"1969-12-31T23:59:59.9999999Z", "1969-12-31 23:59:59.999999 +00:00:00"},
      {"1677-09-21T00:12:43.145225Z", "1677-09-21 0:12:43.145225 +00:00:00"},
      {"2262-04-11T23:47:16.854775Z", "2262-04-11 23:47:16.854775 +00:00:00"},
      {"2262-04-12T00:47:16.854775+01:00", "2262-04-11 23:47:16.854775 +00:00:00"},
      {"1677-09-21T00:12:43.145224Z", ""},
      {"2262-04-11T23:47:16.854776Z", ""},
      {"1600-01-01T00:00:00Z", ""},
      {"2300-01-01T00:00:00Z", ""},
      {"2024-01-02T03:04:05", ""},
      {"2024-01-02", ""},
      {"2024-01-02T24:00:00Z", ""},
      {"2024-01-02T23:60:00Z", ""},
      {"2024-01-02T23:59:61Z", ""},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-13-01T00:00:00Z", ""},
      {"2024-00-01T00:00:00Z", ""},
      {"2024-01-00T00:00:00Z", ""},
      {"2024-01-02T03:04:05+24:00", ""},
      {"2024-01-02T03:04:05+01:60", ""},
      {"2024-01-02T03:04:05+0100", ""},
      {"2024-01-02T03:04:05+01", ""},
      {"2024-01-02T03:04:05\xE2\x88", ""},
      {"2024-01-02T03:04:05.Z", ""},
      {"2024-01-02T03:04:05Z ", ""},
      {" 2024-01-02T03:04:05Z", ""},
      {"2024-01-02T3:04:05Z", ""},
      {"2024-01-02X03:04:05Z", ""},
      {"2024-01-02_03:04:05Z", ""},
      {"+2024-01-02T03:04:05Z", ""},
      {"20240102T030405Z", ""},
      {"2024-01-02T03:04:05,5Z", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::optional<DateTime> parsed = parse_document_date(c.text);
    if (c.stored.empty()) {
      // The message dereferences the optional, which is fine because it is built only when the
      // expectation fails, and that means a date is there.
      EXPECT_FALSE(parsed.has_value()) << c.text << " gave " << date_text(*parsed);
    } else {
      // An ASSERT, since the lines below dereference the result and must not run without a value.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(date_text(*parsed), c.stored) << c.text;
      // Holds for instants before 1970 as well, where the remainder would be negative if it were
      // not zero.
      EXPECT_EQ(parsed->into_timestamp_nanos() % 1000, 0) << c.text;
    }
  }
  // The ends of the range are those of 64-bit nanoseconds.
  EXPECT_EQ(parse_document_date("1677-09-21T00:12:43.145225Z")->into_timestamp_nanos(),
            -9'223'372'036'854'775'000);
  // The largest 64-bit value ends in 775807, so the last whole microsecond within it ends in
  // 775000, written as .854775. One microsecond more, .854776, would no longer fit, which is why
  // the table above has it skipped. The lower end works the same way.
  EXPECT_EQ(parse_document_date("2262-04-11T23:47:16.854775Z")->into_timestamp_nanos(),
            9'223'372'036'854'775'000);
}

TEST(DocumentDate, TextOfInstants) {
  // Instants are built from nanoseconds, so they can be finer than anything parse_document_date
  // gives. The hour is written without padding, 9 but 10, while minutes and seconds have two
  // digits. The fraction starts as nine digits and loses its trailing zeros down to one digit:
  // 250000000 becomes .25, 005000000 becomes .005 and 000000000 becomes .0. One nanosecond before
  // the epoch falls in the last second of 1969.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "1970-01-01 0:00:00.0 +00:00:00"},
      {(9 * 3600 + 5 * 60 + 3) * 1'000'000'000LL + 250'000'000, "1970-01-01 9:05:03.25 +00:00:00"},
      {(10 * 3600 + 30 * 60) * 1'000'000'000LL, "1970-01-01 10:30:00.0 +00:00:00"},
      {5'000'000, "1970-01-01 0:00:00.005 +00:00:00"},
      {1, "1970-01-01 0:00:00.000000001 +00:00:00"},
      {-1, "1969-12-31 23:59:59.999999999 +00:00:00"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21 0:12:43.145224192 +00:00:00"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11 23:47:16.854775807 +00:00:00"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(date_text(DateTime::from_timestamp_nanos(nanos)), text) << nanos;
  }
}

// The stored form of a document with every entry kept, those of fields the
// schema does not know too, as only a damaged store holds them.
std::vector<uint8_t> stored_form(const CompactDoc& doc) {
  std::vector<uint8_t> bytes;
  // The filter accepts each field. An EXPECT is used because a fatal assertion can stand only in a
  // function that returns nothing.
  EXPECT_THAT(ks::document::write_stored_fields(
                  doc, [](ks::Field) { return true; }, bytes),
              IsOk());
  return bytes;
}

// The document's text as search.query writes it from its stored form, which
// must be the general path's text (the document's JSON value, written) byte
// for byte.
std::string doc_text(const ks::Schema& schema, const CompactDoc& doc) {
  // The text does not start out empty, so a writer that replaced the output instead of appending
  // to it would lose this bracket, and the erase below would then take the first byte of the
  // document.
  std::string text = "[";
  StoredDocJsonWriter writer(schema);
  EXPECT_THAT(writer.append(text, stored_form(doc), kestrix::store::DOC_STORE_VERSION), IsOk());
  text.erase(0, 1);
  EXPECT_EQ(text, write_json(testutil::doc_to_json(schema, doc)));
  return text;
}

// Each value is checked twice: converted to JSON on its own, and written from the stored form of a
// document that holds it. Kinds with no JSON form and floats that are not finite come out as null,
// at the top as well as inside arrays and objects. In the last case the second "a" replaces the
// first, and the members end up in key order.
TEST(DocumentOutput, OwnedValuesByKind) {
  const ks::Facet facet = ks::Facet::root();
  const std::vector<std::pair<OwnedValue, std::string>> cases = {
      {OwnedValue::null(), "null"},
      {OwnedValue::str("a\"b"), R"("a\"b")"},
      {OwnedValue::pre_tok_str({}), "null"},
      {OwnedValue::u64(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {OwnedValue::i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {OwnedValue::f64(0.1), "0.1"},
      {OwnedValue::f64(std::nan("")), "null"},
      {OwnedValue::f64(std::numeric_limits<double>::infinity()), "null"},
      {OwnedValue::f64(-std::numeric_limits<double>::infinity()), "null"},
      {OwnedValue::boolean(false), "false"},
      {OwnedValue::date(DateTime::from_timestamp_nanos(0)), R"("1970-01-01 0:00:00.0 +00:00:00")"},
      {OwnedValue::facet(facet), "null"},
      {OwnedValue::bytes({1, 2}), "null"},
      {OwnedValue::ip_addr({}), "null"},
      {OwnedValue::array({OwnedValue::u64(1), OwnedValue::array({}),
                          OwnedValue::array({OwnedValue::f64(std::nan("")), OwnedValue::null()})}),
       "[1,[],[null,null]]"},
      {OwnedValue::object({{"z", OwnedValue::u64(1)},
                           {"a", OwnedValue::object({{"k", OwnedValue::str("first")}})},
                           {"a", OwnedValue::str("last")},
                           {"m", OwnedValue::object({{"k", OwnedValue::bytes({})}})}}),
       R"({"a":"last","m":{"k":null},"z":1})"},
  };
  // A stored document's value is read straight from the document, and
  // gives the JSON of the owned value it holds.
  auto schema = build_schema(every_type());
  ASSERT_THAT(schema, IsOk());
  // The engine's document takes a value of any kind for this field, unlike json_to_document, which
  // puts nothing but objects there. That makes one field enough for all the cases.
  const ks::Field meta = schema.value().get_field("meta").value();
  for (const auto& [value, json] : cases) {
    EXPECT_EQ(write_json(testutil::owned_value_to_json(value)), json) << value.debug();
    CompactDoc doc;
    ASSERT_THAT(doc.push_field_value(meta, value), IsOk());
    // A null that was stored is an entry like the others, so the null case gives {"meta":null} and
    // not an empty object.
    EXPECT_EQ(doc_text(schema.value(), doc), R"({"meta":)" + json + "}") << value.debug();
  }
}

// Both conversions to a JSON value cut the nesting at the request depth. StoredDocJsonWriter takes
// no part here, because a stored value that nests past MAX_VALUE_NESTING is an error when read and
// not something to cut.
TEST(DocumentOutput, DeepValuesBecomeNullPastTheRequestDepth) {
  OwnedValue value = OwnedValue::u64(1);
  for (int i = 0; i < 5000; ++i) {
    ks::document::OwnedArray elements;
    // The value built so far is moved into the new array, so each of the 5000 rounds adds one
    // level without copying the ones inside it.
    elements.push_back(std::move(value));
    value = OwnedValue::array(std::move(elements));
  }
  auto schema = build_schema(every_type());
  ASSERT_THAT(schema, IsOk());
  CompactDoc doc;
  ASSERT_THAT(doc.push_field_value(schema.value().get_field("meta").value(), value), IsOk());
  const Json stored = testutil::doc_to_json(schema.value(), doc);
  for (const Json& json : {testutil::owned_value_to_json(value), stored.at("meta")}) {
    int depth = 0;
    const Json* at = &json;
    // Each array has a single element, so following the first one goes straight to the innermost
    // level that was kept.
    while (at->is_array()) {
      ++depth;
      at = &(*at)[0];
    }
    // Exactly MAX_REQUEST_DEPTH arrays remain, and the innermost of them holds null where the next
    // array would have been.
    EXPECT_EQ(depth, MAX_REQUEST_DEPTH);
    EXPECT_TRUE(at->is_null());
  }
}

TEST(DocumentOutput, LastValueOfAFieldWinsAndUnknownFieldsAreLeftOut) {
  auto schema = build_schema(every_type());
  ASSERT_THAT(schema, IsOk());
  CompactDoc doc;
  const ks::Field count = schema.value().get_field("count").value();
  ASSERT_THAT(doc.push_field_leaf(count, ks::document::ReferenceValueLeaf::u64(1)), IsOk());
  // The schema has no field 500, and pushing does not check for that. The entry reaches the stored
  // bytes through stored_form, so it is the writer that has to leave it out.
  ASSERT_THAT(doc.push_field_leaf(ks::Field(500), ks::document::ReferenceValueLeaf::u64(9)),
              IsOk());
  ASSERT_THAT(doc.push_field_leaf(count, ks::document::ReferenceValueLeaf::u64(2)), IsOk());
  EXPECT_EQ(doc_text(schema.value(), doc), R"({"count":2})");
  EXPECT_EQ(doc_text(schema.value(), CompactDoc()), "{}");
}

TEST(DocumentOutput, TextWrittenStraightIsTheGeneralPathsText) {
  auto schema = build_schema(every_type());
  ASSERT_THAT(schema, IsOk());
  const auto field = [&](const char* name) { return schema.value().get_field(name).value(); };
  const std::string long_text = std::string(15, 'x') + "\"\xc3\xa9\n" + std::string(20, 'y') +
                                "\xe2\x82\xac\\" + std::string(9, 'z');
  struct Entry {
    const char* field;
    OwnedValue value;
  };
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    // Null here means that no "meta" entry is pushed, so a case of this table cannot ask for a
    // stored null in that field.
    OwnedValue meta = OwnedValue::null();
  };
  std::vector<Case> cases;
  cases.push_back({"every scalar kind, fields not in name order",
                   {{"when", OwnedValue::date(DateTime::from_timestamp_nanos(1'234'567'890'123))},
                    {"addr", OwnedValue::ip_addr({})},
                    {"title", OwnedValue::str("t\u00e9xt \"quoted\"")},
                    {"price", OwnedValue::f64(-0.1)},
                    {"flag", OwnedValue::boolean(true)},
                    {"delta", OwnedValue::i64(-42)},
                    {"count", OwnedValue::u64(~uint64_t{0})},
                    {"blob", OwnedValue::bytes({})},
                    {"id", OwnedValue::u64(0)},
                    {"tag", OwnedValue::str("")}}});
  // The entries of the two fields alternate, so replacing an earlier one must go by field and not
  // by position. What remains is the long text for "tag" and "second" for "title".
  cases.push_back({"several values of a field: the last one",
                   {{"tag", OwnedValue::str("first")},
                    {"title", OwnedValue::str(long_text)},
                    {"tag", OwnedValue::str("\u65e5\u672c")},
                    {"title", OwnedValue::str("second")},
                    {"tag", OwnedValue::str(long_text)}}});
  cases.push_back({"escapes around 16-byte blocks", {{"title", OwnedValue::str(long_text)}}});
  cases.push_back({"floats that are not finite", {{"price", OwnedValue::f64(std::nan(""))}}});
  // The long text is written first and has to disappear again when the object closes, since the
  // later "a" with 2.5 wins. "z" moves behind it in the same step.
  cases.push_back({"a json field beside scalars",
                   {{"id", OwnedValue::u64(7)}},
                   OwnedValue::object({{"z", OwnedValue::array({OwnedValue::u64(1)})},
                                       {"a", OwnedValue::str(long_text)},
                                       {"a", OwnedValue::f64(2.5)}})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactDoc doc;
    for (const Entry& e : c.entries) {
      ASSERT_THAT(doc.push_field_value(field(e.field), e.value), IsOk());
    }
    if (!c.meta.is_null()) {
      ASSERT_THAT(doc.push_field_value(field("meta"), c.meta), IsOk());
    }
    // doc_text has already compared the two paths. Parsing the result adds that the shared text is
    // itself valid JSON, which two equally wrong texts would not be.
    EXPECT_TRUE(parse(doc_text(schema.value(), doc)).is_object());
  }
}

// The text StoredDocJsonWriter appends of stored bytes, checked against the
// general path, the document read back and converted to its JSON value: the
// same text, or the same error with the output left as it was. Nothing when
// the bytes do not read.
std::optional<std::string> checked_text(StoredDocJsonWriter& writer, const ks::Schema& schema,
                                        std::span<const uint8_t> bytes, uint32_t version) {
  const std::string before = "[";
  std::string text = before;
  // Callers pass the same writer again and again, after failures too. The members, open brackets
  // and keys of one document must therefore be gone before the next, whichever way the append
  // ended.
  const kestrix::KestrixResult<void> straight = writer.append(text, bytes, version);
  const auto read = ks::document::read_stored_document(bytes, version);
  if (read.is_err()) {
    EXPECT_THAT(straight, kx::testkit::IsErrWithText(read.error().to_string()));
    // A failure may come after part of the document was already written, so this checks that the
    // output is cut back to its former length.
    EXPECT_EQ(text, before);
    return std::nullopt;
  }
  EXPECT_THAT(straight, IsOk());
  // The general path reads the same bytes under the same store version, so differences between
  // versions are followed here without being spelled out.
  EXPECT_EQ(text, before + write_json(testutil::doc_to_json(schema, read.value())));
  return text.substr(before.size());
}

// Appends an entry of a stored document, its value given as stored bytes;
// the document's count of entries comes first, written by the caller.
void add_entry(std::vector<uint8_t>& bytes, uint32_t field, std::span<const uint8_t> value) {
  // The field number takes four bytes, the lowest first: field 258 is written as 2, 1, 0, 0.
  for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(field >> (8 * k)));
  bytes.insert(bytes.end(), value.begin(), value.end());
}

// Pairs keep the order given, and repeated keys stay, as the cases on disordered objects need.
OwnedValue object(std::vector<std::pair<std::string, OwnedValue>> pairs) {
  return OwnedValue::object(std::move(pairs));
}

TEST(StoredDocJson, TextIsTheGeneralPathsTextInBothStoreVersions) {
  auto built = build_schema(every_type());
  ASSERT_THAT(built, IsOk());
  const ks::Schema& schema = built.value();
  const auto field = [&](const char* name) { return schema.get_field(name).value(); };
  struct Entry {
    ks::Field field;
    OwnedValue value;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string text;     // in store version 2
    std::string text_v1;  // in store version 1, when it differs
  };
  // The bytes are written once and later read as both store versions. A date is stored as a plain
  // number, which version 2 takes as nanoseconds and version 1 as microseconds. So
  // 1,234,567,890,123 is 1234.567890123 seconds, or 0:20:34 on 1 January, in version 2, and
  // 1234567.890123 seconds, or 6:56:07 on 15 January, in version 1.
  const auto stored = [&](std::vector<Entry> entries) {
    CompactDoc doc;
    for (const Entry& e : entries) EXPECT_THAT(doc.push_field_value(e.field, e.value), IsOk());
    return stored_form(doc);
  };
  std::vector<Case> cases;
  cases.push_back({"no entries", stored({}), "{}", ""});
  cases.push_back(
      {"every kind at the top, fields not in name order",
       stored({{field("title"), OwnedValue::str("caf\u00e9 \"q\"\n\u65e5\\\x01")},
               {field("count"), OwnedValue::u64(~uint64_t{0})},
               {field("delta"), OwnedValue::i64(std::numeric_limits<int64_t>::min())},
               {field("price"), OwnedValue::f64(0.1)},
               {field("flag"), OwnedValue::boolean(false)},
               {field("addr"), OwnedValue::ip_addr({})},
               {field("blob"), OwnedValue::bytes({1, 2})},
               {field("tag"), OwnedValue::pre_tok_str({})},
               {field("id"), OwnedValue::facet(ks::Facet::root())},
               {field("when"), OwnedValue::date(DateTime::from_timestamp_nanos(1'234'567'890'123))},
               {field("meta"), OwnedValue::null()}}),
       R"({"addr":null,"blob":null,"count":18446744073709551615,"delta":-9223372036854775808,)"
       R"("flag":false,"id":null,"meta":null,"price":0.1,"tag":null,)"
       R"("title":"café \"q\"\n日\\\u0001","when":"1970-01-01 0:20:34.567890123 +00:00:00"})",
       R"({"addr":null,"blob":null,"count":18446744073709551615,"delta":-9223372036854775808,)"
       R"("flag":false,"id":null,"meta":null,"price":0.1,"tag":null,)"
       R"("title":"café \"q\"\n日\\\u0001","when":"1970-01-15 6:56:07.890123 +00:00:00"})"});
  // The last entry replaces the whole member, whatever form the earlier one had. For "count" a
  // scalar follows an object, and if the bytes of the object stayed behind, the writer would take
  // the member for an object and ignore the 3. "meta" goes from an object to an array.
  cases.push_back({"a field's last entry, of any form; fields the schema lacks left out",
                   stored({{field("meta"), object({{"k", OwnedValue::u64(1)}})},
                           {field("tag"), OwnedValue::str("first")},
                           {ks::Field(500), OwnedValue::str("unknown")},
                           {field("meta"), OwnedValue::array({OwnedValue::boolean(true)})},
                           {field("tag"), OwnedValue::str("last")},
                           {field("count"), object({})},
                           {field("count"), OwnedValue::u64(3)}}),
                   R"({"count":3,"meta":[true],"tag":"last"})", ""});
  cases.push_back(
      {"objects out of key order and with repeated keys, at any depth",
       stored(
           {{field("meta"),
             object({{"z", OwnedValue::array(
                               {OwnedValue::u64(1),
                                object({{"b", OwnedValue::u64(1)}, {"a", OwnedValue::u64(2)}})})},
                     {"a", object({{"k", OwnedValue::str("first")}})},
                     {"a", OwnedValue::str("last")},
                     {"m", object({{"y", OwnedValue::f64(2.5)},
                                   {"b", object({{"d", OwnedValue::i64(-1)},
                                                 {"c", OwnedValue::array(
                                                           {object({}),
                                                            object({{"k", OwnedValue::u64(1)},
                                                                    {"k", OwnedValue::u64(2)}}),
                                                            OwnedValue::f64(std::nan(""))})}})}})},
                     {"", OwnedValue::null()},
                     {"\u00e9", OwnedValue::u64(5)},
                     {"ab", OwnedValue::array({})}})}}),
       R"({"meta":{"":null,"a":"last","ab":[],"m":{"b":{"c":[{},{"k":2},null],"d":-1},"y":2.5},)"
       R"("z":[1,{"a":2,"b":1}],"é":5}})",
       ""});
  cases.push_back(
      {"dates nested in a json field",
       stored({{field("meta"),
                object({{"d", OwnedValue::date(DateTime::from_timestamp_nanos(-1))}})}}),
       R"({"meta":{"d":"1969-12-31 23:59:59.999999999 +00:00:00"}})",
       R"({"meta":{"d":"1969-12-31 23:59:59.999999 +00:00:00"}})"});
  // The older JSON-text form of objects, which the store version leaves alone.
  std::vector<uint8_t> legacy = {0x82};
  // Strings that read as dates are turned into dates when this form is read, so "x" comes out in
  // the text of date_text. The leading space and the spaces after the colons must not reach the
  // output.
  const std::string json =
      R"( {"b": [1, {"y": null, "x": "2024-03-01T10:00:00Z"}], "a": 2, "a": 3})";
  // No length is stored with the JSON text. The reader has to find its end from the text itself,
  // and the "flag" entry that follows shows whether it stopped at the right byte.
  std::vector<uint8_t> legacy_value = {8};
  legacy_value.insert(legacy_value.end(), json.begin(), json.end());
  add_entry(legacy, field("meta").field_id(), legacy_value);
  add_entry(legacy, field("flag").field_id(), std::vector<uint8_t>{9, 1});
  cases.push_back({"an object stored as JSON text", legacy,
                   R"({"flag":true,"meta":{"a":3,"b":[1,{"x":"2024-03-01 10:00:00.0 +00:00:00",)"
                   R"("y":null}]}})",
                   ""});

  // One writer for all, as search.query keeps one for its hits.
  StoredDocJsonWriter writer(schema);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checked_text(writer, schema, c.bytes, 2), c.text);
    // An empty text_v1 can stand for "the same text" because no document gives empty output: even
    // one without entries is written as {}.
    EXPECT_EQ(checked_text(writer, schema, c.bytes, 1), c.text_v1.empty() ? c.text : c.text_v1);
  }
}

TEST(StoredDocJson, DamagedBytesFailAsTheReaderFails) {
  auto built = build_schema(every_type());
  ASSERT_THAT(built, IsOk());
  const ks::Schema& schema = built.value();
  const uint32_t meta = schema.get_field("meta").value().field_id();
  StoredDocJsonWriter writer(schema);
  struct Case {
    const char* name;
    std::vector<uint8_t> value;  // of the one entry, field "meta"
    const char* text;
  };
  std::vector<uint8_t> too_deep;
  // The loop runs up to and including the limit, so there is one array more than allowed, 1025 for
  // a limit of 1024. Each is an array code followed by a count of 1, whose high bit marks the last
  // byte of the number.
  for (size_t i = 0; i <= ks::document::MAX_VALUE_NESTING; ++i) {
    too_deep.insert(too_deep.end(), {0x0C, 0x81});
  }
  too_deep.push_back(0x0B);
  // Sizes are written seven bits to a byte, lowest first. Eight zero bytes followed by 0x40 put
  // the single set bit at 8 * 7 + 6 = 62, hence the sizes of 2^62. These must end in the error for
  // bytes that run out. In the object cases 0x82 counts the key and its value separately, so it
  // stands for one pair.
  const Case cases[] = {
      {"value code 14", {14}, "No field type is associated with code 14"},
      {"bool 2",
       {0x0D, 0x82, 0, 0x81, 'k', 9, 2},
       "invalid bool value on deserialization, data corrupted"},
      {"key not UTF-8", {0x0D, 0x82, 0, 0x81, 0xFF, 0x0B}, "stream did not contain valid UTF-8"},
      {"text of 2^62 bytes",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80 | 0x40, 'a'},
       "failed to fill whole buffer"},
      {"array of 2^62 elements",
       {0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0x80 | 0x40, 0x0B},
       "failed to fill whole buffer"},
      {"nesting past 1024", too_deep,
       "Arrays and objects nest more than 1024 deep in a stored value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of entries: one, with the high bit set on its last byte.
    std::vector<uint8_t> bytes = {0x81};
    add_entry(bytes, meta, c.value);
    EXPECT_FALSE(checked_text(writer, schema, bytes, 2).has_value());
    std::string out;
    // checked_text shows merely that the writer and the reader agree, so the wording is pinned
    // here. It also appends a second time with a writer that has just failed.
    EXPECT_THAT(writer.append(out, bytes, 2),
                kx::testkit::IsErrWithText(std::string("Deserialize error: The value could not be "
                                                       "read: ") +
                                           c.text));
  }

  // Every cut of a document of every kind fails; every flipped byte gives
  // the reader's outcome.
  CompactDoc doc;
  // A failed ASSERT leaves the lambda and not the test, which then goes on without that entry.
  const auto add = [&](const char* name, OwnedValue value) {
    ASSERT_THAT(doc.push_field_value(schema.get_field(name).value(), value), IsOk());
  };
  add("title", OwnedValue::str("t\u00e9"));
  add("when", OwnedValue::date(DateTime::from_timestamp_nanos(1000)));
  // The keys are out of order on purpose, so that the damaged copies also pass through the
  // reordering of an object.
  add("meta", object({{"b", OwnedValue::array({OwnedValue::f64(1.5), OwnedValue::null()})},
                      {"a", object({{"k", OwnedValue::boolean(true)}})}}));
  add("flag", OwnedValue::boolean(true));
  add("addr", OwnedValue::ip_addr({}));
  const std::vector<uint8_t> bytes = stored_form(doc);
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    // Lengths from 0 up to one byte short of the whole. The count of entries at the front still
    // promises all of them, so even a cut between two entries has to fail, and so do empty bytes.
    for (size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_FALSE(checked_text(writer, schema, kx::testkit::truncate(bytes, n), version)) << n;
    }
    // A changed byte can still leave a readable document, for instance with another letter or
    // number in it. No outcome is expected here, and the check is the comparison inside
    // checked_text.
    for (const std::vector<uint8_t>& damaged : kx::testkit::all_single_byte_flips(bytes)) {
      (void)checked_text(writer, schema, damaged, version);
    }
  }
}

// A random value of a json field: objects whose few possible keys come in
// any order and repeat, arrays, and scalars of every kind.
OwnedValue random_value(std::mt19937_64& rng, int depth) {
  // Arrays and objects are kinds 7 and 8, which cannot be drawn at depth 0. That ends the
  // recursion, since each level passes on a depth one smaller.
  const int kind = static_cast<int>(rng() % (depth > 0 ? 9 : 7));
  switch (kind) {
    case 0: return OwnedValue::null();
    case 1: {
      static const char* const TEXTS[] = {"", "a", "\"\\", "\u00e9\n"};
      return OwnedValue::str(TEXTS[rng() % 4]);
    }
    case 2: return OwnedValue::u64(rng());
    case 3: return OwnedValue::i64(static_cast<int64_t>(rng()));
    // Multiples of one eighth from -60 to 64.875, which a double holds exactly.
    case 4: return OwnedValue::f64(static_cast<double>(rng() % 1000) / 8 - 60);
    case 5:
      // The shift clears the top four bits, so the instant is never negative and stays below 2^60
      // nanoseconds, a time in 2006.
      return OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<int64_t>(rng() >> 4)));
    case 6: return OwnedValue::boolean(rng() % 2 == 0);
    case 7: {
      ks::document::OwnedArray elements;
      for (size_t n = rng() % 4; n > 0; --n) elements.push_back(random_value(rng, depth - 1));
      return OwnedValue::array(std::move(elements));
    }
    default: {
      static const char* const KEYS[] = {"", "a", "ab", "b", "\u00e9"};
      ks::document::OwnedObject pairs;
      // Up to five pairs drawn from five keys, so repeated and disordered keys are common and the
      // reordering gets regular use.
      for (size_t n = rng() % 6; n > 0; --n) {
        pairs.emplace_back(KEYS[rng() % 5], random_value(rng, depth - 1));
      }
      return OwnedValue::object(std::move(pairs));
    }
  }
}

TEST(StoredDocJson, RandomDocumentsGiveTheGeneralPathsText) {
  auto built = build_schema(every_type());
  ASSERT_THAT(built, IsOk());
  const ks::Schema& schema = built.value();
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // Kept for all rounds, so that anything left over from one document would show up in the text of
  // a later one.
  StoredDocJsonWriter writer(schema);
  for (int round = 0; round < 300; ++round) {
    CompactDoc doc;
    for (size_t n = rng() % 6; n > 0; --n) {
      // Fields beyond the schema's are left out; the json field takes any value.
      const ks::Field field(static_cast<uint32_t>(rng() % (schema.num_fields() + 2)));
      // Any field may get any kind of value, and fields may repeat within a document. So a field
      // that is a scalar by its type can hold an object here, and the writer must go by the stored
      // form and not by the schema.
      ASSERT_THAT(doc.push_field_value(field, random_value(rng, 4)), IsOk());
    }
    const std::vector<uint8_t> bytes = stored_form(doc);
    for (uint32_t version : {1u, 2u}) {
      // The bytes are undamaged and nest far below the limit, so a missing text is a failure here,
      // even if the writer and the reader agree on the error.
      EXPECT_TRUE(checked_text(writer, schema, bytes, version).has_value()) << round;
    }
  }
}

}  // namespace
}  // namespace document_test
}  // namespace velk_indexer
