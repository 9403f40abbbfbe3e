/*
 * Checks the bytes that serializing a columnar writer produces, partly against hand-built
 * expectations and partly by decoding the file again with the testing helpers. The usual path is
 * to record values, pass the writer to the serialize helper, decode the result and compare type,
 * cardinality, dictionary and rows. Decoded rows hold the stored 64-bit form, so signed integers,
 * dates and floats are compared after their order-preserving mapping and strings as positions in
 * the sorted dictionary. Separate tests cover the footer, column order, write errors at each
 * possible file length, and random data.
 */
#include "kestrix_columnar/columnar/writer/serializer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_columnar/columnar/columnar_testing.h"
#include "kestrix_columnar/columnar/writer/columnar_writer.h"
#include "kestrix_common/order_preserving.h"
#include "kestrix_sstable/writer.h"
#include "kx/testkit/seed.h"

namespace kestrix_columnar::columnar::writer {
namespace {

using column_index::Cardinality;
using testutil::Bytes;
using testutil::DecodedColumn;
using testutil::DecodedFile;
using Rows = std::vector<std::vector<uint64_t>>;

// Takes the writer by value because serializing consumes it; callers move theirs in. A failure is
// reported without stopping the test, and the bytes written so far are returned.
Bytes serialize(ColumnarWriter writer, uint32_t num_docs) {
  Bytes out;
  kestrix_common::VecWriter sink(out);
  EXPECT_TRUE(std::move(writer).serialize(num_docs, sink).is_ok());
  return out;
}

// Builds the 20-byte file ending independently of the serializer: dictionary length in eight
// bytes, row count in four, then the fixed version and magic bytes.
Bytes footer(uint64_t dictionary_len, uint32_t num_rows) {
  Bytes out;
  kestrix_common::append_le(dictionary_len, 8, out);
  kestrix_common::append_le(num_rows, 4, out);
  out.insert(out.end(), {0x02, 0x00, 0x00, 0x00, 0x02, 0x71, 0x77, 0x42});
  return out;
}

std::vector<std::pair<std::string, ColumnType>> keys_of(const DecodedFile& file) {
  std::vector<std::pair<std::string, ColumnType>> keys;
  for (const DecodedColumn& c : file.columns) keys.emplace_back(c.name, c.type);
  return keys;
}

DecodedColumn only_column(const DecodedFile& file) {
  // ASSERT macros need a function returning void, so a wrong count is only reported here. With no
  // column at all, at(0) throws instead of reading past the end.
  EXPECT_EQ(file.columns.size(), 1u);
  return file.columns.at(0);
}

TEST(ColumnarSerializeTest, WriterWithoutColumnsIsAnEmptyDictionaryAndTheFooter) {
  // The row count 5 has to reach the footer even though no column mentions it.
  const Bytes file = serialize(ColumnarWriter(), 5);
  Bytes expected;
  {
    kestrix_sstable::Writer<kestrix_sstable::RangeSSTable, kestrix_common::VecWriter> empty{
        kestrix_common::VecWriter(expected)};
    ASSERT_TRUE(std::move(empty).finish().is_ok());
  }
  // Taken before the footer is appended, while the size is still that of the dictionary alone.
  const Bytes tail = footer(expected.size(), 5);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(file, expected);
}

TEST(ColumnarSerializeTest, FooterBytes) {
  std::vector<uint8_t> out;
  kestrix_common::VecWriter sink(out);
  ColumnarSerializer serializer(sink);
  ASSERT_TRUE(std::move(serializer).finalize(3).is_ok());
  ASSERT_GE(out.size(), 20u);
  const Bytes tail(out.end() - 20, out.end());
  // No column was written, so everything ahead of the 20 footer bytes is the dictionary.
  EXPECT_EQ(tail, footer(out.size() - 20, 3));
  // Checks the helper itself against literal bytes, since other tests build on it; 100 is 0x64 in
  // the first byte.
  EXPECT_EQ(footer(100, 3), (Bytes{0x64, 0, 0,    0, 0, 0, 0,    0,    0x03, 0,
                                   0,    0, 0x02, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
}

TEST(ColumnarSerializeTest, ColumnsInKeyOrderAndNamesWithZeroLeftOut) {
  ColumnarWriter writer;
  writer.record_str(0, "a", "x");
  // Without the forced type the value 1 would settle on I64, and the key order below would be
  // tested with another type.
  writer.force_numerical_type("a", NumericalType::U64);
  ASSERT_TRUE(writer.record_numerical(0, "a", NumericalValue::U64(1)).is_ok());
  writer.record_bool(0, "a.b", true);
  writer.record_bool(0, std::string_view("a\x01", 2), true);
  // The explicit length keeps the zero byte and what follows; a plain literal would end at "b" and
  // land in the next column.
  writer.record_bool(0, std::string_view("b\0c", 3), true);
  writer.record_bool(0, "b", false);
  writer.record_bool(0, "c", true);
  const Bytes file = serialize(std::move(writer), 1);
  const DecodedFile decoded = testutil::decode_columnar(file);
  using K = std::pair<std::string, ColumnType>;
  // "a\x01" precedes "a.b" because 0x01 is below the dot's 0x2E. The column with the zero byte is
  // absent, and the two columns named "a" are ordered by type.
  EXPECT_THAT(
      keys_of(decoded),
      testing::ElementsAre(K{"a", ColumnType::U64}, K{"a", ColumnType::Str},
                           K{std::string("a\x01", 2), ColumnType::Bool}, K{"a.b", ColumnType::Bool},
                           K{"b", ColumnType::Bool}, K{"c", ColumnType::Bool}));
  // Bodies back to back from offset 0, the dictionary right after the last.
  uint64_t offset = 0;
  for (const DecodedColumn& c : decoded.columns) {
    EXPECT_EQ(c.start, offset);
    offset = c.end;
  }
  EXPECT_EQ(offset + decoded.dictionary_len + 20, file.size());
  // "b" holds its own false. Had the value true of the left-out column been merged into it, the
  // row would show more than this 0.
  EXPECT_EQ(decoded.columns[4].rows, (Rows{{0}}));
  EXPECT_EQ(decoded.columns[5].rows, (Rows{{1}}));
}

TEST(ColumnarSerializeTest, U64FullColumnBodyIsIndexValuesAndIndexLength) {
  ColumnarWriter writer;
  writer.force_numerical_type("n", NumericalType::U64);
  for (uint32_t row = 0; row < 3; ++row) {
    ASSERT_TRUE(writer.record_numerical(row, "n", NumericalValue::U64(10 + row)).is_ok());
  }
  const Bytes file = serialize(std::move(writer), 3);
  // The expected body is put together from the same building blocks the serializer uses, so this
  // test pins their order and the trailing length, not their inner format.
  Bytes expected;
  kestrix_common::VecWriter sink(expected);
  ASSERT_TRUE(
      column_index::serialize_column_index(column_index::ColumnIndex::Full{}, sink).is_ok());
  // Read before the values are appended, when the buffer holds nothing but the index.
  const uint32_t index_len = static_cast<uint32_t>(expected.size());
  const std::vector<uint64_t> values{10, 11, 12};
  const column_values::SpanIterable<uint64_t> iterable(values);
  ASSERT_TRUE(
      column_values::serialize_u64_based_column_values(iterable, column_values::VALUE_CODECS, sink)
          .is_ok());
  kestrix_common::append_le(index_len, 4, expected);
  ASSERT_GE(file.size(), expected.size());
  // Only the front of the file is compared; the key dictionary and the footer come after the body.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<ptrdiff_t>(expected.size())), expected);
  const DecodedColumn c = only_column(testutil::decode_columnar(file));
  EXPECT_EQ(c.end, expected.size());
  EXPECT_EQ(c.cardinality, Cardinality::Full);
}

TEST(ColumnarSerializeTest, StrOrdinalsFollowTheSortedDictionary) {
  ColumnarWriter writer;
  writer.record_str(0, "s", "b");
  writer.record_str(1, "s", "a");
  writer.record_str(2, "s", "b");
  const DecodedColumn c = only_column(testutil::decode_columnar(serialize(std::move(writer), 3)));
  EXPECT_EQ(c.type, ColumnType::Str);
  EXPECT_EQ(c.cardinality, Cardinality::Full);
  EXPECT_THAT(c.dictionary, testing::ElementsAre("a", "b"));
  // "b" was seen first and logged as id 0, but it sorts second, so its stored value is 1. Storing
  // the log's ids directly would give 0, 1, 0.
  EXPECT_EQ(c.rows, (Rows{{1}, {0}, {1}}));
}

TEST(ColumnarSerializeTest, MultivaluedStrSortedPerRowOnlyWhenAsked) {
  for (const bool sort : {false, true}) {
    SCOPED_TRACE(sort);
    ColumnarWriter writer;
    // Declared ahead of the values so that the sort flag is in place when they arrive.
    writer.declare_column_type("s", ColumnType::Str, sort);
    writer.record_str(0, "s", "z");
    writer.record_str(0, "s", "a");
    writer.record_str(1, "s", "m");
    const Bytes file = serialize(std::move(writer), 2);
    const DecodedColumn c = only_column(testutil::decode_columnar(file));
    EXPECT_EQ(c.cardinality, Cardinality::Multivalued);
    EXPECT_THAT(c.dictionary, testing::ElementsAre("a", "m", "z"));
    // The ordinals are a=0, m=1 and z=2. Row 0 was recorded as z, a, so it reads 2, 0 in recording
    // order and 0, 2 when sorting is on; row 1 stays as it is either way.
    EXPECT_EQ(c.rows, sort ? (Rows{{0, 2}, {1}}) : (Rows{{2, 0}, {1}}));
  }
}

TEST(ColumnarSerializeTest, BytesColumnHasItsOwnType) {
  ColumnarWriter writer;
  // A byte that is not valid text and a zero byte, both of which must survive in the dictionary.
  const std::vector<uint8_t> v{0xFF, 0x00};
  writer.record_bytes(1, "b", v);
  const DecodedColumn c = only_column(testutil::decode_columnar(serialize(std::move(writer), 2)));
  EXPECT_EQ(c.type, ColumnType::Bytes);
  EXPECT_EQ(c.cardinality, Cardinality::Optional);
  // The length is given because the value ends in a zero byte, which would otherwise be dropped
  // from the expectation.
  EXPECT_THAT(c.dictionary, testing::ElementsAre(std::string("\xFF\x00", 2)));
  EXPECT_EQ(c.rows, (Rows{{}, {0}}));
}

TEST(ColumnarSerializeTest, NumericalValuesCoercedToTheFinalType) {
  struct Case {
    const char* what;
    std::optional<NumericalType> forced;
    std::vector<NumericalValue> values;
    ColumnType type;
    std::vector<uint64_t> stored;
  };
  // Stored I64 values have the sign bit flipped, so 5 becomes 0x8000000000000005. For F64 the sign
  // bit is set on positive numbers and all bits are inverted on negative ones: 1.0 goes from
  // 0x3FF0000000000000 to 0xBFF0000000000000, and -0.0 lands just below 0.0. In the mixed integer
  // case 2^63 does not fit i64, so the column turns U64 and 3 is stored unchanged.
  const std::vector<Case> cases = {
      {"dynamic u64 fits i64",
       std::nullopt,
       {NumericalValue::U64(5), NumericalValue::U64(7)},
       ColumnType::I64,
       {0x8000000000000005, 0x8000000000000007}},
      {"forced u64",
       NumericalType::U64,
       {NumericalValue::U64(5), NumericalValue::U64(7)},
       ColumnType::U64,
       {5, 7}},
      {"i64 into u64 range",
       std::nullopt,
       {NumericalValue::I64(3), NumericalValue::U64(uint64_t{1} << 63)},
       ColumnType::U64,
       {3, uint64_t{1} << 63}},
      {"signed zeros stay distinct",
       std::nullopt,
       {NumericalValue::F64(-0.0), NumericalValue::F64(0.0)},
       ColumnType::F64,
       {0x7FFFFFFFFFFFFFFF, 0x8000000000000000}},
      {"integers into f64",
       std::nullopt,
       {NumericalValue::I64(-1), NumericalValue::U64(1), NumericalValue::F64(1.0)},
       ColumnType::F64,
       {kestrix_common::f64_to_u64(-1.0), 0xBFF0000000000000, 0xBFF0000000000000}},
      {"negative i64",
       std::nullopt,
       {NumericalValue::I64(-1), NumericalValue::I64(0)},
       ColumnType::I64,
       {0x7FFFFFFFFFFFFFFF, 0x8000000000000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ColumnarWriter writer;
    // Forcing has to precede recording here, so that the values are checked against the forced
    // type.
    if (c.forced) writer.force_numerical_type("n", *c.forced);
    for (size_t i = 0; i < c.values.size(); ++i) {
      ASSERT_TRUE(writer.record_numerical(static_cast<RowId>(i), "n", c.values[i]).is_ok());
    }
    const DecodedColumn col = only_column(testutil::decode_columnar(
        serialize(std::move(writer), static_cast<uint32_t>(c.values.size()))));
    EXPECT_EQ(col.type, c.type);
    Rows expected;
    // One value per row, so the reference is a list of single-element rows.
    for (uint64_t v : c.stored) expected.push_back({v});
    EXPECT_EQ(col.rows, expected);
  }
}

TEST(ColumnarSerializeTest, OptionalRowsAndDateTimeBoolIpValues) {
  ColumnarWriter writer;
  writer.record_datetime(1, "d", kestrix_common::DateTime::from_timestamp_nanos(-5));
  writer.record_datetime(3, "d", kestrix_common::DateTime::from_timestamp_nanos(7));
  writer.record_bool(3, "f", true);
  column_values::IpAddr ip{};
  ip[15] = 9;
  writer.record_ip_addr(2, "i", ip);
  // The same address twice in one row stays as two values, which makes the column Multivalued
  // instead of Optional.
  writer.record_ip_addr(2, "i", ip);
  const DecodedFile file = testutil::decode_columnar(serialize(std::move(writer), 5));
  ASSERT_EQ(file.columns.size(), 3u);
  // The indexes rely on the file's name order: d, f, i.
  const DecodedColumn& d = file.columns[0];
  EXPECT_EQ(d.type, ColumnType::DateTime);
  EXPECT_EQ(d.cardinality, Cardinality::Optional);
  // Negative dates are stored with the sign bit flipped like I64, so -5 stays below 7 in unsigned
  // order.
  EXPECT_EQ(d.rows,
            (Rows{{}, {kestrix_common::i64_to_u64(-5)}, {}, {kestrix_common::i64_to_u64(7)}, {}}));
  EXPECT_EQ(file.columns[1].rows, (Rows{{}, {}, {}, {1}, {}}));
  const DecodedColumn& i = file.columns[2];
  EXPECT_EQ(i.type, ColumnType::IpAddr);
  EXPECT_EQ(i.cardinality, Cardinality::Multivalued);
  // Byte 15 is the least significant, so the address reads back as 9.
  EXPECT_EQ(i.ip_rows, (std::vector<std::vector<column_values::u128>>{{}, {}, {9, 9}, {}, {}}));
}

TEST(ColumnarSerializeTest, DeclaredColumnsWithoutValuesAreWrittenEmpty) {
  for (const uint32_t num_docs : {0u, 4u}) {
    SCOPED_TRACE(num_docs);
    ColumnarWriter writer;
    writer.declare_column_type("s", ColumnType::Str, false);
    writer.declare_column_type("u", ColumnType::U64, false);
    writer.declare_column_type("b", ColumnType::Bool, false);
    writer.declare_column_type("i", ColumnType::IpAddr, false);
    const DecodedFile file = testutil::decode_columnar(serialize(std::move(writer), num_docs));
    ASSERT_EQ(file.columns.size(), 4u);
    for (const DecodedColumn& c : file.columns) {
      SCOPED_TRACE(c.name);
      // With no documents there is no row without a value, hence Full. With four documents all
      // rows are empty, hence Optional. In both cases the declared columns still appear in the
      // file.
      EXPECT_EQ(c.cardinality, num_docs == 0 ? Cardinality::Full : Cardinality::Optional);
      EXPECT_TRUE(c.dictionary.empty());
      for (const auto& row : c.rows) EXPECT_TRUE(row.empty());
    }
  }
}

TEST(ColumnarSerializeTest, WriteErrorsAreReturned) {
  // Fails every write past the first `n` bytes, or the final flush.
  class FailAfter final : public kestrix_common::Write {
   public:
    FailAfter(size_t n, bool fail_flush) : left_(n), fail_flush_(fail_flush) {}
    kx::IoResult<size_t> write(std::span<const uint8_t> buf) override {
      // A buffer that does not fit is refused as a whole, with no partial write, so the failing
      // call is the one that crosses the limit.
      if (buf.size() > left_) return kx::Err(kx::IoError(kx::IoErrorKind::Other, "disk full"));
      left_ -= buf.size();
      return buf.size();
    }
    kx::IoResult<void> flush() override {
      if (fail_flush_) return kx::Err(kx::IoError(kx::IoErrorKind::Other, "disk full"));
      return {};
    }

   private:
    size_t left_;
    bool fail_flush_;
  };
  // A column of every body kind.
  const auto make = [] {
    ColumnarWriter writer;
    writer.record_str(0, "s", "hello");
    writer.record_bool(0, "b", true);
    EXPECT_TRUE(writer.record_numerical(0, "n", NumericalValue::I64(-4)).is_ok());
    writer.record_ip_addr(0, "i", column_values::IpAddr{});
    return writer;
  };
  // Equal input gives equal length, so the length of one successful run bounds the limits to try.
  const size_t size = serialize(make(), 1).size();
  // Whichever write meets the end of the space, the error comes back.
  for (size_t limit = 0; limit < size; ++limit) {
    SCOPED_TRACE(limit);
    FailAfter sink(limit, false);
    const kx::IoResult<void> result = make().serialize(1, sink);
    ASSERT_FALSE(result.is_ok());
    EXPECT_EQ(result.error().message(), "disk full");
  }
  // Exactly enough room succeeds, which shows that the failures above came from the limit and not
  // from the sink.
  FailAfter room(size, false);
  EXPECT_TRUE(make().serialize(1, room).is_ok());
  // All bytes fit here, so the flush after the footer is the one call left that can fail.
  FailAfter no_flush(size, true);
  EXPECT_FALSE(make().serialize(1, no_flush).is_ok());
}

// Random columns of every type against a plain per-row reference.
TEST(ColumnarSerializeTest, RandomColumnsRoundTrip) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  for (int round = 0; round < 20; ++round) {
    // Zero documents is a possible draw, which gives a file without columns.
    const uint32_t num_docs = std::uniform_int_distribution<uint32_t>(0, 300)(rng);
    ColumnarWriter writer;
    // key -> expected rows (internal values; ip as low 64 bits, strings by text)
    std::map<std::pair<std::string, ColumnType>, Rows> expected_u64;
    std::map<std::string, std::vector<std::vector<std::string>>> expected_str;
    // Density and the maximum per row are drawn once per round, so rounds differ in kind: sparse
    // ones tend towards Optional, and a maximum of 1 rules out Multivalued.
    const double density = std::uniform_real_distribution<double>(0, 1)(rng);
    const int max_per_row = std::uniform_int_distribution<int>(1, 3)(rng);
    // Gives 0 for an empty row, otherwise a count from 1 to max_per_row. Both returns are int, as
    // the deduced return type requires.
    auto values_in_row = [&]() {
      if (!std::bernoulli_distribution(density)(rng)) return 0;
      return std::uniform_int_distribution<int>(1, max_per_row)(rng);
    };
    std::vector<std::vector<std::string>> strs(num_docs);
    Rows i64s(num_docs), f64s(num_docs), bools(num_docs), dates(num_docs), ips(num_docs),
        u64s(num_docs);
    for (RowId row = 0; row < num_docs; ++row) {
      for (int k = values_in_row(); k > 0; --k) {
        const int64_t v = std::uniform_int_distribution<int64_t>(-1000, 1000)(rng);
        ASSERT_TRUE(writer.record_numerical(row, "i", NumericalValue::I64(v)).is_ok());
        i64s[row].push_back(kestrix_common::i64_to_u64(v));
      }
      for (int k = values_in_row(); k > 0; --k) {
        // All 64 bits are random, so about half of the values lie above i64's range and push the
        // column to U64.
        const uint64_t v = rng();
        ASSERT_TRUE(writer.record_numerical(row, "u", NumericalValue::U64(v)).is_ok());
        u64s[row].push_back(v);
      }
      for (int k = values_in_row(); k > 0; --k) {
        const double v = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
        ASSERT_TRUE(writer.record_numerical(row, "f", NumericalValue::F64(v)).is_ok());
        f64s[row].push_back(kestrix_common::f64_to_u64(v));
      }
      for (int k = values_in_row(); k > 0; --k) {
        const bool v = std::bernoulli_distribution(0.5)(rng);
        writer.record_bool(row, "b", v);
        bools[row].push_back(v ? 1 : 0);
      }
      for (int k = values_in_row(); k > 0; --k) {
        const int64_t v =
            std::uniform_int_distribution<int64_t>(-(int64_t{1} << 60), int64_t{1} << 60)(rng);
        writer.record_datetime(row, "d", kestrix_common::DateTime::from_timestamp_nanos(v));
        dates[row].push_back(kestrix_common::i64_to_u64(v));
      }
      for (int k = values_in_row(); k > 0; --k) {
        // Only the last two bytes vary, so an address fits the 64-bit reference: bytes 2 and 5
        // give 2 * 256 + 5 = 517.
        column_values::IpAddr ip{};
        ip[14] = static_cast<uint8_t>(rng() % 4);
        ip[15] = static_cast<uint8_t>(rng());
        writer.record_ip_addr(row, "p", ip);
        ips[row].push_back(uint64_t{ip[14]} << 8 | ip[15]);
      }
      for (int k = values_in_row(); k > 0; --k) {
        // Zero to three letters from a to c allow 40 different strings, including the empty one,
        // so repeats are frequent and the dictionary is put to use.
        std::string s(rng() % 4, 'a');
        for (char& ch : s) ch = static_cast<char>('a' + rng() % 3);
        writer.record_str(row, "s", s);
        strs[row].push_back(s);
      }
    }
    // A u64 column that never passed i64's range is stored as I64.
    bool u64_above_i64 = false;
    for (const auto& row : u64s) {
      for (uint64_t v : row) u64_above_i64 |= v > uint64_t{INT64_MAX};
    }
    if (!u64_above_i64) {
      for (auto& row : u64s) {
        // The reference was filled with plain u64 values. For a column stored as I64 they need the
        // flipped sign bit: 5 becomes 0x8000000000000005.
        for (uint64_t& v : row) v = kestrix_common::i64_to_u64(static_cast<int64_t>(v));
      }
    }
    const DecodedFile file = testutil::decode_columnar(serialize(std::move(writer), num_docs));
    EXPECT_EQ(file.num_rows, num_docs);
    EXPECT_EQ(file.version, 2u);
    std::map<std::string, const DecodedColumn*> by_name;
    // The pointers refer into file.columns, which stays unchanged for the rest of the round. Names
    // are unique here, so one entry per name is enough.
    for (const DecodedColumn& c : file.columns) by_name[c.name] = &c;
    auto check = [&](const std::string& name, ColumnType type, const Rows& rows) {
      SCOPED_TRACE(name);
      bool any = false;
      for (const auto& r : rows) any |= !r.empty();
      // Nothing is declared in advance in this test, so a column that never received a value does
      // not exist and must be missing from the file.
      if (!any) {
        EXPECT_EQ(by_name.count(name), 0u);
        return;
      }
      ASSERT_EQ(by_name.count(name), 1u);
      const DecodedColumn& c = *by_name[name];
      EXPECT_EQ(c.type, type);
      if (type == ColumnType::IpAddr) {
        Rows got;
        for (const auto& r : c.ip_rows) {
          got.emplace_back();
          // Narrowing from 128 bits loses nothing, since the recorded addresses use just their low
          // 16 bits.
          for (auto v : r) got.back().push_back(static_cast<uint64_t>(v));
        }
        EXPECT_EQ(got, rows);
      } else {
        EXPECT_EQ(c.rows, rows);
      }
    };
    check("i", ColumnType::I64, i64s);
    check("u", u64_above_i64 ? ColumnType::U64 : ColumnType::I64, u64s);
    check("f", ColumnType::F64, f64s);
    check("b", ColumnType::Bool, bools);
    check("d", ColumnType::DateTime, dates);
    check("p", ColumnType::IpAddr, ips);
    bool any_str = false;
    for (const auto& r : strs) any_str |= !r.empty();
    if (any_str) {
      // Strings are compared as text and not as ordinals, because an ordinal depends on which
      // strings the round happened to draw.
      ASSERT_EQ(by_name.count("s"), 1u);
      const DecodedColumn& c = *by_name["s"];
      // Lookup by ordinal alone would also succeed with an unsorted dictionary, so the order is
      // checked separately.
      EXPECT_TRUE(std::is_sorted(c.dictionary.begin(), c.dictionary.end()));
      std::vector<std::vector<std::string>> got;
      for (const auto& r : c.rows) {
        got.emplace_back();
        // at throws for an ordinal outside the dictionary.
        for (uint64_t ord : r) got.back().push_back(c.dictionary.at(ord));
      }
      EXPECT_EQ(got, strs);
    }
  }
}

}  // namespace
}  // namespace kestrix_columnar::columnar::writer
