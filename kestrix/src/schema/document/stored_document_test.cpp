/*
 * Checks the byte format of stored documents from both sides: exact bytes for small documents,
 * exact messages for broken input, and round trips of random documents. Writing goes through
 * write_stored_document, which filters by schema, or through write_stored_fields with a filter of
 * the test's own. Reading goes through read_stored_document, or through StoredEntryReader where
 * the extent of a single value matters. ValueGenerator supplies the random values and draws from
 * the same generator as the test that uses it, so the order of draws is part of what a seed
 * reproduces.
 */
#include "kestrix/schema/document/stored_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "kx/testkit/damage.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix::schema::document {
namespace {

using Bytes = std::vector<uint8_t>;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;

// Fields 0 (text, stored), 1 (u64, stored), 2 (json, stored), 3 (text, not
// stored).
Schema test_schema() {
  // Field ids follow the order of the add calls below, so reordering them would break the ids used
  // in the tests.
  SchemaBuilder builder;
  TextOptions stored_text;
  stored_text.indexing = TextFieldIndexing();
  stored_text.stored = true;
  NumericOptions stored_number;
  stored_number.stored = true;
  JsonObjectOptions stored_json;
  stored_json.stored = true;
  EXPECT_THAT(builder.add_text_field("title", stored_text), IsOk());
  EXPECT_THAT(builder.add_u64_field("count", stored_number), IsOk());
  EXPECT_THAT(builder.add_json_field("attrs", stored_json), IsOk());
  EXPECT_THAT(builder.add_text_field("body", TextOptions()), IsOk());
  return std::move(builder).build();
}

// Turns the document's entries into owned pairs that can be compared directly. Order and repeated
// fields are kept, so a comparison also checks those.
std::vector<std::pair<uint32_t, OwnedValue>> entries_of(const CompactDoc& doc) {
  std::vector<std::pair<uint32_t, OwnedValue>> out;
  for (const auto& [field, value] : doc.entries()) {
    out.emplace_back(field.field_id(), OwnedValue::from_value(value));
  }
  return out;
}

Bytes write(const Schema& schema, const CompactDoc& doc) {
  Bytes out;
  EXPECT_THAT(write_stored_document(schema, doc, out), IsOk());
  return out;
}

TEST(StoredDocumentTest, DocumentWithoutStoredFieldsIsVIntZero) {
  const Schema schema = test_schema();
  // The high bit marks the last byte of a VInt and the low seven bits carry the value, so 0x80 is
  // zero and 0x83 is three.
  EXPECT_EQ(write(schema, CompactDoc()), Bytes({0x80}));
  CompactDoc only_body;
  ASSERT_THAT(only_body.push_field_value(Field(3), OwnedValue::str("not kept")), IsOk());
  // The only entry belongs to a field that is not stored, so it must not be counted either.
  EXPECT_EQ(write(schema, only_body), Bytes({0x80}));
  auto back = read_stored_document(Bytes{0x80}, 2);
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(back->is_empty());
}

TEST(StoredDocumentTest, StoredFieldsInEntryOrderWithoutRegrouping) {
  const Schema schema = test_schema();
  CompactDoc doc;
  ASSERT_THAT(doc.push_field_value(Field(2), OwnedValue::null()), IsOk());
  ASSERT_THAT(doc.push_field_value(Field(3), OwnedValue::str("skipped")), IsOk());
  ASSERT_THAT(doc.push_field_value(Field(1), OwnedValue::u64(5)), IsOk());
  ASSERT_THAT(doc.push_field_value(Field(2), OwnedValue::boolean(true)), IsOk());
  // The test schema ends at field 3, so this entry is dropped like the one for field 3, and the
  // write still succeeds.
  ASSERT_THAT(doc.push_field_value(Field(9), OwnedValue::str("no such field")), IsOk());
  // After the count, each entry is a field number in four bytes, lowest byte first, then a type
  // code, then the payload. Null has no payload, a u64 takes eight bytes and a bool one. Field 2
  // appears twice because entries are not grouped by field.
  const Bytes expected = {0x83,                                           // three values
                          2,    0, 0, 0, 0x0B,                            // field 2: null
                          1,    0, 0, 0, 0x01, 5,   0, 0, 0, 0, 0, 0, 0,  // field 1: 5
                          2,    0, 0, 0, 0x09, 0x01};                     // field 2: true
  const Bytes bytes = write(schema, doc);
  EXPECT_EQ(bytes, expected);
  Bytes with_tail = bytes;
  with_tail.push_back(0xEE);  // bytes after the last value are ignored
  auto back = read_stored_document(with_tail, 2);
  ASSERT_THAT(back, IsOk());
  const std::vector<std::pair<uint32_t, OwnedValue>> want = {
      {2, OwnedValue::null()}, {1, OwnedValue::u64(5)}, {2, OwnedValue::boolean(true)}};
  EXPECT_EQ(entries_of(*back), want);
}

TEST(StoredDocumentTest, ReadErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  // The byte 0x01 lacks the high bit that ends a VInt, so the reader runs out looking for more.
  // Field bytes 0, 0, 1, 0 give 65536, one above the limit. In the last row an object holds a u64
  // where its key should be.
  const Case cases[] = {
      {"empty",
       {},
       "Deserialize error: The value could not be read: Reach end of buffer while "
       "reading VInt"},
      {"count runs off",
       {0x01},
       "Deserialize error: The value could not be read: Reach end of "
       "buffer while reading VInt"},
      {"field cut",
       {0x81, 1, 0, 0},
       "Deserialize error: The value could not be read: failed to fill whole buffer"},
      {"value missing",
       {0x81, 1, 0, 0, 0},
       "Deserialize error: The value could not be read: failed to fill whole buffer"},
      {"second pair missing",
       {0x82, 1, 0, 0, 0, 0x0B},
       "Deserialize error: The value could not be read: failed to fill whole buffer"},
      {"code 14",
       {0x81, 0, 0, 0, 0, 14},
       "Deserialize error: The value could not be read: No field type is associated with code "
       "14"},
      {"field above 16 bits",
       {0x81, 0, 0, 1, 0, 0x0B},
       "Deserialize error: The value could not be read: Field number 65536 is above 65535, the "
       "largest a document holds"},
      {"field above 16 bits, its value damaged: the value's damage first",
       {0x81, 0, 0, 1, 0, 0x09, 2},
       "Deserialize error: The value could not be read: invalid bool value on deserialization, "
       "data corrupted"},
      {"key not text",
       {0x81, 0, 0, 0, 0, 13, 0x82, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x0B},
       "Deserialize error: Type Mismatch: Expected String but found U64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_stored_document(c.bytes, 2);
    EXPECT_THAT(r, IsErrWithText(c.text));
    // EXPECT_THAT does not stop the test, so the error is looked at only if there is one.
    if (r.is_err()) {
      // Running out of input is reported as this kind too, not as a separate I/O error.
      EXPECT_TRUE(r.error().is<KestrixError::DeserializeError>());
    }
  }
}

TEST(StoredDocumentTest, EntryReaderBoundsEachValueInTheInput) {
  const Bytes text = {0x00, 0x82, 'a', 'b'};
  // An object's count covers keys and values separately, so 0x82 stands for one pair: the key "k"
  // and an array holding one null.
  const Bytes object = {0x0D, 0x82, 0x00, 0x81, 'k', 0x0C, 0x81, 0x0B};
  Bytes bytes = {0x82, 7, 0, 0, 0};
  bytes.insert(bytes.end(), text.begin(), text.end());
  // Field 65535, the largest number that is accepted.
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0, 0});
  bytes.insert(bytes.end(), object.begin(), object.end());
  bytes.push_back(0xEE);  // after the last entry
  StoredEntryReader entries(bytes, 2);
  const std::pair<uint32_t, Bytes> want[] = {{7, text}, {65535, object}};
  for (const auto& [field, value] : want) {
    SCOPED_TRACE(field);
    auto entry = entries.next();
    ASSERT_THAT(entry, IsOk());
    ASSERT_TRUE(entry->has_value());
    EXPECT_EQ((*entry)->field.field_id(), field);
    // Skipping moves the reader to the end of the value; until then remaining() cannot tell where
    // the value stops.
    ASSERT_THAT(std::move((*entry)->value).skip(), IsOk());
    const std::span<const uint8_t> from = (*entry)->from;
    // The span reaches to the end of the input, so what is still unread is cut off its tail. For
    // the text, 17 bytes from its start less 13 remaining leaves its 4 bytes.
    EXPECT_EQ(Bytes(from.begin(), from.end() - static_cast<ptrdiff_t>(entries.remaining().size())),
              value);
  }
  auto end = entries.next();
  ASSERT_THAT(end, IsOk());
  EXPECT_FALSE(end->has_value());
  // The reader stops by its count and leaves the extra byte untouched.
  EXPECT_EQ(entries.remaining().size(), 1u);
}

TEST(StoredDocumentTest, StoreVersionOneReadsMicroseconds) {
  // One date whose stored number is 1: version 1 takes it as a microsecond, which is 1000
  // nanoseconds, and version 2 as a single nanosecond.
  const Bytes bytes = {0x81, 0, 0, 0, 0, 0x05, 1, 0, 0, 0, 0, 0, 0, 0};
  auto v1 = read_stored_document(bytes, 1);
  auto v2 = read_stored_document(bytes, 2);
  ASSERT_THAT(v1, IsOk());
  ASSERT_THAT(v2, IsOk());
  EXPECT_EQ(entries_of(*v1)[0].second, OwnedValue::date(DateTime::from_timestamp_nanos(1000)));
  EXPECT_EQ(entries_of(*v2)[0].second, OwnedValue::date(DateTime::from_timestamp_nanos(1)));
}

// Random values of every kind, nested up to a few levels.
class ValueGenerator {
 public:
  // Keeps a reference, so the generator passed in must outlive this object.
  explicit ValueGenerator(std::mt19937_64& rng) : rng_(rng) {}

  OwnedValue value(int depth) {
    // Kinds 11 and 12 are the containers. From depth 4 on they can no longer be picked, which ends
    // the recursion: a value started at depth 0 has at most four containers around a leaf.
    const int kinds = depth >= 4 ? 11 : 13;
    switch (pick(kinds)) {
      case 0: return OwnedValue::null();
      case 1: return OwnedValue::str(text());
      case 2: {
        PreTokenizedString p;
        p.text = text();
        for (int i = pick(3); i > 0; --i) {
          // The token numbers are arbitrary and need not match the text, since only their storage
          // is tested.
          p.tokens.push_back({rng_(), rng_(), rng_(), text(), rng_()});
        }
        return OwnedValue::pre_tok_str(std::move(p));
      }
      // Half of the values span the full 64 bits, the other half stay below 300 so that small
      // numbers turn up too.
      case 3: return OwnedValue::u64(pick(2) == 0 ? rng_() : pick(300));
      case 4: return OwnedValue::i64(static_cast<int64_t>(rng_()));
      case 5: return OwnedValue::f64(number());
      case 6: return OwnedValue::boolean(pick(2) == 1);
      case 7: return OwnedValue::date(DateTime::from_timestamp_nanos(static_cast<int64_t>(rng_())));
      // Two random parts joined by a zero byte. None of the text pieces contains a zero byte, so
      // there is exactly one.
      case 8: return OwnedValue::facet(Facet::from_encoded_string(text() + '\0' + text()));
      case 9: {
        std::vector<uint8_t> b(pick(20));
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return OwnedValue::bytes(std::move(b));
      }
      case 10: {
        Ipv6Addr a;
        for (auto& x : a) x = static_cast<uint8_t>(rng_());
        return OwnedValue::ip_addr(a);
      }
      case 11: {
        OwnedArray elements;
        for (int i = pick(5); i > 0; --i) elements.push_back(value(depth + 1));
        return OwnedValue::array(std::move(elements));
      }
      default: {
        OwnedObject pairs;
        for (int i = pick(5); i > 0; --i) {
          // A quarter of the keys are the same word, so objects with duplicate keys occur and
          // their pairs must all survive in order.
          pairs.emplace_back(pick(4) == 0 ? "same" : text(), value(depth + 1));
        }
        return OwnedValue::object(std::move(pairs));
      }
    }
  }

 private:
  // Gives 0 to n - 1; n must be positive, as zero would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  std::string text() {
    // Mixes characters of one to four UTF-8 bytes with a control character, a quote and a
    // backslash, so byte length and character count differ.
    static const char* const PIECES[] = {"a", "Z", "0", " ", "é", "日本", "\x01", "\"", "\\", "😀"};
    std::string out;
    for (int i = pick(6); i > 0; --i) out += PIECES[pick(10)];
    return out;
  }
  double number() {
    // Includes both zeros, both infinities and the smallest subnormal. The two zeros compare
    // equal, so a lost sign shows only when bytes are compared.
    static const double SPECIAL[] = {0.0, -0.0, 1.0, -1.0, HUGE_VAL, -HUGE_VAL, 5e-324, 1e308};
    if (pick(3) == 0) return SPECIAL[pick(8)];
    uint64_t bits;
    double d;
    do {
      bits = rng_();
      std::memcpy(&d, &bits, sizeof d);
    } while (std::isnan(d));  // NaN never equals itself: compared by bytes elsewhere
    return d;
  }

  std::mt19937_64& rng_;
};

TEST(StoredDocumentTest, RandomDocumentsRoundTrip) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  ValueGenerator gen(rng);
  // Stands in place of a schema, so any field number can be written.
  const auto all_stored = [](Field) { return true; };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<uint32_t, OwnedValue>> want;
    CompactDoc doc = CompactDoc::with_capacity();
    // Zero to five entries, so the empty document is covered as well.
    for (int i = static_cast<int>(rng() % 6); i > 0; --i) {
      // Stays within 16 bits, because reading refuses larger numbers.
      const auto field = static_cast<uint32_t>(rng() % 65536);
      OwnedValue v = gen.value(0);
      ASSERT_THAT(doc.push_field_value(Field(field), v), IsOk());
      // Moved only after the push above has used the value.
      want.emplace_back(field, std::move(v));
    }
    Bytes bytes;
    ASSERT_THAT(write_stored_fields(doc, all_stored, bytes), IsOk());
    auto back = read_stored_document(bytes, 2);
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(entries_of(*back), want);
    // The document read back writes the same bytes, and so do the owned
    // values themselves.
    Bytes again;
    ASSERT_THAT(write_stored_fields(*back, all_stored, again), IsOk());
    // Stricter than comparing values: it also catches differences that equality hides, such as the
    // sign of zero.
    EXPECT_EQ(again, bytes);
    Bytes from_owned;
    kestrix_common::serialize_vint_into_vec(want.size(), from_owned);
    for (const auto& [field, value] : want) {
      // Writes the field number lowest byte first: 258 becomes 2, 1, 0, 0.
      for (int k = 0; k < 4; ++k) from_owned.push_back(static_cast<uint8_t>(field >> (8 * k)));
      ASSERT_THAT(BinaryValueSerializer(from_owned).serialize_value(value), IsOk());
    }
    EXPECT_EQ(from_owned, bytes);
  }
}

TEST(StoredDocumentTest, DamagedBytesGiveErrorsOrDocuments) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  ValueGenerator gen(rng);
  CompactDoc doc;
  // Starting at depth 1 leaves room for three levels of containers, which keeps the input small
  // for the many reads below.
  for (int i = 0; i < 3; ++i) ASSERT_THAT(doc.push_field_value(Field(i), gen.value(1)), IsOk());
  Bytes bytes;
  ASSERT_THAT(write_stored_fields(
                  doc, [](Field) { return true; }, bytes),
              IsOk());
  for (uint32_t version : {1u, 2u}) {
    // A changed byte may still form a valid document, for instance with another number in it, so
    // the result is ignored and the read only has to return.
    for (const Bytes& damaged : kx::testkit::all_single_byte_flips(bytes)) {
      (void)read_stored_document(damaged, version);
    }
    // Each shorter prefix must fail: the count still promises three entries, and the last of them
    // ends at the final byte.
    for (size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_TRUE(read_stored_document(kx::testkit::truncate(bytes, n), version).is_err()) << n;
    }
  }
}

}  // namespace
}  // namespace kestrix::schema::document
