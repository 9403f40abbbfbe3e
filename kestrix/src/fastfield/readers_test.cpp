/*
 * Tests how field names and term paths resolve to columns, how columns are opened by type, and how
 * damaged files fail. Documents go through a FastFieldsWriter, are serialized in memory and opened
 * again by open_readers, so writer and readers are checked against each other. The last test does
 * this with random documents and compares the result with Model, which records the value texts it
 * expects while it generates the input.
 */
#include "kestrix/fastfield/readers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "kestrix/fastfield/fastfield_testing.h"
#include "kestrix/fastfield/writer.h"
#include "kestrix/schema/document/owned_value.h"
#include "kx/testkit/matchers.h"

namespace kestrix::fastfield {
namespace {

using kestrix_common::DateTime;
using kestrix_common::DateTimePrecision;
using kx::testkit::IsOk;
using schema::FastFieldTextOptions;
using schema::Field;
using schema::Schema;
using schema::SchemaBuilder;
using schema::document::OwnedArray;
using schema::document::OwnedObject;
using schema::document::OwnedValue;
using testutil::ColumnDump;
using testutil::ColumnKey;
using testutil::DocValues;
using testutil::fast_json;
using testutil::invalid_argument_text;
using testutil::json;
using testutil::make_writer;

using V = std::vector<std::string>;

// Fast by default; pass false for a field that lookups must refuse.
schema::NumericOptions fast_num(bool fast = true) {
  schema::NumericOptions options;
  options.fast = fast;
  return options;
}

// Consumes the writer: its columns are serialized and opened again from memory, so a writer can be
// read back only once and only after its last document.
FastFieldReaders open_readers(FastFieldsWriter writer, const Schema& schema) {
  auto readers = FastFieldReaders::open(
      testutil::as_file(testutil::serialize_fast(std::move(writer))), schema);
  EXPECT_THAT(readers, IsOk());
  return std::move(readers).value();
}

// The values of a column found through the readers.
DocValues values_of(const std::optional<DynamicColumnHandle>& handle, uint32_t num_docs) {
  // No column gives an empty DocValues, with no rows at all. A column without values gives
  // num_docs empty rows instead, so the two cases stay distinct in comparisons.
  if (!handle) return {};
  auto column = kestrix_columnar::columnar::open_dynamic_column(*handle);
  EXPECT_THAT(column, IsOk());
  if (column.is_err()) return {};
  return testutil::dynamic_values_of(column.value(), num_docs);
}

// A schema with a JSON field "attributes", a dotted field name, an unsigned
// field "price", a field that is not fast and JSON fields with dot expansion
// on and off.
struct Lookups {
  Schema schema;
  // The ids are placeholders until the constructor stores the ones that the builder hands out.
  Field attributes{0}, dotted{0}, price{0}, slow{0}, on{0}, off{0}, slow_json{0};
  Lookups() {
    SchemaBuilder b;
    attributes = b.add_json_field("attributes", fast_json(false)).value();
    // This name also reads as the path color below the JSON field attributes, which makes the
    // lookup of attributes.color ambiguous on purpose.
    dotted = b.add_u64_field("attributes.color", fast_num()).value();
    price = b.add_u64_field("price", fast_num()).value();
    slow = b.add_u64_field("slow", fast_num(false)).value();
    on = b.add_json_field("on", fast_json(true)).value();
    off = b.add_json_field("off", fast_json(false)).value();
    // Default JSON options leave the field not fast, so a path below it must give an error and not
    // an empty result.
    slow_json = b.add_json_field("slowj", schema::JsonObjectOptions{}).value();
    schema = std::move(b).build();
  }
};

TEST(FastFieldReadersTest, ResolveFieldByName) {
  Lookups s;
  // No documents are written: resolving a name reads the schema alone, so it succeeds for paths
  // that have no column.
  FastFieldReaders readers = open_readers(make_writer(s.schema), s.schema);
  struct Case {
    const char* name;
    std::optional<std::string> column;
  };
  // Literals are cut after \x01 where the next letter is a hex digit, because a hex escape takes
  // every digit that follows: \x01b would be one character. In attributes\x01size the s ends the
  // escape, so no cut is needed.
  const Case cases[] = {
      // A field whose own name holds a dot matches whole first.
      {"attributes.color", "attributes.color"},
      {"attributes.size", "attributes\x01size"},
      {"attributes.a.b",
       "attributes\x01"
       "a\x01"
       "b"},
      // An escaped dot stays inside the key; expansion splits it again.
      {"attributes.a\\.b",
       "attributes\x01"
       "a.b"},
      {"on.a\\.b",
       "on\x01"
       "a\x01"
       "b"},
      {"off.a\\.b",
       "off\x01"
       "a.b"},
      {"price", "price"},
      {"price.x", std::nullopt},
      {"nothing", std::nullopt},
      {"nothing.x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = readers.resolve_field(c.name);
    ASSERT_THAT(resolved, IsOk());
    EXPECT_EQ(resolved.value(), c.column);
  }
  EXPECT_EQ(invalid_argument_text(readers.resolve_field("slow")),
            "Field \"slow\" is not configured as fast field");
  // A path below a JSON field that is not fast is refused with the full requested name, and the
  // quote mark in it comes out escaped.
  EXPECT_EQ(invalid_argument_text(readers.resolve_field("slowj.a\"b")),
            "Field \"slowj.a\\\"b\" is not configured as fast field");
  // The errors pass through every lookup.
  EXPECT_EQ(invalid_argument_text(readers.str("slow")),
            "Field \"slow\" is not configured as fast field");
  EXPECT_EQ(invalid_argument_text(readers.u64_lenient_for_type(std::nullopt, "slow")),
            "Field \"slow\" is not configured as fast field");
}

TEST(FastFieldReadersTest, ResolveFieldByFieldAndTermPath) {
  Lookups s;
  FastFieldReaders readers = open_readers(make_writer(s.schema), s.schema);
  struct Case {
    Field field;
    const char* path;
    std::optional<std::string> column;
  };
  // The last two rows are no match and not errors: price is not JSON and so has no paths, and id
  // 99 lies past the seven fields of the schema.
  const Case cases[] = {
      {s.attributes, "", "attributes"},
      {s.attributes,
       "a\x01"
       "b",
       "attributes\x01"
       "a\x01"
       "b"},
      // The path is taken as it is: its dots are not split.
      {s.off, "a.b",
       "off\x01"
       "a.b"},
      {s.on,
       "a\x01"
       "b",
       "on\x01"
       "a\x01"
       "b"},
      {s.dotted, "", "attributes.color"},
      {s.price, "x", std::nullopt},
      {Field(99), "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = readers.resolve_field(FieldPath{c.field, c.path});
    ASSERT_THAT(resolved, IsOk());
    EXPECT_EQ(resolved.value(), c.column);
  }
  EXPECT_EQ(invalid_argument_text(readers.resolve_field(FieldPath{s.slow, ""})),
            "Field \"slow\" is not configured as fast field");
  // The separator in the term path is shown as a dot, so the message reads like a name the user
  // could have typed.
  EXPECT_EQ(invalid_argument_text(readers.resolve_field(FieldPath{s.slow_json,
                                                                  "a\x01"
                                                                  "b"})),
            "Field \"slowj.a.b\" is not configured as fast field");
}

TEST(FastFieldReadersTest, DottedKeysThroughBothLookupForms) {
  Lookups s;
  FastFieldsWriter writer = make_writer(s.schema);
  // The same key goes into both JSON fields, so the lookups below differ only by the dot expansion
  // setting.
  for (Field f : {s.on, s.off}) {
    ASSERT_THAT(writer.add_doc_value(0, f, json(R"({"a.b": 5})")), IsOk());
  }
  writer.end_document();
  FastFieldReaders readers = open_readers(std::move(writer), s.schema);
  // Generic over the argument so that one helper reaches both overloads, the one by name and the
  // one by FieldPath. The parsed 5 is stored as I64, which is the type asked for.
  const auto found = [&](auto lookup) {
    auto handle = readers.dynamic_column_handle(lookup, ColumnType::I64);
    EXPECT_THAT(handle, IsOk());
    return handle.is_ok() ? values_of(handle.value(), 1) : DocValues{};
  };
  // One document with one value. A lookup that finds no column gives DocValues{} instead, which
  // has no row even for document 0.
  const DocValues five = {V{"5"}};
  // Expansion on: the key is two segments, however it is asked for.
  EXPECT_EQ(found("on.a.b"), five);
  EXPECT_EQ(found("on.a\\.b"), five);
  EXPECT_EQ(found(FieldPath{s.on,
                            "a\x01"
                            "b"}),
            five);
  // Expansion off: the key keeps its dot. A dotted name splits it and finds
  // nothing; the escaped name and the term path find it.
  EXPECT_EQ(found("off.a.b"), DocValues{});
  EXPECT_EQ(found("off.a\\.b"), five);
  EXPECT_EQ(found(FieldPath{s.off, "a.b"}), five);
  EXPECT_EQ(found(FieldPath{s.off,
                            "a\x01"
                            "b"}),
            DocValues{});
}

TEST(FastFieldReadersTest, LenientColumnsByTypeCode) {
  Lookups s;
  FastFieldsWriter writer = make_writer(s.schema);
  // The three documents give the key m two columns: I64 with -1 and 3 in documents 0 and 2, and
  // Str with zebra and apple in documents 1 and 2.
  ASSERT_THAT(writer.add_doc_value(0, s.attributes, json(R"({"m": -1})")), IsOk());
  writer.end_document();
  ASSERT_THAT(writer.add_doc_value(1, s.attributes, json(R"({"m": "zebra"})")), IsOk());
  writer.end_document();
  ASSERT_THAT(writer.add_doc_value(2, s.attributes, json(R"({"m": [3, "apple"]})")), IsOk());
  writer.end_document();
  FastFieldReaders readers = open_readers(std::move(writer), s.schema);

  const auto lenient = [&](std::optional<std::span<const ColumnType>> accepted) {
    std::vector<std::vector<uint64_t>> docs;
    auto found = readers.u64_lenient_for_type(accepted, "attributes.m");
    EXPECT_THAT(found, IsOk());
    // Bool with no rows stands for nothing found; m has no Bool column, so this cannot be mistaken
    // for a real result.
    if (found.is_err() || !found.value()) return std::pair(ColumnType::Bool, docs);
    const auto& [column, type] = *found.value();
    std::vector<uint64_t> values;
    for (uint32_t doc = 0; doc < 3; ++doc) {
      // The vector is used again for each document and must hold that document's values alone: the
      // ordinals expected below are {}, {1}, {0}, not a growing list.
      column.values_for_doc(doc, values);
      docs.push_back(values);
    }
    return std::pair(type, docs);
  };
  // No list: the I64 column (lowest type code), in order-preserving form.
  const auto [any_type, any] = lenient(std::nullopt);
  EXPECT_EQ(any_type, ColumnType::I64);
  // The sizes are asserted before the indexing below, which would otherwise run past the end when
  // a lookup fails.
  ASSERT_EQ(any.size(), 3u);
  ASSERT_EQ(any[0].size(), 1u);
  EXPECT_TRUE(any[1].empty());
  ASSERT_EQ(any[2].size(), 1u);
  EXPECT_LT(any[0][0], any[2][0]);  // -1 below 3
  // [Str]: term ordinals, apple 0 and zebra 1.
  const std::array<ColumnType, 1> str_only = {ColumnType::Str};
  const auto [str_type, ords] = lenient(str_only);
  EXPECT_EQ(str_type, ColumnType::Str);
  EXPECT_EQ(ords, (std::vector<std::vector<uint64_t>>{{}, {1}, {0}}));
  // A list that matches nothing, a name that matches nothing.
  const std::array<ColumnType, 2> none = {ColumnType::Bool, ColumnType::DateTime};
  // The column name exists here but neither of its types is on the list; the next lookup accepts
  // every type but has no column.
  auto missing = readers.u64_lenient_for_type(none, "attributes.m");
  ASSERT_THAT(missing, IsOk());
  EXPECT_FALSE(missing.value().has_value());
  auto absent = readers.u64_lenient_for_type(std::nullopt, "attributes.n");
  ASSERT_THAT(absent, IsOk());
  EXPECT_FALSE(absent.value().has_value());
  // The path form finds the same column.
  auto by_path = readers.u64_lenient_for_type(str_only, FieldPath{s.attributes, "m"});
  ASSERT_THAT(by_path, IsOk());
  ASSERT_TRUE(by_path.value().has_value());
  EXPECT_EQ(by_path.value()->second, ColumnType::Str);

  // str(): the text column with its dictionary; none where there is none.
  auto text = readers.str("attributes.m");
  ASSERT_THAT(text, IsOk());
  ASSERT_TRUE(text.value().has_value());
  EXPECT_EQ(text.value()->bytes.num_terms(), 2u);
  EXPECT_EQ(testutil::bytes_values_of(text.value()->bytes, 3),
            (DocValues{{}, V{"zebra"}, V{"apple"}}));
  // Three ways to have no text: a column of another type, a JSON path that no document used, and a
  // name outside the schema. None of them is an error.
  for (const char* name : {"price", "attributes.n", "nothing"}) {
    SCOPED_TRACE(name);
    auto no_text = readers.str(name);
    ASSERT_THAT(no_text, IsOk());
    EXPECT_FALSE(no_text.value().has_value());
  }
}

TEST(FastFieldReadersTest, OpenRefusesADamagedFile) {
  Lookups s;
  std::vector<uint8_t> bytes = testutil::serialize_fast(make_writer(s.schema));
  // Cuts the file to nothing, to 5 bytes and to all but the last byte. Each must fail on open,
  // before a column is asked for.
  for (size_t keep : {size_t{0}, size_t{5}, bytes.size() - 1}) {
    SCOPED_TRACE(keep);
    auto opened = FastFieldReaders::open(
        testutil::as_file(std::vector<uint8_t>(bytes.begin(), bytes.begin() + keep)), s.schema);
    ASSERT_TRUE(opened.is_err());
    EXPECT_EQ(opened.error().kind(), kx::IoErrorKind::InvalidData);
  }
}

TEST(FastFieldReadersTest, DamagedColumnsAreIoErrors) {
  SchemaBuilder b;
  const Field price = b.add_u64_field("price", fast_num()).value();
  schema::TextOptions text;
  text.fast = FastFieldTextOptions::enabled(true);
  const Field t = b.add_text_field("t", text).value();
  const Schema schema = std::move(b).build();
  FastFieldsWriter writer = make_writer(schema);
  ASSERT_THAT(writer.add_doc_value(0, price, OwnedValue::u64(3)), IsOk());
  ASSERT_THAT(writer.add_doc_value(0, t, OwnedValue::str("x")), IsOk());
  writer.end_document();
  std::vector<uint8_t> bytes = testutil::serialize_fast(std::move(writer));
  // The bodies lie back to back from offset 0 in key order: price, then t.
  // Each ends in a u32 length; one longer than its body damages the column.
  uint64_t end = 0;
  {
    auto readers = FastFieldReaders::open(testutil::as_file(bytes), schema);
    ASSERT_THAT(readers, IsOk());
    // The lengths of the listed bodies are needed to find where each one ends in the file.
    auto all = readers.value().columnar()->list_columns();
    ASSERT_THAT(all, IsOk());
    ASSERT_EQ(all.value().size(), 2u);
    for (const auto& [name, handle] : all.value()) {
      // After the addition, end is the offset just past this body, so the four bytes before it are
      // its length. Filled with 0xFF they read as 4294967295, far more than the body holds.
      end += handle.file_slice.len();
      std::fill(bytes.begin() + static_cast<ptrdiff_t>(end - 4),
                bytes.begin() + static_cast<ptrdiff_t>(end), 0xFF);
    }
  }
  auto readers = FastFieldReaders::open(testutil::as_file(bytes), schema);
  // The file still opens, as the damage sits inside the column bodies; it shows only when a column
  // itself is opened.
  ASSERT_THAT(readers, IsOk());
  // Gives the text of an I/O error, or a marker in angle brackets for a success or another kind of
  // error, so a failed comparison prints what came back.
  const auto io_message = [](const auto& result) -> std::string {
    if (result.is_ok()) return "<ok>";
    const auto* io = std::get_if<KestrixError::IoError>(&result.error().kind());
    return io ? io->io_error->message() : "<other: " + result.error().to_string() + ">";
  };
  EXPECT_EQ(io_message(readers.value().u64_lenient_for_type(std::nullopt, "price")),
            "Invalid data");
  EXPECT_EQ(io_message(readers.value().str("t")), "Invalid data");
  // Finding a handle opens nothing.
  auto handle = readers.value().dynamic_column_handle("price", ColumnType::U64);
  ASSERT_THAT(handle, IsOk());
  EXPECT_TRUE(handle.value().has_value());
}

// Random documents over every kind of fast field, JSON and arrays included,
// written, read back through the readers and compared with a model of the
// values each document must hold.
class Model {
 public:
  // The seed fixes the engine's sequence, but the standard leaves the algorithm of
  // uniform_int_distribution to the library, so the same seed can give other documents on another
  // platform.
  explicit Model(uint32_t seed) : rng_(seed) {
    SchemaBuilder b;
    schema::TextOptions text;
    text.fast = FastFieldTextOptions::enabled(true);
    schema::DateOptions date;
    date.fast = true;
    // Coarser than the nanoseconds that add_scalars generates, so the dates read back are expected
    // to be cut to milliseconds.
    date.precision = DateTimePrecision::Milliseconds;
    schema::BytesOptions bytes;
    bytes.fast = true;
    schema::IpAddrOptions ip;
    ip.fast = true;
    text_ = b.add_text_field("text", text).value();
    u64_ = b.add_u64_field("u64", fast_num()).value();
    i64_ = b.add_i64_field("i64", fast_num()).value();
    f64_ = b.add_f64_field("f64", fast_num()).value();
    bool_ = b.add_bool_field("bool", fast_num()).value();
    date_ = b.add_date_field("date", date).value();
    facet_ = b.add_facet_field("facet", {}).value();
    bytes_ = b.add_bytes_field("bytes", bytes).value();
    ip_ = b.add_ip_addr_field("ip", ip).value();
    json_on_ = b.add_json_field("jon", fast_json(true)).value();
    json_off_ = b.add_json_field("joff", fast_json(false)).value();
    schema_ = std::move(b).build();
  }

  const Schema& schema() const { return schema_; }
  const ColumnDump& expected() const { return expected_; }

  // Adds num_docs random documents to the writer and the model.
  void fill(FastFieldsWriter& writer, uint32_t num_docs) {
    num_docs_ = num_docs;
    // The plain fields get their columns up front with one empty row per document, since they are
    // expected in the file even if no document has a value. JSON columns are added by expect when
    // their first value is generated.
    for (const auto& [name, type] : std::vector<ColumnKey>{{"text", ColumnType::Str},
                                                           {"u64", ColumnType::U64},
                                                           {"i64", ColumnType::I64},
                                                           {"f64", ColumnType::F64},
                                                           {"bool", ColumnType::Bool},
                                                           {"date", ColumnType::DateTime},
                                                           {"facet", ColumnType::Str},
                                                           {"bytes", ColumnType::Bytes},
                                                           {"ip", ColumnType::IpAddr}}) {
      expected_[{name, type}] = DocValues(num_docs);
    }
    for (uint32_t doc = 0; doc < num_docs; ++doc) {
      // expect and the add functions use doc_ as the current row, so it must be set before values
      // are made.
      doc_ = doc;
      add_scalars(writer);
      for (Field f : {json_on_, json_off_}) {
        // One document in three goes without the field, which leaves empty rows in its columns.
        if (coin(3)) continue;
        // Building the object also records its expected values, so it must be called once for each
        // object that is written.
        OwnedValue object = json_object(f == json_on_, schema_.get_field_name(f), 0);
        ASSERT_THAT(writer.add_doc_value(doc, f, object), IsOk());
      }
      writer.end_document();
    }
  }

 private:
  // True once in one_in calls on average; one_in must be at least 1.
  bool coin(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(rng_) == 0; }
  // A number from 0 to n - 1; n must be at least 1, since the distribution needs its lower bound
  // not above its upper one.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string word() {
    // Includes an empty text, one holding the byte that separates path segments, which must stay
    // plain data in a value, and one outside ASCII. The bound in the next line must match the
    // number of words.
    static const char* const words[] = {"alpha", "beta", "gamma", "", "delta\x01", "é"};
    return words[below(6)];
  }

  void expect(const std::string& column, ColumnType type, std::string value) {
    DocValues& docs = expected_[{column, type}];
    // Gives a JSON column its rows when it is first used; for a column that has them already it
    // changes nothing. Values are then appended in the order they are generated, so order and
    // duplicates count in the comparison.
    docs.resize(num_docs_);
    docs[doc_].push_back(std::move(value));
  }

  // Zero to three values per field, given one by one or as one array.
  template <class Make>
  void add_values(FastFieldsWriter& writer, Field field, Make make) {
    const int n = below(4);
    OwnedArray values;
    // make records the expected value as well as returning it, so each call must be matched by
    // exactly one value given to the writer.
    for (int i = 0; i < n; ++i) values.push_back(make());
    if (coin(2)) {
      // ASSERT_THAT returns from the function it stands in, so it needs a void function; a failure
      // here ends add_values but not the test.
      ASSERT_THAT(writer.add_doc_value(doc_, field, OwnedValue::array(std::move(values))), IsOk());
    } else {
      for (const OwnedValue& v : values) ASSERT_THAT(writer.add_doc_value(doc_, field, v), IsOk());
    }
  }

  void add_scalars(FastFieldsWriter& writer) {
    add_values(writer, text_, [&] {
      std::string w = word();
      expect("text", ColumnType::Str, w);
      return OwnedValue::str(w);
    });
    add_values(writer, u64_, [&] {
      // Half the values are 0 to 999, the others one of the three largest, which lie above
      // INT64_MAX and would not survive a signed conversion.
      const uint64_t v = coin(2) ? uint64_t(below(1000)) : UINT64_MAX - uint64_t(below(3));
      expect("u64", ColumnType::U64, std::to_string(v));
      return OwnedValue::u64(v);
    });
    add_values(writer, i64_, [&] {
      // One in five is the smallest value there is; the others run from -1000 to 999.
      const int64_t v = coin(5) ? INT64_MIN : int64_t(below(2000)) - 1000;
      expect("i64", ColumnType::I64, std::to_string(v));
      return OwnedValue::i64(v);
    });
    add_values(writer, f64_, [&] {
      // Eighths from -125 to 125 are exact in binary, so the printed text can be compared without
      // rounding.
      const double v = (below(2001) - 1000) / 8.0;
      expect("f64", ColumnType::F64, fmt::format("{}", v));
      return OwnedValue::f64(v);
    });
    add_values(writer, bool_, [&] {
      const bool v = coin(2);
      expect("bool", ColumnType::Bool, v ? "true" : "false");
      return OwnedValue::boolean(v);
    });
    add_values(writer, date_, [&] {
      // At most 1,234,567,000,000 nanoseconds, about 20 minutes, on either side of the epoch, so
      // negative times occur too.
      const int64_t nanos = (int64_t(below(2'000'001)) - 1'000'000) * 1'234'567;
      // Integer division cuts toward zero: -1,234,567 becomes -1,000,000 and not -2,000,000. The
      // stored dates must be cut the same way.
      expect("date", ColumnType::DateTime, std::to_string(nanos / 1'000'000 * 1'000'000));
      return OwnedValue::date(DateTime::from_timestamp_nanos(nanos));
    });
    // Facets: one per document at most, as rows sort their values.
    if (coin(2)) {
      // The explicit length keeps the zero byte between the two segments; without it the string
      // would end after the a.
      const std::string encoded = coin(2) ? std::string("a\0b", 3) : std::string("c");
      expect("facet", ColumnType::Str, encoded);
      ASSERT_THAT(writer.add_doc_value(
                      doc_, facet_, OwnedValue::facet(schema::Facet::from_encoded_string(encoded))),
                  IsOk());
    }
    add_values(writer, bytes_, [&] {
      // Zero to three copies of one random byte, so an empty value occurs and differs from having
      // no value.
      std::vector<uint8_t> v(below(4), uint8_t(below(256)));
      expect("bytes", ColumnType::Bytes, std::string(v.begin(), v.end()));
      return OwnedValue::bytes(v);
    });
    add_values(writer, ip_, [&] {
      schema::document::Ipv6Addr addr{};
      // Only the first and the last byte vary, so there are at most 512 addresses and repeats are
      // likely in the larger runs.
      addr[15] = uint8_t(below(256));
      addr[0] = coin(2) ? 0xFE : 0;
      expect("ip", ColumnType::IpAddr, testutil::value_text(addr));
      return OwnedValue::ip_addr(addr);
    });
  }

  // An object of a few keys: a number path, a text path, a mixed path (two
  // columns of one name), a dotted key, an array of numbers and a nested
  // object.
  OwnedValue json_object(bool expand, const std::string& path, int depth) {
    OwnedObject object;
    const std::string sep = "\x01";
    if (coin(2)) {
      // From -100 to 99.
      const int64_t v = below(200) - 100;
      object.emplace_back("n", OwnedValue::i64(v));
      expect(path + sep + "n", ColumnType::I64, std::to_string(v));
    }
    if (coin(2)) {
      const std::string w = word();
      object.emplace_back("s", OwnedValue::str(w));
      expect(path + sep + "s", ColumnType::Str, w);
    }
    if (coin(2)) {
      // A document gets one of the two types at this level, while different documents fill both
      // columns of the same name.
      if (coin(2)) {
        object.emplace_back("m", OwnedValue::boolean(true));
        expect(path + sep + "m", ColumnType::Bool, "true");
      } else {
        // The ten largest values do not fit into an I64, so the expected column is U64.
        const uint64_t v = UINT64_MAX - uint64_t(below(10));
        object.emplace_back("m", OwnedValue::u64(v));
        expect(path + sep + "m", ColumnType::U64, std::to_string(v));
      }
    }
    if (coin(2)) {
      // The fraction is .125, .375, .625 or .875 and never zero, so no value could pass for an
      // integer. The range is 0.125 to 24.875.
      const double v = below(100) / 4.0 + 0.125;
      object.emplace_back("x.y", OwnedValue::f64(v));
      // With expansion the key becomes two segments, as in on.a.b above; without it the dot stays
      // in the one segment.
      expect(path + sep + (expand ? "x" + sep + "y" : "x.y"), ColumnType::F64,
             fmt::format("{}", v));
    }
    if (coin(2)) {
      OwnedArray values;
      // Counts down to and including 0, so the array has one to three values and is never empty.
      for (int i = below(3); i >= 0; --i) {
        const int64_t v = below(50);
        values.push_back(OwnedValue::i64(v));
        expect(path + sep + "a", ColumnType::I64, std::to_string(v));
      }
      object.emplace_back("a", OwnedValue::array(std::move(values)));
    }
    // Nested objects occur at depths 1 and 2, which gives paths such as jon, o, o, n. An object
    // may come out empty and then adds no expected value.
    if (depth < 2 && coin(2)) {
      object.emplace_back("o", json_object(expand, path + sep + "o", depth + 1));
    }
    return OwnedValue::object(std::move(object));
  }

  std::mt19937 rng_;
  Schema schema_;
  Field text_{0}, u64_{0}, i64_{0}, f64_{0}, bool_{0}, date_{0}, facet_{0}, bytes_{0}, ip_{0},
      json_on_{0}, json_off_{0};
  // Keyed by column name and type, as one JSON path can have columns of several types.
  ColumnDump expected_;
  uint32_t num_docs_ = 0;
  uint32_t doc_ = 0;
};

TEST(FastFieldReadersTest, RandomDocumentsReadBackThroughTheReaders) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    Model model(seed);
    FastFieldsWriter writer = make_writer(model.schema());
    // From 38 documents for seed 1 to 186 for seed 5.
    const uint32_t num_docs = 1 + seed * 37;
    model.fill(writer, num_docs);
    FastFieldReaders readers = open_readers(std::move(writer), model.schema());

    // Exactly the model's columns, with its values; JSON paths among them.
    EXPECT_GT(model.expected().size(), 20u);
    EXPECT_EQ(testutil::dump_columns(*readers.columnar()), model.expected());
    // Each column is found through the lookups: JSON paths through the term
    // path form.
    for (const auto& [key, docs] : model.expected()) {
      const auto& [name, type] = key;
      SCOPED_TRACE(name);
      // The field names in this schema hold no separator, so the first one ends the field name.
      // The rest is the term path, with its later separators kept: jon, o, n splits into jon and
      // the path o, n.
      const size_t sep = name.find('\x01');
      const std::string field_name = name.substr(0, sep);
      const Field field = model.schema().get_field(field_name).value();
      const std::string path = sep == std::string::npos ? "" : name.substr(sep + 1);
      auto handle = readers.dynamic_column_handle(FieldPath{field, path}, type);
      ASSERT_THAT(handle, IsOk());
      EXPECT_EQ(values_of(handle.value(), num_docs), docs);
      // Lookup by name is tried for plain fields only: there the column name is also the name a
      // user writes, while a JSON column name holds separators in place of dots.
      if (path.empty()) {
        auto by_name = readers.dynamic_column_handle(name, type);
        ASSERT_THAT(by_name, IsOk());
        EXPECT_EQ(values_of(by_name.value(), num_docs), docs);
      }
    }
  }
}

}  // namespace
}  // namespace kestrix::fastfield
