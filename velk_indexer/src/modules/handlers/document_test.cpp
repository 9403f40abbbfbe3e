// labels: threaded
#include "velk_indexer/handlers/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/collector/top_docs.h"
#include "kestrix/core/searcher.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/index/index.h"
#include "kestrix/indexer/index_writer.h"
#include "kestrix/query/all_query.h"
#include "kestrix/reader/index_reader.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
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

Json parse(std::string_view text) { return parse_json(text).value(); }

// Every service field type, stored, beside the numbering field "id".
std::vector<FieldDefinition> every_type() {
  auto def = [](std::string name, FieldType type) {
    FieldDefinition out;
    out.name = std::move(name);
    out.type = type;
    return out;
  };
  FieldDefinition id = def("id", FieldType::U64);
  id.fast = true;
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
  Database() {
    auto schema = build_schema(every_type());
    EXPECT_THAT(schema, IsOk());
    auto dir = kestrix::directory::MmapDirectory::open(temp_.path());
    EXPECT_THAT(dir, IsOk());
    EXPECT_THAT(kestrix::index::save_new_metas(schema.value(), {}, dir.value()), IsOk());
    auto index = kestrix::index::Index::open_existing(temp_.path());
    EXPECT_THAT(index, IsOk());
    index_.emplace(std::move(index).value());
    auto writer = kestrix::indexer::IndexWriter::create(*index_, 50'000'000);
    EXPECT_THAT(writer, IsOk());
    writer_.emplace(std::move(writer).value());
    auto reader = index_->reader();
    EXPECT_THAT(reader, IsOk());
    reader_.emplace(std::move(reader).value());
  }

  const ks::Schema& schema() const { return index_->schema(); }

  AppResult<uint64_t> add(const Json& document) {
    KX_TRY(CompactDoc doc, json_to_document(schema(), document));
    KX_TRY(uint64_t opstamp, writer_->add_document(std::move(doc)));
    return opstamp;
  }

  // Commits, reloads the reader and gives every stored document as JSON, keyed
  // by its "id".
  std::map<uint64_t, Json> committed() {
    EXPECT_THAT(writer_->commit(), IsOk());
    EXPECT_THAT(reader_->reload_searcher(), IsOk());
    const kestrix::core::Searcher searcher = reader_->current_searcher();
    auto top = searcher.search(kestrix::query::AllQuery(),
                               kestrix::collector::TopDocs::with_limit(10'000).value());
    EXPECT_THAT(top, IsOk());
    std::map<uint64_t, Json> out;
    for (const auto& [score, address] : top.value()) {
      auto doc = searcher.doc(address);
      EXPECT_THAT(doc, IsOk());
      Json json = doc_to_json(schema(), doc.value());
      const uint64_t id = json.value("id", uint64_t{0});
      out[id] = std::move(json);
    }
    return out;
  }

 private:
  kx::testkit::TempDir temp_;
  std::optional<kestrix::index::Index> index_;
  std::optional<kestrix::indexer::IndexWriter> writer_;
  std::optional<kestrix::reader::IndexReader> reader_;
};

struct ConversionCase {
  std::string field;
  std::string value;  // JSON text
  // The value read back, JSON text; empty when the value is skipped.
  std::string stored;
};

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
    doc["id"] = i + 1;
    doc[cases[i].field] = parse(cases[i].value);
    ASSERT_THAT(db.add(doc), IsOk()) << cases[i].field << " " << cases[i].value;
  }
  const std::map<uint64_t, Json> stored = db.committed();
  ASSERT_EQ(stored.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const ConversionCase& c = cases[i];
    Json expected = Json::object();
    expected["id"] = i + 1;
    if (!c.stored.empty()) expected[c.field] = parse(c.stored);
    EXPECT_EQ(write_json(stored.at(i + 1)), write_json(expected)) << c.field << " " << c.value;
  }
}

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
  std::vector<FieldDefinition> fields(65537);
  for (size_t i = 0; i < fields.size(); ++i) {
    fields[i].name = "f" + std::to_string(i);
    fields[i].type = FieldType::U64;
  }
  auto schema = build_schema(fields);
  ASSERT_THAT(schema, IsOk());
  auto last_held = json_to_document(schema.value(), parse(R"({"f65535":7})"));
  ASSERT_THAT(last_held, IsOk());
  EXPECT_EQ(last_held.value().num_entries(), 1u);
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
      EXPECT_FALSE(parsed.has_value()) << c.text << " gave " << date_text(*parsed);
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(date_text(*parsed), c.stored) << c.text;
      EXPECT_EQ(parsed->into_timestamp_nanos() % 1000, 0) << c.text;
    }
  }
  // The ends of the range are those of 64-bit nanoseconds.
  EXPECT_EQ(parse_document_date("1677-09-21T00:12:43.145225Z")->into_timestamp_nanos(),
            -9'223'372'036'854'775'000);
  EXPECT_EQ(parse_document_date("2262-04-11T23:47:16.854775Z")->into_timestamp_nanos(),
            9'223'372'036'854'775'000);
}

TEST(DocumentDate, TextOfInstants) {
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

// The stored document's text as search.query writes it, which must be the
// general path's text (the document's JSON value, written) byte for byte.
std::string doc_text(const ks::Schema& schema, const CompactDoc& doc) {
  std::string text = "[";
  append_doc_json(text, schema, doc);
  text.erase(0, 1);
  EXPECT_EQ(text, write_json(doc_to_json(schema, doc)));
  return text;
}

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
  const ks::Field meta = schema.value().get_field("meta").value();
  for (const auto& [value, json] : cases) {
    EXPECT_EQ(write_json(owned_value_to_json(value)), json) << value.debug();
    CompactDoc doc;
    ASSERT_THAT(doc.push_field_value(meta, value), IsOk());
    EXPECT_EQ(doc_text(schema.value(), doc), R"({"meta":)" + json + "}") << value.debug();
  }
}

TEST(DocumentOutput, DeepValuesBecomeNullPastTheRequestDepth) {
  OwnedValue value = OwnedValue::u64(1);
  for (int i = 0; i < 5000; ++i) {
    ks::document::OwnedArray elements;
    elements.push_back(std::move(value));
    value = OwnedValue::array(std::move(elements));
  }
  auto schema = build_schema(every_type());
  ASSERT_THAT(schema, IsOk());
  CompactDoc doc;
  ASSERT_THAT(doc.push_field_value(schema.value().get_field("meta").value(), value), IsOk());
  const Json stored = doc_to_json(schema.value(), doc);
  for (const Json& json : {owned_value_to_json(value), stored.at("meta")}) {
    int depth = 0;
    const Json* at = &json;
    while (at->is_array()) {
      ++depth;
      at = &(*at)[0];
    }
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
  const std::string broken = std::string(14, 'b') + "\xe2\x82" + std::string(3, 'c') + "\xff";
  struct Entry {
    const char* field;
    OwnedValue value;
  };
  struct Case {
    std::string name;
    std::vector<Entry> entries;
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
  cases.push_back({"several values of a field: the last one",
                   {{"tag", OwnedValue::str("first")},
                    {"title", OwnedValue::str(long_text)},
                    {"tag", OwnedValue::str("\u65e5\u672c")},
                    {"title", OwnedValue::str("second")},
                    {"tag", OwnedValue::str(long_text)}}});
  cases.push_back({"escapes and broken UTF-8 around 16-byte blocks",
                   {{"title", OwnedValue::str(long_text)}, {"tag", OwnedValue::str(broken)}}});
  cases.push_back({"floats that are not finite", {{"price", OwnedValue::f64(std::nan(""))}}});
  cases.push_back({"a json field beside scalars",
                   {{"id", OwnedValue::u64(7)}},
                   OwnedValue::object({{"z", OwnedValue::array({OwnedValue::u64(1)})},
                                       {"a", OwnedValue::str(broken)},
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
    EXPECT_TRUE(parse(doc_text(schema.value(), doc)).is_object());
  }
}

}  // namespace
}  // namespace document_test
}  // namespace velk_indexer
