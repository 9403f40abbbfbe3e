/*
 * Feeds values to the fast field writer and checks the columns that come out of the serialized
 * file. A typical test builds a schema, adds values under a document id, ends the document and
 * dumps the file into a map from column name and type to one list of printed values per document.
 * Dumping consumes the writer, so document counts and memory use are checked before it. Other
 * tests compare the file with one made by direct columnar calls, or check that a refused value
 * leaves no trace.
 */
#include "kestrix/fastfield/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kestrix/fastfield/fastfield_testing.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/tokenizer/raw_tokenizer.h"
#include "kestrix/tokenizer/whitespace_tokenizer.h"
#include "kx/testkit/matchers.h"

namespace kestrix::fastfield {
namespace {

using kestrix_columnar::ColumnType;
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
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using testutil::ColumnDump;
using testutil::DocValues;
using testutil::dump_fast;
using testutil::fast_json;
using testutil::invalid_argument_text;
using testutil::json;
using testutil::make_writer;

using V = std::vector<std::string>;

// Without a tokenizer name the field is fast but has no analyzer, so its text is recorded whole.
schema::TextOptions fast_text(std::optional<std::string> tokenizer = std::nullopt) {
  schema::TextOptions options;
  options.fast = tokenizer ? FastFieldTextOptions::with_tokenizer(*tokenizer)
                           : FastFieldTextOptions::enabled(true);
  return options;
}

// One field of every kind, all fast, and one field that is not.
struct AllKinds {
  // The handles start as Field 0 merely to have a value; the constructor replaces them with the
  // ids the builder gives out.
  Schema schema;
  Field text{0}, u64{0}, i64{0}, f64{0}, boolean{0}, date{0}, facet{0}, bytes{0}, ip{0}, json{0},
      slow{0};

  AllKinds() {
    SchemaBuilder b;
    schema::NumericOptions fast_num;
    fast_num.fast = true;
    schema::DateOptions fast_date;
    fast_date.fast = true;
    schema::BytesOptions fast_bytes;
    fast_bytes.fast = true;
    schema::IpAddrOptions fast_ip;
    fast_ip.fast = true;
    text = b.add_text_field("text", fast_text()).value();
    u64 = b.add_u64_field("u64", fast_num).value();
    i64 = b.add_i64_field("i64", fast_num).value();
    f64 = b.add_f64_field("f64", fast_num).value();
    // Bool fields take the numeric options, so the same fast_num serves four fields.
    boolean = b.add_bool_field("bool", fast_num).value();
    date = b.add_date_field("date", fast_date).value();
    // The facet field gets default options and still has a column, as the first test below shows.
    facet = b.add_facet_field("facet", {}).value();
    bytes = b.add_bytes_field("bytes", fast_bytes).value();
    ip = b.add_ip_addr_field("ip", fast_ip).value();
    // The false turns dot expansion off, so a key with a dot would stay one path segment.
    json = b.add_json_field("json", fast_json(false)).value();
    slow = b.add_u64_field("slow", schema::NumericOptions{}).value();
    // Building consumes the builder, so it has to come after the last field is added.
    schema = std::move(b).build();
  }
};

// A document without values still yields every declared or forced column. The JSON field is absent
// because its columns appear when a path receives a value, and "slow" because it is not fast.
TEST(FastFieldsWriterTest, DeclaresOneColumnPerFastFieldButJson) {
  AllKinds s;
  FastFieldsWriter writer = make_writer(s.schema);
  writer.end_document();
  const ColumnDump dump = dump_fast(std::move(writer));
  std::vector<testutil::ColumnKey> keys;
  for (const auto& [key, docs] : dump) {
    keys.push_back(key);
    // DocValues(1) is one document with an empty list of values.
    EXPECT_EQ(docs, DocValues(1)) << key.first;
  }
  // The keys come in the order of the dump, by name, and not in the order the fields were added.
  EXPECT_THAT(keys, ElementsAre(Pair("bool", ColumnType::Bool), Pair("bytes", ColumnType::Bytes),
                                Pair("date", ColumnType::DateTime), Pair("f64", ColumnType::F64),
                                Pair("facet", ColumnType::Str), Pair("i64", ColumnType::I64),
                                Pair("ip", ColumnType::IpAddr), Pair("text", ColumnType::Str),
                                Pair("u64", ColumnType::U64)));
}

TEST(FastFieldsWriterTest, WritesTheBytesOfTheColumnarCallsItMakes) {
  // The file equals that of a columnar writer given by hand the calls the
  // schema and the values ask for; the columnar tests pin those bytes.
  SchemaBuilder b;
  const Field n = b.add_u64_field("n",
                                  [] {
                                    schema::NumericOptions o;
                                    o.fast = true;
                                    return o;
                                  }())
                      .value();
  const Field t = b.add_text_field("t", fast_text("whitespace")).value();
  const Field j = b.add_json_field("j", fast_json(true)).value();
  // The writer sets up its columns here, in schema order; the calls by hand below repeat that
  // order.
  FastFieldsWriter writer = make_writer(std::move(b).build());
  ASSERT_THAT(writer.add_doc_value(0, n, OwnedValue::u64(5)), IsOk());
  ASSERT_THAT(writer.add_doc_value(0, t, OwnedValue::str("b a")), IsOk());
  // With expansion on, the key "k.x" gives two path segments after the field name, hence the
  // column "j\x01k\x01x" below. The two array elements share that path and part by type.
  ASSERT_THAT(writer.add_doc_value(0, j, json(R"({"k.x": [1, "s"]})")), IsOk());
  writer.end_document();
  // This second call ends document 1 without values, so the next value belongs to document 2.
  writer.end_document();
  ASSERT_THAT(writer.add_doc_value(2, n, OwnedValue::u64(9)), IsOk());
  writer.end_document();

  ColumnarWriter by_hand;
  // The number column is forced and the text column declared, just as the schema walk does it.
  // Field "j" has no call here, because JSON columns are not set up in advance.
  by_hand.force_numerical_type("n", kestrix_columnar::NumericalType::U64);
  by_hand.declare_column_type("t", ColumnType::Str, false);
  ASSERT_THAT(by_hand.record_numerical(0, "n", kestrix_columnar::NumericalValue::U64(5)), IsOk());
  by_hand.record_str(0, "t", "b");
  by_hand.record_str(0, "t", "a");
  // The JSON number 1 arrives as I64, not U64, although it is positive.
  ASSERT_THAT(by_hand.record_numerical(0, "j\x01k\x01x", kestrix_columnar::NumericalValue::I64(1)),
              IsOk());
  by_hand.record_str(0, "j\x01k\x01x", "s");
  ASSERT_THAT(by_hand.record_numerical(2, "n", kestrix_columnar::NumericalValue::U64(9)), IsOk());
  std::vector<uint8_t> expected;
  kestrix_common::VecWriter sink(expected);
  // The row count covers the empty document 1 as well, so it is 3 although values exist for two
  // documents.
  ASSERT_THAT(std::move(by_hand).serialize(3, sink), IsOk());

  const std::vector<uint8_t> file = testutil::serialize_fast(std::move(writer));
  EXPECT_EQ(file, expected);
  // The footer: 3 rows, version 2, the magic.
  ASSERT_GE(file.size(), 20u);
  // The numbers are little-endian, four bytes each for the rows and the version. The size check
  // above keeps end() - 12 inside the buffer.
  EXPECT_THAT(std::vector<uint8_t>(file.end() - 12, file.end()),
              ElementsAre(3, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x71, 0x77, 0x42));
}

TEST(FastFieldsWriterTest, RecordsEveryKindOutsideJson) {
  AllKinds s;
  FastFieldsWriter writer = make_writer(s.schema);
  // An IPv4 address mapped into IPv6; the dump prints all sixteen bytes as hex digits.
  const schema::document::Ipv6Addr addr = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  // A zero byte and one that is not valid UTF-8 show that bytes pass through unchanged.
  const uint8_t raw[] = {0, 0xFE};
  // The text "a b" differs from the tokens "pre" and "tok" on purpose, so the result tells which
  // of them was recorded.
  tokenizer::PreTokenizedString pre{"a b", {}};
  pre.tokens.resize(2);
  pre.tokens[0].text = "pre";
  pre.tokens[1].text = "tok";
  // Document 0: one value each; arrays flatten, nested ones too.
  const std::pair<Field, OwnedValue> doc0[] = {
      {s.text, OwnedValue::str("Hello World")},
      {s.u64, OwnedValue::array(OwnedArray{OwnedValue::u64(7),
                                           OwnedValue::array(OwnedArray{OwnedValue::u64(3)})})},
      {s.i64, OwnedValue::i64(-5)},
      {s.f64, OwnedValue::f64(2.5)},
      {s.boolean, OwnedValue::boolean(true)},
      {s.date, OwnedValue::date(DateTime::from_timestamp_nanos(-1'500'000'000))},
      {s.date, OwnedValue::date(DateTime::from_timestamp_nanos(1'999'999'999))},
      {s.facet, OwnedValue::facet(schema::Facet::from_encoded_string(std::string("b\0c", 3)))},
      {s.facet, OwnedValue::facet(schema::Facet::from_encoded_string("a"))},
      {s.bytes, OwnedValue::bytes(std::vector<uint8_t>(raw, raw + 2))},
      {s.ip, OwnedValue::ip_addr(addr)},
      {s.text, OwnedValue::pre_tok_str(pre)},
      {s.slow, OwnedValue::u64(9)},
      {s.u64, OwnedValue::null()},
  };
  // Values added to the same field of one document accumulate: "text" and "date" are both filled
  // by two calls. The value for "slow" and the null are accepted as well, yet record nothing,
  // which is why "u64" ends with just 7 and 3.
  for (const auto& [field, value] : doc0)
    ASSERT_THAT(writer.add_doc_value(0, field, value), IsOk());
  writer.end_document();
  // Document 1: nothing; document 2: a number of another kind on a bool
  // field goes to a numerical column of that name.
  writer.end_document();
  // A bool field has no forced type, so the number is not refused. It opens a second column called
  // "bool" with type I64, next to the declared one.
  ASSERT_THAT(writer.add_doc_value(2, s.boolean, OwnedValue::i64(4)), IsOk());
  writer.end_document();
  // A field number past the schema is not fast.
  ASSERT_THAT(writer.add_doc_value(2, Field(99), OwnedValue::i64(4)), IsOk());
  // The count follows the three end_document calls; the value added after the last of them does
  // not change it.
  EXPECT_EQ(writer.num_docs(), 3u);

  const ColumnDump dump = dump_fast(std::move(writer));
  const auto at = [&](const char* name, ColumnType type) {
    // A missing column gives an empty DocValues. That cannot equal an expectation with three
    // documents, so a column that was never written fails its check.
    auto it = dump.find({name, type});
    return it == dump.end() ? DocValues{} : it->second;
  };
  // "Hello World" stays whole because this field has no analyzer, and the pre-tokenized values
  // follow in the order of the calls.
  EXPECT_EQ(at("text", ColumnType::Str), (DocValues{V{"Hello World", "pre", "tok"}, {}, {}}));
  EXPECT_EQ(at("u64", ColumnType::U64), (DocValues{V{"7", "3"}, {}, {}}));
  EXPECT_EQ(at("i64", ColumnType::I64), (DocValues{V{"-5"}, {}, {}}));
  EXPECT_EQ(at("f64", ColumnType::F64), (DocValues{V{"2.5"}, {}, {}}));
  EXPECT_EQ(at("bool", ColumnType::Bool), (DocValues{V{"true"}, {}, {}}));
  EXPECT_EQ(at("bool", ColumnType::I64), (DocValues{{}, {}, V{"4"}}));
  // Seconds precision, truncated toward zero.
  EXPECT_EQ(at("date", ColumnType::DateTime), (DocValues{V{"-1000000000", "1000000000"}, {}, {}}));
  // Facets are sorted within the row.
  EXPECT_EQ(at("facet", ColumnType::Str), (DocValues{V{"a", std::string("b\0c", 3)}, {}, {}}));
  // The explicit length matters: a plain literal would end at its leading zero byte.
  EXPECT_EQ(at("bytes", ColumnType::Bytes), (DocValues{V{std::string("\0\xFE", 2)}, {}, {}}));
  EXPECT_EQ(at("ip", ColumnType::IpAddr),
            (DocValues{V{"00000000000000000000ffff0a000001"}, {}, {}}));
  // Looks at names and not at types, so a "slow" column of any type would be caught.
  for (const auto& [key, docs] : dump) EXPECT_NE(key.first, "slow");
}

// The negative cases tell truncation from rounding down: -1,234,567 ns at milliseconds gives
// -1,000,000, where rounding down would give -2,000,000. In microseconds 1,234,567 ns keeps 1,234
// whole units, and nanoseconds change nothing.
TEST(FastFieldsWriterTest, DatePrecisionsTruncateTowardZero) {
  struct Case {
    DateTimePrecision precision;
    int64_t nanos;
    const char* recorded;
  };
  const Case cases[] = {
      {DateTimePrecision::Seconds, -1'500'000'000, "-1000000000"},
      {DateTimePrecision::Seconds, 1'999'999'999, "1000000000"},
      {DateTimePrecision::Milliseconds, -1'234'567, "-1000000"},
      {DateTimePrecision::Microseconds, 1'234'567, "1234000"},
      {DateTimePrecision::Nanoseconds, -1'234'567, "-1234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    SchemaBuilder b;
    schema::DateOptions options;
    options.fast = true;
    options.precision = c.precision;
    // Precision belongs to the field, so every case needs a schema and a writer of its own.
    const Field date = b.add_date_field("d", options).value();
    FastFieldsWriter writer = make_writer(std::move(b).build());
    ASSERT_THAT(
        writer.add_doc_value(0, date, OwnedValue::date(DateTime::from_timestamp_nanos(c.nanos))),
        IsOk());
    writer.end_document();
    EXPECT_EQ(dump_fast(std::move(writer)).at({"d", ColumnType::DateTime}),
              DocValues{V{c.recorded}});
  }
}

TEST(FastFieldsWriterTest, TextFieldsUseTheirFastTokenizer) {
  SchemaBuilder b;
  const Field plain = b.add_text_field("plain", fast_text()).value();
  const Field split = b.add_text_field("split", fast_text("whitespace")).value();
  const Field raw = b.add_text_field("raw", fast_text("raw")).value();
  FastFieldsWriter writer = make_writer(std::move(b).build());
  // The same text goes to three fields. "plain" has no analyzer and "raw" has one that returns the
  // text as a single token, so two different routes through record_text must give the same column.
  for (Field f : {plain, split, raw}) {
    ASSERT_THAT(writer.add_doc_value(0, f, OwnedValue::str("Big red fox")), IsOk());
  }
  writer.end_document();
  const ColumnDump dump = dump_fast(std::move(writer));
  EXPECT_EQ(dump.at({"plain", ColumnType::Str}), DocValues{V{"Big red fox"}});
  // One value per token, in token order.
  EXPECT_EQ(dump.at({"split", ColumnType::Str}), (DocValues{V{"Big", "red", "fox"}}));
  EXPECT_EQ(dump.at({"raw", ColumnType::Str}), DocValues{V{"Big red fox"}});
}

// The schema builder accepts the unknown name; the failure comes when the writer is built. Text
// and JSON fields go through the same lookup and so give the same message.
TEST(FastFieldsWriterTest, UnknownFastTokenizerFailsTheWriter) {
  for (bool json_field : {false, true}) {
    SCOPED_TRACE(json_field);
    SchemaBuilder b;
    if (json_field) {
      // The quote inside the name shows that the message escapes it.
      ASSERT_THAT(b.add_json_field("j", fast_json(false, "no\"pe")), IsOk());
    } else {
      ASSERT_THAT(b.add_text_field("t", fast_text("no\"pe")), IsOk());
    }
    auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(
        std::move(b).build(), tokenizer::TokenizerManager());
    EXPECT_EQ(invalid_argument_text(writer), "Tokenizer \"no\\\"pe\" not found");
  }
  // A registered custom name is found.
  tokenizer::TokenizerManager manager;
  // The manager passed in decides which names exist, so registering "mine" is enough to make the
  // same kind of schema work.
  manager.register_tokenizer("mine", tokenizer::WhitespaceTokenizer());
  SchemaBuilder b;
  ASSERT_THAT(b.add_text_field("t", fast_text("mine")), IsOk());
  EXPECT_THAT(FastFieldsWriter::from_schema_and_tokenizer_manager(std::move(b).build(), manager),
              IsOk());
}

// Values at one path part by type: the array under "a.b" fills an I64, a Str and a Bool column,
// while its null and the empty object "e" leave nothing. Arrays add no path segment, so the 3
// inside two arrays lands under "arr" and "k". The largest 64-bit number does not fit I64 and goes
// to a U64 column.
TEST(FastFieldsWriterTest, JsonValuesGoUnderTheirPaths) {
  SchemaBuilder b;
  // The dot in the field name must survive as it is: the columns begin with "j.x" and not with two
  // segments.
  const Field j = b.add_json_field("j.x", fast_json(false)).value();
  const Field tok = b.add_json_field("tok", fast_json(false, "whitespace")).value();
  FastFieldsWriter writer = make_writer(std::move(b).build());
  ASSERT_THAT(writer.add_doc_value(0, j, json(R"({"a": {"b": [1, "x y", true, null]},
                                                    "n": -2, "f": 0.5, "u": 18446744073709551615,
                                                    "e": {}, "arr": [[{"k": 3}]]})")),
              IsOk());
  // The field's analyzer applies to strings inside JSON too, so "x y" becomes two values here and
  // stays one under "j.x".
  ASSERT_THAT(writer.add_doc_value(0, tok, json(R"({"s": "x y"})")), IsOk());
  // A date inside JSON keeps every nanosecond.
  OwnedObject with_date;
  // The object is built by hand because JSON text has no date type. Truncated to seconds, the
  // value would read -1000000000.
  with_date.emplace_back("d", OwnedValue::date(DateTime::from_timestamp_nanos(-1'500'000'001)));
  ASSERT_THAT(writer.add_doc_value(0, j, OwnedValue::object(std::move(with_date))), IsOk());
  writer.end_document();
  // A top-level array of numbers (and a string) under the field name itself.
  ASSERT_THAT(writer.add_doc_value(1, j, json(R"([4, 5, "top"])")), IsOk());
  writer.end_document();

  const ColumnDump dump = dump_fast(std::move(writer));
  // The literals are cut after \x01 because a hex escape takes in every hex digit that follows:
  // "\x01a" would be a single character.
  std::map<testutil::ColumnKey, DocValues> expected = {
      {{"j.x\x01"
        "a\x01"
        "b",
        ColumnType::I64},
       {V{"1"}, {}}},
      {{"j.x\x01"
        "a\x01"
        "b",
        ColumnType::Str},
       {V{"x y"}, {}}},
      {{"j.x\x01"
        "a\x01"
        "b",
        ColumnType::Bool},
       {V{"true"}, {}}},
      {{"j.x\x01"
        "n",
        ColumnType::I64},
       {V{"-2"}, {}}},
      {{"j.x\x01"
        "f",
        ColumnType::F64},
       {V{"0.5"}, {}}},
      {{"j.x\x01"
        "u",
        ColumnType::U64},
       {V{"18446744073709551615"}, {}}},
      {{"j.x\x01"
        "arr\x01"
        "k",
        ColumnType::I64},
       {V{"3"}, {}}},
      {{"j.x\x01"
        "d",
        ColumnType::DateTime},
       {V{"-1500000001"}, {}}},
      {{"j.x", ColumnType::I64}, {{}, V{"4", "5"}}},
      {{"j.x", ColumnType::Str}, {{}, V{"top"}}},
      {{"tok\x01"
        "s",
        ColumnType::Str},
       {V{"x", "y"}, {}}},
  };
  // Comparing whole maps also fails on a column that should not exist, such as one for "e".
  EXPECT_EQ(dump, expected);
}

// The two fields receive the same object and differ just in dot expansion. When on, the key "a.b"
// and the nested "a" then "b" meet in one column with the values 2 and 1; when off, they stay two
// columns.
TEST(FastFieldsWriterTest, DottedKeysWithExpansionOnAndOff) {
  SchemaBuilder b;
  const Field on = b.add_json_field("on.f", fast_json(true)).value();
  const Field off = b.add_json_field("off.f", fast_json(false)).value();
  FastFieldsWriter writer = make_writer(std::move(b).build());
  for (Field f : {on, off}) {
    ASSERT_THAT(writer.add_doc_value(0, f, json(R"({"a.b": 1, "a": {"b": 2}})")), IsOk());
  }
  writer.end_document();
  const ColumnDump dump = dump_fast(std::move(writer));
  std::map<testutil::ColumnKey, DocValues> expected = {
      // The field name keeps its dot; the key's dot splits only when on.
      // (The parsed object holds its keys sorted: "a" before "a.b".)
      {{"on.f\x01"
        "a\x01"
        "b",
        ColumnType::I64},
       {V{"2", "1"}}},
      {{"off.f\x01"
        "a.b",
        ColumnType::I64},
       {V{"1"}}},
      {{"off.f\x01"
        "a\x01"
        "b",
        ColumnType::I64},
       {V{"2"}}},
  };
  EXPECT_EQ(dump, expected);
}

// A value that lies too deep is dropped without an error. Here 19 containers between the top-level
// object and the value still record it and 20 do not, and arrays count toward the depth just as
// objects do.
TEST(FastFieldsWriterTest, JsonDepthLimit) {
  // `depth` containers (objects or arrays alternating) between the top-level
  // object and the value.
  const auto nested = [](int depth) {
    // For depth 2 this builds {"k": {"k": [7]}}. Even steps open an object and odd ones an array,
    // and the second loop runs backward so that the closing marks match.
    std::string text = R"({"k": )";
    for (int i = 0; i < depth; ++i) text += i % 2 == 0 ? R"({"k": )" : "[";
    text += "7";
    for (int i = depth - 1; i >= 0; --i) text += i % 2 == 0 ? "}" : "]";
    return text + "}";
  };
  for (int depth : {18, 19, 20, 25}) {
    SCOPED_TRACE(depth);
    SchemaBuilder b;
    const Field j = b.add_json_field("j", fast_json(false)).value();
    FastFieldsWriter writer = make_writer(std::move(b).build());
    ASSERT_THAT(writer.add_doc_value(0, j, json(nested(depth))), IsOk());
    writer.end_document();
    size_t recorded = 0;
    // Adds up the values of all columns, so the result is 0 both when a column is empty and when
    // there is none.
    for (const auto& [key, docs] : dump_fast(std::move(writer))) recorded += docs[0].size();
    EXPECT_EQ(recorded, depth <= 19 ? 1u : 0u);
  }
}

// Every case holds a refused value, and some put a good one in front of it. If values were
// recorded while the walk was still looking for refusals, the good one would stay in the column.
TEST(FastFieldsWriterTest, RefusedValuesRecordNothing) {
  AllKinds s;
  const uint8_t raw[] = {1};
  // It has no tokens at all, so the refusal inside JSON rests on the kind of the value and not on
  // its content.
  tokenizer::PreTokenizedString pre{"x", {}};
  const auto in_json = [](OwnedValue leaf) {
    OwnedObject object;
    // Comes before the bad entry and would be accepted alone, which makes it the value that must
    // not be left behind.
    object.emplace_back("first", OwnedValue::u64(1));
    object.emplace_back("bad", std::move(leaf));
    return OwnedValue::object(std::move(object));
  };
  struct Case {
    Field field;
    OwnedValue value;
    const char* text;
  };
  // Shared by two cases: -3 alone, and -3 after an accepted 1 in an array, where the 1 must vanish
  // too.
  const char* const forced_u64 =
      "Input type forbidden. This column has been forced to type U64, "
      "received I64(-3)";
  Case cases[] = {
      {s.u64, OwnedValue::array(OwnedArray{OwnedValue::u64(1), OwnedValue::i64(-3)}), forced_u64},
      {s.u64, OwnedValue::i64(-3), forced_u64},
      {s.i64, OwnedValue::f64(1.5),
       "Input type forbidden. This column has been forced to type I64, received F64(1.5)"},
      {s.f64, OwnedValue::u64(2),
       "Input type forbidden. This column has been forced to type F64, received U64(2)"},
      {s.json, in_json(OwnedValue::facet(schema::Facet::from_encoded_string("a"))),
       "not implemented: Facet support in dynamic fields is not yet implemented"},
      {s.json, in_json(OwnedValue::bytes(std::vector<uint8_t>(raw, raw + 1))),
       "not implemented: Bytes support in dynamic fields is not yet implemented"},
      {s.json, in_json(OwnedValue::ip_addr({})),
       "not implemented: IP address support in dynamic fields is not yet implemented"},
      {s.json, in_json(OwnedValue::pre_tok_str(pre)),
       "not implemented: Pre-tokenized string support in dynamic fields is not yet implemented"},
      // An object in a u64 field is a JSON walk under the field's name.
      {s.u64, in_json(OwnedValue::bytes(std::vector<uint8_t>(raw, raw + 1))),
       "not implemented: Bytes support in dynamic fields is not yet implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh writer per case keeps the values of one case out of the next dump.
    FastFieldsWriter writer = make_writer(s.schema);
    // The check alone must already give the very error that adding gives, as both follow the same
    // rules.
    EXPECT_EQ(invalid_argument_text(writer.check_doc_value(c.field, c.value)), c.text);
    auto added = writer.add_doc_value(0, c.field, c.value);
    EXPECT_EQ(invalid_argument_text(added), c.text);
    writer.end_document();
    for (const auto& [key, docs] : dump_fast(std::move(writer))) {
      // Declared columns are still present in the dump, so it is their lists for document 0 that
      // have to be empty.
      EXPECT_THAT(docs[0], IsEmpty()) << key.first;
    }
  }
  // Below the depth limit nothing is looked at, refused kinds included.
  FastFieldsWriter writer = make_writer(s.schema);
  std::string deep = R"({"a": )";
  // Twenty arrays inside the top-level object are one more than the 19 that JsonDepthLimit still
  // sees recorded.
  for (int i = 0; i < 20; ++i) deep += "[";
  OwnedValue value = json(deep + "1" + std::string(20, ']') + "}");
  EXPECT_THAT(writer.add_doc_value(0, s.json, value), IsOk());
}

// add_document numbers the documents itself and ends them, so no end_document call appears here:
// three calls fill documents 0, 1 and 2.
TEST(FastFieldsWriterTest, AddDocumentCountsDocumentsAndMemory) {
  AllKinds s;
  FastFieldsWriter writer = make_writer(s.schema);
  const size_t empty = writer.memory_usage();
  EXPECT_GT(empty, 0u);
  for (uint64_t i = 0; i < 3; ++i) {
    schema::document::CompactDoc doc;
    ASSERT_THAT(doc.add_value(s.u64, OwnedValue::u64(i)), IsOk());
    ASSERT_THAT(doc.add_value(s.json, json(R"({"k": "v"})")), IsOk());
    ASSERT_THAT(writer.add_document(doc), IsOk());
  }
  // A refused value is returned and the document is not counted.
  schema::document::CompactDoc bad;
  ASSERT_THAT(bad.add_value(s.u64, OwnedValue::i64(-1)), IsOk());
  // The field is forced to U64, so I64(-1) is refused and the count stays at 3.
  EXPECT_TRUE(writer.add_document(bad).is_err());
  EXPECT_EQ(writer.num_docs(), 3u);
  // Not a strict comparison, because the test does not require a few small values to raise the
  // reported memory.
  EXPECT_GE(writer.memory_usage(), empty);
  EXPECT_EQ(writer.memory_usage(), writer.columnar_writer().memory_usage());
  const ColumnDump dump = dump_fast(std::move(writer));
  EXPECT_EQ(dump.at({"u64", ColumnType::U64}), (DocValues{V{"0"}, V{"1"}, V{"2"}}));
  EXPECT_EQ(dump.at({"json\x01k", ColumnType::Str}), (DocValues{V{"v"}, V{"v"}, V{"v"}}));
}

}  // namespace
}  // namespace kestrix::fastfield
