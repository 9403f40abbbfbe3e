/*
 * Pins the stored form of values from both sides. The writer has to produce exact bytes, and the
 * reader has to turn them back into equal values, report damage with exact texts and give its
 * events in stored order. Most tests go through encode() and decode(), while events_of() spells
 * out the event stream as words. Further tests cover what a plain round trip would not show: store
 * version 1 dates, objects kept as JSON text, the nesting limit, huge announced counts and text
 * that is refused when written.
 */
#include "kestrix/schema/document/binary_codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/schema/document/compact_doc.h"
#include "kx/testkit/matchers.h"

namespace kestrix::schema::document {
namespace {

using Bytes = std::vector<uint8_t>;
using kx::testkit::IsErrWithDebug;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using kx::testkit::IsOkAndEq;

Bytes encode(const OwnedValue& value) {
  Bytes out;
  // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. After
  // a failure the bytes written so far are returned.
  EXPECT_THAT(BinaryValueSerializer(out).serialize_value(value), IsOk());
  return out;
}

// Version 2 is the default, so dates are read as nanoseconds. Bytes left behind the value are not
// checked; tests that care about them keep their own reader.
kx::Result<OwnedValue, DeserializeError> decode(const Bytes& bytes, uint32_t version = 2) {
  kestrix_common::ByteReader in = bytes;
  return deserialize_value(in, version);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Order and repeated keys are kept as given, which the event tests rely on.
OwnedValue pairs(std::vector<std::pair<std::string, OwnedValue>> p) {
  return OwnedValue::object(std::move(p));
}

TEST(BinaryCodecTest, BytesOfEveryKind) {
  const Ipv6Addr localhost = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  PreTokenizedString pre;
  pre.text = "a";
  pre.tokens.push_back({0, 1, 0, "a", 1});
  const std::string pre_json = *pre.to_json();
  // The two codes of the extended kind, then the JSON length as a one-byte VInt. That byte holds
  // the length only while the JSON is shorter than 128 bytes.
  Bytes pre_bytes = {7, 0, static_cast<uint8_t>(0x80 | pre_json.size())};
  pre_bytes.insert(pre_bytes.end(), pre_json.begin(), pre_json.end());

  struct Case {
    const char* name;
    OwnedValue value;
    Bytes bytes;
  };
  // In a VInt the high bit marks the last byte, so 0x82 is 2 and 0x80 is 0. The object with one
  // pair announces 0x82, as its key and its value are both counted.
  const Case cases[] = {
      {"text ab", OwnedValue::str("ab"), {0x00, 0x82, 0x61, 0x62}},
      {"u64 5", OwnedValue::u64(5), {0x01, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"i64 -1", OwnedValue::i64(-1), concat({{0x02}, Bytes(8, 0xFF)})},
      {"facet",
       OwnedValue::facet(Facet::from_encoded_string(std::string("a\0b", 3))),
       {0x03, 0x83, 'a', 0, 'b'}},
      {"bytes", OwnedValue::bytes({9, 8}), {0x04, 0x82, 9, 8}},
      {"date",
       OwnedValue::date(DateTime::from_timestamp_nanos(1709287200000000000)),
       {0x05, 0x00, 0x40, 0x1F, 0xF7, 0xA6, 0x9B, 0xB8, 0x17}},
      {"f64 1.0", OwnedValue::f64(1.0), {0x06, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {"f64 -1.0", OwnedValue::f64(-1.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x40}},
      {"f64 0.0", OwnedValue::f64(0.0), {0x06, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"f64 -0.0", OwnedValue::f64(-0.0), {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"pre-tokenized", OwnedValue::pre_tok_str(pre), pre_bytes},
      {"true", OwnedValue::boolean(true), {0x09, 0x01}},
      {"false", OwnedValue::boolean(false), {0x09, 0x00}},
      {"ip ::1", OwnedValue::ip_addr(localhost), concat({{0x0A, 0x01}, Bytes(15, 0)})},
      {"null", OwnedValue::null(), {0x0B}},
      {"empty array", OwnedValue::array({}), {0x0C, 0x80}},
      {"empty object", OwnedValue::object({}), {0x0D, 0x80}},
      {"object k v",
       pairs({{"k", OwnedValue::str("v")}}),
       {0x0D, 0x82, 0x00, 0x81, 0x6B, 0x00, 0x81, 0x76}},
      {"array of two",
       OwnedValue::array({OwnedValue::null(), OwnedValue::boolean(false)}),
       {0x0C, 0x82, 0x0B, 0x09, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.value), c.bytes);
    // Checked against the literal bytes and not against the output of encode(), so an error made
    // alike in writer and reader would still show.
    EXPECT_THAT(decode(c.bytes), IsOkAndEq(c.value));
    // The same value in a compact document writes the same bytes.
    CompactDoc doc;
    ASSERT_THAT(doc.push_field_value(Field(0), c.value), IsOk());
    Bytes from_doc;
    // The document holds a single entry, so the first one is the value just pushed.
    ASSERT_THAT(BinaryValueSerializer(from_doc).serialize_value((*doc.entries().begin()).second),
                IsOk());
    EXPECT_EQ(from_doc, c.bytes);
  }
}

TEST(BinaryCodecTest, ZerosKeepTheirSign) {
  for (double f : {0.0, -0.0}) {
    auto back = decode(encode(OwnedValue::f64(f)));
    ASSERT_THAT(back, IsOk());
    // 0.0 and -0.0 compare equal, so only the sign bit can show that the zero came back as it was.
    EXPECT_EQ(std::signbit(*back->as_f64()), std::signbit(f));
  }
}

TEST(BinaryCodecTest, DatesOfVersionOneAreMicroseconds) {
  // The same payload, 1, is one microsecond in version 1 and so 1000 ns, but 1 ns in version 2.
  const Bytes one = {0x05, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_THAT(decode(one, 1), IsOkAndEq(OwnedValue::date(DateTime::from_timestamp_nanos(1000))));
  EXPECT_THAT(decode(one, 2), IsOkAndEq(OwnedValue::date(DateTime::from_timestamp_nanos(1))));
  // Microseconds beyond what nanoseconds hold saturate instead of wrapping.
  const Bytes huge = {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_THAT(decode(huge, 1),
              IsOkAndEq(OwnedValue::date(DateTime::from_timestamp_nanos(INT64_MAX))));
  // The payload is INT64_MIN, far below the lowest microsecond count that fits, so the negative
  // side has to stop at INT64_MIN.
  const Bytes most_negative = {0x05, 0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_THAT(decode(most_negative, 1),
              IsOkAndEq(OwnedValue::date(DateTime::from_timestamp_nanos(INT64_MIN))));
}

TEST(BinaryCodecTest, ReadErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // A cut inside a VInt has its own text, as with 0x05, whose clear high bit promises another
  // byte; cuts elsewhere give "failed to fill whole buffer". In the last case 0x8F announces 15
  // bytes and 15 follow, so the length is right and the failure comes from the broken JSON.
  const Case cases[] = {
      {"no bytes", {}, "The value could not be read: failed to fill whole buffer"},
      {"code 14", {14}, "The value could not be read: No field type is associated with code 14"},
      {"code 255", {255}, "The value could not be read: No field type is associated with code 255"},
      {"sub-code 1",
       {7, 1},
       "The value could not be read: No extended field type is associated with code 1"},
      {"sub-code missing", {7}, "The value could not be read: failed to fill whole buffer"},
      {"bool 2",
       {9, 2},
       "The value could not be read: invalid bool value on deserialization, data corrupted"},
      {"bool cut", {9}, "The value could not be read: failed to fill whole buffer"},
      {"u64 cut", {1, 1, 2, 3}, "The value could not be read: failed to fill whole buffer"},
      {"f64 cut", {6}, "The value could not be read: failed to fill whole buffer"},
      {"date cut", {5, 0, 0}, "The value could not be read: failed to fill whole buffer"},
      {"ip cut", concat({{10}, Bytes(15, 0)}),
       "The value could not be read: failed to fill whole buffer"},
      {"text length cut",
       {0, 0x05},
       "The value could not be read: Reach end of buffer while reading VInt"},
      {"text past end", {0, 0x85, 'a'}, "The value could not be read: failed to fill whole buffer"},
      {"text not UTF-8",
       {0, 0x81, 0xFF},
       "The value could not be read: stream did not contain valid UTF-8"},
      {"bytes past end",
       {4, 0x83, 1, 2},
       "The value could not be read: failed to fill whole buffer"},
      {"array count cut",
       {12},
       "The value could not be read: Reach end of buffer while reading VInt"},
      {"array elements cut",
       {12, 0x82, 0x0B},
       "The value could not be read: failed to fill whole buffer"},
      {"object count cut",
       {13, 0x01},
       "The value could not be read: Reach end of buffer while reading VInt"},
      {"object key of code 1",
       {13, 0x82, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B},
       "Type Mismatch: Expected String but found U64"},
      {"object odd count",
       {13, 0x81, 0, 0x81, 'k'},
       "The value could not be read: An object announces an odd number of keys and values: 1"},
      {"pre-tokenized not JSON",
       {7, 0, 0x82, '{', '}'},
       "The value could not be read: Failed to parse string data as PreTokenizedString."},
      {"pre-tokenized trailing",
       concat({{7, 0, 0x8F},
               Bytes{'{', '"', 't', 'e', 'x', 't', '"', ':', '"', '"', ',', '"', 't', 'o', 'k'}}),
       "The value could not be read: Failed to parse string data as PreTokenizedString."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(decode(c.bytes), IsErrWithText(c.text));
    // Skipping the value checks it alike.
    kestrix_common::ByteReader in = c.bytes;
    auto reader = BinaryValueDeserializer::from_reader(in, 2);
    // Cases such as an unknown code or no bytes at all already fail in from_reader, so there is no
    // value to skip.
    if (reader.is_ok()) {
      EXPECT_THAT(std::move(reader).value().skip(), IsErrWithText(c.text));
    }
  }
  // The debug form names the kinds by their type, separately from the sentence checked above.
  EXPECT_THAT(decode({13, 0x82, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B}),
              IsErrWithDebug("TypeMismatch { expected: String, actual: U64 }"));
}

// The events of the value at the front of `bytes` as words: leaves by
// debug form, "[n" and "{n" with their room, "k:key", "]" for every end,
// "!" and the error text for a failure; and the bytes left after it.
std::pair<std::vector<std::string>, size_t> events_of(const Bytes& bytes, uint32_t version = 2) {
  std::vector<std::string> words;
  kestrix_common::ByteReader in = bytes;
  auto reader = BinaryValueDeserializer::from_reader(in, version);
  // The type code itself could not be read, so there are no events and the error is the only word.
  if (reader.is_err()) return {{"!" + reader.error().to_string()}, in.size()};
  BinaryValueEvents events = std::move(reader).value().events();
  while (events.advance()) {
    switch (events.event()) {
      case ValueEvent::Leaf:
        // The leaf is moved out of the reader, which is allowed because the next advance() sets a
        // new one.
        words.push_back(OwnedValue::from_leaf(std::move(events.leaf())).debug());
        break;
      case ValueEvent::BeginArray: words.push_back("[" + std::to_string(events.room())); break;
      case ValueEvent::BeginObject: words.push_back("{" + std::to_string(events.room())); break;
      case ValueEvent::Key: words.push_back("k:" + std::string(events.key())); break;
      case ValueEvent::End: words.push_back("]"); break;
    }
  }
  EXPECT_FALSE(events.advance());  // the end, or the failure, stays
  // The loop ends alike for a complete value and for a failure; only the status tells them apart.
  if (auto status = events.status(); status.is_err()) {
    words.push_back("!" + status.error().to_string());
  }
  return {words, in.size()};
}

TEST(BinaryCodecTest, EventsInStoredOrder) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* name;
    Bytes bytes;
    Words words;
  };
  // Keys are out of alphabetical order and "a" appears twice, so sorting or merging by the reader
  // would change the words.
  const Bytes nested = encode(pairs({{"z", OwnedValue::array({OwnedValue::u64(1), pairs({})})},
                                     {"a", OwnedValue::str("x")},
                                     {"a", OwnedValue::null()}}));
  const std::string legacy_text = R"({"b": [1.5, {}], "a": "x", "a": true})";
  // 8 is the code of an object stored as JSON text; no length follows it, just the text.
  Bytes legacy = {8};
  legacy.insert(legacy.end(), legacy_text.begin(), legacy_text.end());
  // The JSON text has three pairs, but the parsed value sorts its keys and keeps the last "a",
  // hence "{2" with "a" first. In the last case 0x84 announces four keys and values, so two pairs,
  // and the six bytes left could hold three, so the room is 2.
  const Case cases[] = {
      {"a scalar", encode(OwnedValue::i64(-2)), {"I64(-2)"}},
      {"keys in stored order, repeated ones too",
       nested,
       {"{3", "k:z", "[2", "U64(1)", "{0", "]", "]", "k:a", R"(Str("x"))", "k:a", "Null", "]"}},
      {"an older JSON-text object, by its parsed value",
       legacy,
       {"{2", "k:a", "Bool(true)", "k:b", "[2", "F64(1.5)", "{0", "]", "]", "]"}},
      {"an announced count bounds the room by the input",
       {0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0x80 | 0x40, 0x0B, 0x0B},
       {"[2", "Null", "Null", "!The value could not be read: failed to fill whole buffer"}},
      {"what comes before damage is reported",
       {0x0D, 0x84, 0, 0x81, 'k', 0x0B, 1, 0x0B},
       {"{2", "k:k", "Null", "!Type Mismatch: Expected String but found U64"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value that reads ends where it ends, before what follows it.
    const bool is_damaged = c.words.back()[0] == '!';
    Bytes bytes = c.bytes;
    // Damaged input gets no extra byte, because it would change the result: the room of the huge
    // array would be 3 instead of 2, and 0x42 would be read as an element.
    if (!is_damaged) bytes.push_back(0x42);
    const auto [words, left] = events_of(bytes);
    EXPECT_EQ(words, c.words);
    if (!is_damaged) {
      // Only the added byte may be left; more or less would mean that the reader stopped early or
      // ran over.
      EXPECT_EQ(left, 1u);
    }
  }
}

TEST(BinaryCodecTest, LegacyJsonObjects) {
  // The leading blank has to be skipped, the second "a" replaces the first, and its date text
  // comes back as a date. The keys are expected in sorted order.
  const std::string json = R"( {"b": 1, "a": "x", "a": "2024-03-01T10:00:00Z", "c": [1.5, {}]})";
  Bytes bytes = {8};
  bytes.insert(bytes.end(), json.begin(), json.end());
  bytes.push_back(0x42);  // what follows the object
  kestrix_common::ByteReader in = bytes;
  // Store version 1 scales only binary dates. The date in the JSON text is read from its
  // characters and is not multiplied.
  auto value = deserialize_value(in, 1);
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(*value,
            pairs({{"a", OwnedValue::date(DateTime::from_timestamp_nanos(1709287200000000000))},
                   {"b", OwnedValue::i64(1)},
                   {"c", OwnedValue::array({OwnedValue::f64(1.5), OwnedValue::object({})})}}));
  // The text has no length, so this shows that the end was found at the closing brace and not by
  // taking all the input.
  EXPECT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], 0x42);

  // Braces inside strings do not end the object.
  const std::string tricky = R"({"k}": "\"}"})";
  Bytes tricky_bytes = {8};
  tricky_bytes.insert(tricky_bytes.end(), tricky.begin(), tricky.end());
  EXPECT_THAT(decode(tricky_bytes), IsOkAndEq(pairs({{"k}", OwnedValue::str("\"}")}})));
}

TEST(BinaryCodecTest, LegacyJsonObjectErrorsAreCustom) {
  // In order: text that breaks off, an array instead of an object, a colon left out, no text at
  // all, and a mismatched bracket that the counting takes for the end and the parser refuses.
  for (const char* text : {"{\"a\": ", "[1]", "{\"a\" 1}", "", "{]"}) {
    SCOPED_TRACE(text);
    Bytes bytes = {8};
    bytes.insert(bytes.end(), text, text + std::strlen(text));
    auto r = decode(bytes);
    ASSERT_TRUE(r.is_err());
    EXPECT_TRUE(std::holds_alternative<DeserializeError::Custom>(r.error().kind()));
  }
}

TEST(BinaryCodecTest, NestingIsBoundedOnBothSides) {
  // MAX_VALUE_NESTING arrays around a null read back; one more is refused.
  Bytes ok;
  // 0x0C 0x81 is an array of one element, so each round adds one level around the null pushed
  // last.
  for (size_t i = 0; i < MAX_VALUE_NESTING; ++i) ok.insert(ok.end(), {0x0C, 0x81});
  ok.push_back(0x0B);
  auto value = decode(ok);
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(encode(*value), ok);

  Bytes deep;
  // Each round is an object with one pair: 0x82 for a key and a value, then an empty text key (0,
  // 0x80). The `<=` adds the level that is one too many.
  for (size_t i = 0; i <= MAX_VALUE_NESTING; ++i) deep.insert(deep.end(), {0x0D, 0x82, 0, 0x80});
  deep.push_back(0x0B);
  EXPECT_THAT(decode(deep), IsErrWithText("The value could not be read: Arrays and objects nest "
                                          "more than 1024 deep in a stored value"));

  // The text is never closed, yet the nesting error is expected, because the depth is checked
  // while looking for the end and before any parsing. The outer brace already takes one level.
  std::string json(MAX_VALUE_NESTING + 1, '[');
  json = "{\"a\":" + json;
  Bytes legacy = {8};
  legacy.insert(legacy.end(), json.begin(), json.end());
  EXPECT_THAT(decode(legacy), IsErrWithText("The value could not be read: Arrays and objects nest "
                                            "more than 1024 deep in a stored value"));

  OwnedValue too_deep = OwnedValue::null();
  // Built from the inside out, one array around the previous value per round, up to one level past
  // the limit.
  for (size_t i = 0; i <= MAX_VALUE_NESTING; ++i) {
    OwnedArray wrapper;
    wrapper.push_back(std::move(too_deep));
    too_deep = OwnedValue::array(std::move(wrapper));
  }
  Bytes out;
  // The writer has its own wording for the limit, different from the reader's.
  EXPECT_THAT(BinaryValueSerializer(out).serialize_value(too_deep),
              IsErrWithText("the value nests arrays and objects more than 1024 deep"));
}

TEST(BinaryCodecTest, HugeCountsReserveOnlyWhatTheInputHolds) {
  // A count of 2^62 elements with two bytes of input fails at the end of the
  // input instead of allocating.
  const Bytes array = {0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0x80 | 0x40, 0x0B, 0x0B};
  EXPECT_THAT(decode(array),
              IsErrWithText("The value could not be read: failed to fill whole buffer"));
  // Here 2^62 counts keys and values together. It is even, so it passes the odd-count check, and
  // the read fails at the first key.
  const Bytes object = {0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0x80 | 0x40};
  EXPECT_THAT(decode(object),
              IsErrWithText("The value could not be read: failed to fill whole buffer"));
}

TEST(BinaryCodecTest, WriterCountsMustMatch) {
  Bytes out;
  BinaryValueSerializer serializer(out);
  // Two elements are announced and one is written; the mismatch shows only at end().
  auto array = serializer.serialize_array(2);
  ASSERT_THAT(array.serialize_element(OwnedValue::null()), IsOk());
  EXPECT_THAT(array.end(), IsErrWithText("Unexpected number of entries written to serializer, "
                                         "expected 2 entries, got 1 entries"));
  // Objects are counted in pairs in this message, although the stored count is twice that.
  auto object = serializer.serialize_object(1);
  EXPECT_THAT(object.end(), IsErrWithText("Unexpected number of entries written to serializer, "
                                          "expected 1 entries, got 0 entries"));
  auto good = BinaryValueSerializer(out).serialize_object(1);
  ASSERT_THAT(good.serialize_entry("k", OwnedValue::str("v")), IsOk());
  EXPECT_THAT(good.end(), IsOk());
}

TEST(BinaryCodecTest, TextThatCouldNotBeReadBackIsRefused) {
  // 0xFF occurs nowhere in UTF-8, and C0 80 is an overlong form of the zero character, which UTF-8
  // forbids. The third value has the bad byte in its key, which write_key checks.
  for (const OwnedValue& value :
       {OwnedValue::str("a\xFF"), OwnedValue::facet(Facet::from_encoded_string("\xC0\x80")),
        OwnedValue::object({{std::string("\xFF"), OwnedValue::null()}})}) {
    SCOPED_TRACE(value.debug());
    Bytes out;
    EXPECT_THAT(BinaryValueSerializer(out).serialize_value(value),
                IsErrWithText("stream did not contain valid UTF-8"));
  }
}

TEST(BinaryCodecTest, PreTokenizedThatCannotBeWrittenFails) {
  PreTokenizedString bad;
  // A lone 0xFF cannot be put into JSON text, so building the payload fails.
  bad.text = "\xFF";
  Bytes out;
  EXPECT_THAT(BinaryValueSerializer(out).serialize_value(OwnedValue::pre_tok_str(bad)),
              IsErrWithText("Failed to dump PreTokenizedString to json."));
  // The payload is built in a buffer of its own and the two codes follow only when that worked, so
  // not even a code may be left here.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace kestrix::schema::document
