/*
 * Checks the compact document from both sides: the exact node bytes and addresses that a push
 * produces, and the value read back through the entry views. The byte tables pin the storage
 * format, so a layout change shows up here even when reading back still works. Further tests cover
 * bit-exact floats, entry order, copying between documents, repair of bad UTF-8, the field number
 * limit and very deep nesting. Each test builds its own documents and shares no state with the
 * others.
 */
#include "kestrix/schema/document/compact_doc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kestrix/schema/document/owned_value.h"
#include "kx/testkit/matchers.h"

namespace kestrix::schema::document {
namespace {

using Bytes = std::vector<uint8_t>;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

Bytes node_bytes(const CompactDoc& doc) {
  return Bytes(doc.node_data().begin(), doc.node_data().end());
}

OwnedValue array_of(std::vector<OwnedValue> elements) {
  return OwnedValue::array(std::move(elements));
}

OwnedValue object_of(std::vector<std::pair<std::string, OwnedValue>> pairs) {
  return OwnedValue::object(std::move(pairs));
}

TEST(CompactDocTest, NewDocumentIsEmpty) {
  const CompactDoc doc = CompactDoc::with_capacity();
  EXPECT_TRUE(doc.is_empty());
  EXPECT_TRUE(doc.node_data().empty());
}

// Each case gives the expected node bytes and the address of the single entry as {type code,
// address}. A length below 128 is one byte with the high bit set, so 0x82 announces two bytes.
TEST(CompactDocTest, NodeBytesOfTheExamples) {
  struct Case {
    const char* name;
    OwnedValue value;
    Bytes nodes;
    NodeAddr addr;
  };
  const Case cases[] = {
      {"null", OwnedValue::null(), {}, {0, 0}},
      {"true", OwnedValue::boolean(true), {}, {9, 1}},
      {"false", OwnedValue::boolean(false), {}, {9, 0}},
      {"text ab", OwnedValue::str("ab"), {0x82, 0x61, 0x62}, {1, 0}},
      {"u64 5", OwnedValue::u64(5), {5, 0, 0, 0, 0, 0, 0, 0}, {2, 0}},
      {"i64 -1", OwnedValue::i64(-1), Bytes(8, 0xFF), {3, 0}},
      {"f64 1.0", OwnedValue::f64(1.0), {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, {4, 0}},
      {"date 1 ns",
       OwnedValue::date(DateTime::from_timestamp_nanos(1)),
       {1, 0, 0, 0, 0, 0, 0, 0},
       {5, 0}},
      {"facet",
       OwnedValue::facet(Facet::from_encoded_string(std::string("a\0b", 3))),
       {0x83, 'a', 0, 'b'},
       {6, 0}},
      {"bytes", OwnedValue::bytes({7, 8}), {0x82, 7, 8}, {7, 0}},
      {"ip ::1",
       OwnedValue::ip_addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       {8, 0}},
      {"array",
       array_of([] {
         // Children are written before the container's own records. The u64 fills bytes 0-7, null
         // and true take none, and the array body starts at address 8: 0x86 for six bytes of
         // records, then 00 80, 09 81 and 02 80.
         std::vector<OwnedValue> v;
         v.push_back(OwnedValue::null());
         v.push_back(OwnedValue::boolean(true));
         v.push_back(OwnedValue::u64(5));
         return v;
       }()),
       {0x05, 0, 0, 0, 0, 0, 0, 0, 0x86, 0x00, 0x80, 0x09, 0x81, 0x02, 0x80},
       {12, 8}},
      {"object",
       object_of([] {
         // The key is stored like a string node, 81 6B at 0, and the value is 81 76 at 2. The body
         // at address 4 is 84 for four bytes, then the key record 01 80 and the value record 01
         // 82.
         std::vector<std::pair<std::string, OwnedValue>> v;
         v.emplace_back("k", OwnedValue::str("v"));
         return v;
       }()),
       {0x81, 0x6B, 0x81, 0x76, 0x84, 0x01, 0x80, 0x01, 0x82},
       {11, 4}},
      {"empty array", OwnedValue::array({}), {0x80}, {12, 0}},
      {"empty object", OwnedValue::object({}), {0x80}, {11, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompactDoc doc = CompactDoc::with_capacity();
    ASSERT_THAT(doc.push_field_value(Field(3), c.value), IsOk());
    EXPECT_EQ(node_bytes(doc), c.nodes);
    // The children of a container get records in the node bytes but no entries of their own.
    ASSERT_EQ(doc.num_entries(), 1u);
    EXPECT_EQ(doc.field_entries()[0].field(), 3);
    EXPECT_EQ(doc.field_entries()[0].value(), c.addr);
    // Read back through the view, the same value.
    const auto [field, value] = *doc.entries().begin();
    EXPECT_EQ(field.field_id(), 3u);
    EXPECT_EQ(OwnedValue::from_value(value), c.value);
  }
}

TEST(CompactDocTest, FloatBitsSurviveExactly) {
  const double nan_payload = [] {
    // All exponent bits set with a nonzero mantissa make this a NaN, whose payload 0x123 must come
    // back unchanged.
    const uint64_t bits = 0x7FF0000000000123;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }();
  for (double f : {-0.0, 0.0, nan_payload, -HUGE_VAL, 5e-324}) {
    CompactDoc doc;
    ASSERT_THAT(doc.push_field_leaf(Field(0), ReferenceValueLeaf::f64(f)), IsOk());
    auto view = (*doc.entries().begin()).second.as_value();
    uint64_t want, got;
    const double back = view.as_leaf()->f64();
    // The bits are compared because == would call the NaN unequal to itself and -0.0 equal to 0.0.
    std::memcpy(&want, &f, sizeof want);
    std::memcpy(&got, &back, sizeof got);
    EXPECT_EQ(got, want);
  }
}

// Field 2 is pushed on both sides of field 1, so sorting or merging entries by field would fail
// here.
TEST(CompactDocTest, EntriesKeepTheirOrderAndViewsBorrow) {
  CompactDoc doc = CompactDoc::with_capacity();
  ASSERT_THAT(doc.push_field_value(Field(2), OwnedValue::str("first")), IsOk());
  ASSERT_THAT(doc.push_field_value(Field(1), OwnedValue::null()), IsOk());
  ASSERT_THAT(doc.push_field_value(Field(2), OwnedValue::str("second")), IsOk());
  std::vector<std::pair<uint32_t, OwnedValue>> seen;
  for (const auto& [field, value] : doc.entries()) {
    seen.emplace_back(field.field_id(), OwnedValue::from_value(value));
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(2u, OwnedValue::str("first")));
  EXPECT_EQ(seen[1], std::make_pair(1u, OwnedValue::null()));
  EXPECT_EQ(seen[2], std::make_pair(2u, OwnedValue::str("second")));
  // The text of a view points into the node bytes.
  const auto view = (*doc.entries().begin()).second.as_value();
  const uint8_t* text = reinterpret_cast<const uint8_t*>(view.as_leaf()->str().data());
  EXPECT_GE(text, doc.node_data().data());
  EXPECT_LT(text, doc.node_data().data() + doc.node_data().size());
}

TEST(CompactDocTest, ValueOfAnotherDocumentCopiesOver) {
  CompactDoc first;
  const OwnedValue value = object_of([] {
    std::vector<std::pair<std::string, OwnedValue>> v;
    v.emplace_back("b", array_of([] {
                     std::vector<OwnedValue> a;
                     a.push_back(OwnedValue::i64(-3));
                     a.push_back(OwnedValue::object({}));
                     return a;
                   }()));
    // Both pairs under "b" must survive, in their order: an object is a list of pairs and not a
    // map.
    v.emplace_back("b", OwnedValue::str("repeated key"));
    return v;
  }());
  ASSERT_THAT(first.push_field_value(Field(0), value), IsOk());
  CompactDoc second;
  ASSERT_THAT(second.push_field_value(Field(9), (*first.entries().begin()).second), IsOk());
  // Addresses count from the start of the node bytes and both documents began empty, so the copy
  // matches byte for byte.
  EXPECT_EQ(node_bytes(second), node_bytes(first));
  EXPECT_EQ(OwnedValue::from_value((*second.entries().begin()).second), value);
}

TEST(CompactDocTest, PreTokenizedStringsRoundTripAsJson) {
  PreTokenizedString p;
  p.text = "Hello";
  p.tokens.resize(1);
  p.tokens[0] = {0, 5, 0, "hello", 1};
  CompactDoc doc;
  ASSERT_THAT(doc.push_field_value(Field(0), OwnedValue::pre_tok_str(p)), IsOk());
  const std::string json = *p.to_json();
  // This one-byte prefix is right only while the JSON is shorter than 128 bytes; a longer sample
  // would need a longer prefix here.
  Bytes expected{static_cast<uint8_t>(0x80 | json.size())};
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(node_bytes(doc), expected);
  EXPECT_EQ(OwnedValue::from_value((*doc.entries().begin()).second), OwnedValue::pre_tok_str(p));

  // A text that is not UTF-8 is repaired rather than failing the document.
  PreTokenizedString bad;
  // 0xFF never occurs in UTF-8, so the repair puts U+FFFD in its place, the bytes EF BF BD
  // expected below.
  bad.text = "a\xFF";
  CompactDoc repaired;
  ASSERT_THAT(repaired.push_field_value(Field(0), OwnedValue::pre_tok_str(bad)), IsOk());
  const OwnedValue back = OwnedValue::from_value((*repaired.entries().begin()).second);
  EXPECT_EQ(back.as_pre_tok_str()->text, "a\xEF\xBF\xBD");
}

TEST(CompactDocTest, RefusesFieldsAboveSixteenBits) {
  CompactDoc doc;
  EXPECT_THAT(doc.push_field_value(Field(65535), OwnedValue::null()), IsOk());
  EXPECT_THAT(doc.push_field_value(Field(65536), OwnedValue::null()),
              IsErrWithText("An invalid argument was passed: 'field 65536 cannot be held by a "
                            "document: field numbers go up to 65535'"));
  // The refused push must leave no entry behind, so only field 65535 is counted.
  EXPECT_EQ(doc.num_entries(), 1u);
}

// Building, reading back, comparing and destroying the value must each do without recursion, which
// could run out of stack at this depth.
TEST(CompactDocTest, DeepValuesBuildWithoutRecursion) {
  constexpr size_t DEPTH = 100'000;
  OwnedValue v = OwnedValue::str("leaf");
  for (size_t i = 0; i < DEPTH; ++i) {
    if (i % 2 == 0) {
      std::vector<OwnedValue> a;
      // Moving v in keeps each step cheap; a copy would duplicate the whole chain built so far.
      a.push_back(std::move(v));
      v = OwnedValue::array(std::move(a));
    } else {
      std::vector<std::pair<std::string, OwnedValue>> o;
      o.emplace_back("k", std::move(v));
      v = OwnedValue::object(std::move(o));
    }
  }
  CompactDoc doc;
  ASSERT_THAT(doc.push_field_value(Field(0), v), IsOk());
  EXPECT_TRUE(OwnedValue::from_value((*doc.entries().begin()).second) == v);
}

}  // namespace
}  // namespace kestrix::schema::document
