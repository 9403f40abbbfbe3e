/*
 * Checks the write side of the columnar store: the byte encoding of logged operations, the
 * tracking of rows, cardinality and numerical type for a column, and the multi-column writer above
 * them. op_bytes and expect_round_trip pin single operations to exact bytes, while decode replays
 * a whole column log into (row, values) groups for the higher-level tests. Logs and dictionary
 * entries live in a memory arena rather than in the column writers, so a column has to be read
 * back with the arena it was recorded into. The last test compares random records with plain maps
 * filled beside the writer.
 */
#include "kestrix_columnar/columnar/writer/columnar_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_columnar::columnar::writer {
namespace {

using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

template <class V>
Bytes op_bytes(const ColumnOperation<V>& op) {
  // serialize returns a view of the part of this buffer it filled, so the result is copied out
  // before the buffer goes away. The length depends on the value: new row 300 takes three bytes,
  // new row 0 takes one.
  std::array<uint8_t, MAX_OPERATION_LEN + 8> buf;
  const std::span<const uint8_t> bytes = op.serialize(buf);
  return Bytes(bytes.begin(), bytes.end());
}

template <class V>
void expect_round_trip(const ColumnOperation<V>& op, const Bytes& expected) {
  EXPECT_EQ(op_bytes(op), expected);
  // Decoding starts from the expected bytes, not from those just produced, so both directions are
  // tied to the same literal. deserialize moves the cursor past what it read, and an empty cursor
  // at the end shows that the whole operation was consumed.
  std::span<const uint8_t> cursor = expected;
  const std::optional<ColumnOperation<V>> back = ColumnOperation<V>::deserialize(cursor);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == op);
  EXPECT_TRUE(cursor.empty());
}

TEST(ColumnOperationTest, LogBytesAndBack) {
  using Num = ColumnOperation<NumericalValue>;
  struct Case {
    const char* name;
    Num op;
    Bytes bytes;
  };
  // The first byte is the payload length for a new row, and 0x40 plus the payload length for a
  // value. Integers drop their high zero bytes. A numerical payload opens with a type byte:
  // U64(256) is 0x43 for three bytes, 0x01 for the type, then 00 01 in little-endian order. I64 is
  // zigzag-coded first, so -1 becomes 1 and 1 becomes 2, which keeps small negatives short. F64
  // keeps its eight bytes even for 0.0.
  const Case cases[] = {
      {"new row 0", Num::new_row(0), {0x00}},
      {"new row 255", Num::new_row(255), {0x01, 0xFF}},
      {"new row 300", Num::new_row(300), {0x02, 0x2C, 0x01}},
      {"new row 65536", Num::new_row(65536), {0x03, 0x00, 0x00, 0x01}},
      {"new row 2^32-1", Num::new_row(0xFFFFFFFF), {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"U64 0", Num::value(NumericalValue::U64(0)), {0x41, 0x01}},
      {"U64 256", Num::value(NumericalValue::U64(256)), {0x43, 0x01, 0x00, 0x01}},
      {"I64 -1", Num::value(NumericalValue::I64(-1)), {0x42, 0x00, 0x01}},
      {"I64 1", Num::value(NumericalValue::I64(1)), {0x42, 0x00, 0x02}},
      {"I64 min",
       Num::value(NumericalValue::I64(INT64_MIN)),
       {0x49, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"F64 1.0",
       Num::value(NumericalValue::F64(1.0)),
       {0x49, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {"F64 0.0", Num::value(NumericalValue::F64(0.0)), {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_round_trip(c.op, c.bytes);
  }
  // A bool has one payload byte even when false, whereas id 0 has none at all. 70000 is 0x011170
  // and loses its high zero byte.
  expect_round_trip(ColumnOperation<bool>::value(true), {0x41, 0x01});
  expect_round_trip(ColumnOperation<bool>::value(false), {0x41, 0x00});
  expect_round_trip(ColumnOperation<UnorderedId>::value({0}), {0x40});
  expect_round_trip(ColumnOperation<UnorderedId>::value({70000}), {0x43, 0x70, 0x11, 0x01});
  IpAddr ip{};
  for (size_t i = 0; i < 16; ++i) ip[i] = static_cast<uint8_t>(i + 1);
  // An address keeps its full width: 0x50 is 0x40 plus 16 payload bytes.
  Bytes ip_bytes = {0x50};
  ip_bytes.insert(ip_bytes.end(), ip.begin(), ip.end());
  expect_round_trip(ColumnOperation<IpAddr>::value(ip), ip_bytes);
}

TEST(ColumnOperationDeathTest, RefusesInvalidOperationCode) {
  // A bad first byte ends the process instead of giving an empty optional. Loops such as the one
  // in decode take an empty optional as the end of the log, so a corrupt byte would otherwise look
  // like a shorter column.
  const Bytes bytes = {0x80};
  std::span<const uint8_t> cursor = bytes;
  EXPECT_DEATH((void)ColumnOperation<bool>::deserialize(cursor),
               "Invalid op metadata byte: InvalidData");
}

// The log of one column as (row, values) groups, decoded.
template <class V>
std::vector<std::pair<RowId, std::vector<V>>> decode(const ColumnWriter& writer,
                                                     const MemoryArena& arena) {
  // Scratch space lent to the iterator, declared first so that it outlives it.
  std::vector<uint8_t> buffer;
  OperationIterator<V> it = writer.operation_iterator<V>(arena, buffer);
  std::vector<std::pair<RowId, std::vector<V>>> out;
  while (std::optional<ColumnOperation<V>> op = it.next()) {
    if (const NewRow* row = std::get_if<NewRow>(&op->op)) {
      // A row marker opens a group, and the values that follow belong to it until the next marker.
      // Rows 3, 3, 9 give two groups, with two values and one.
      out.push_back({row->row, {}});
    } else {
      // A value ahead of the first marker would have no row to belong to.
      KX_ASSERT(!out.empty());
      out.back().second.push_back(std::get<V>(op->op));
    }
  }
  return out;
}

TEST(ColumnWriterTest, RowTrackingAndCardinality) {
  struct Case {
    const char* name;
    std::vector<RowId> rows;  // one bool value each
    uint32_t num_docs;
    // `recorded` is what the recorded rows imply by themselves; `for_docs` also weighs the
    // document count, which is known only when recording is over.
    Cardinality recorded;
    Cardinality for_docs;
    Bytes log;
  };
  // The log bytes of the value true, which each record call below appends.
  const Bytes v = {0x41, 0x01};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A marker is logged when the row goes up, so the second value of row 3 adds just its own two
  // bytes. In the 0, 4, 2 case the value for row 2 gets no marker: it joins row 4's group and the
  // column turns Multivalued. Starting at row 5 skips rows, hence Optional. With rows 0 and 1 of
  // 5, rows 2 to 4 have no value, so Full becomes Optional once the document count is known.
  const Case cases[] = {
      {"rows 0 1 2",
       {0, 1, 2},
       3,
       Cardinality::Full,
       Cardinality::Full,
       cat({{0x00}, v, {0x01, 0x01}, v, {0x01, 0x02}, v})},
      {"first row 5", {5}, 6, Cardinality::Optional, Cardinality::Optional, cat({{0x01, 0x05}, v})},
      {"row 3 twice",
       {3, 3},
       4,
       Cardinality::Multivalued,
       Cardinality::Multivalued,
       cat({{0x01, 0x03}, v, v})},
      {"row 3 twice then 9",
       {3, 3, 9},
       10,
       Cardinality::Multivalued,
       Cardinality::Multivalued,
       cat({{0x01, 0x03}, v, v, {0x01, 0x09}, v})},
      {"row below the last",
       {0, 4, 2},
       5,
       Cardinality::Multivalued,
       Cardinality::Multivalued,
       cat({{0x00}, v, {0x01, 0x04}, v, v})},
      {"rows 0 1 of 5",
       {0, 1},
       5,
       Cardinality::Full,
       Cardinality::Optional,
       cat({{0x00}, v, {0x01, 0x01}, v})},
      {"never recorded, no docs", {}, 0, Cardinality::Full, Cardinality::Full, {}},
      {"never recorded, 3 docs", {}, 3, Cardinality::Full, Cardinality::Optional, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryArena arena;
    ColumnWriter writer;
    for (RowId row : c.rows) writer.record(row, true, arena);
    EXPECT_EQ(writer.cardinality, c.recorded);
    EXPECT_EQ(writer.get_cardinality(c.num_docs), c.for_docs);
    std::vector<uint8_t> log;
    writer.values.read_to_end(arena, log);
    EXPECT_EQ(log, c.log);
  }
}

TEST(ColumnWriterTest, NumericalTypeRule) {
  using V = NumericalValue;
  struct Case {
    const char* name;
    std::vector<V> values;
    NumericalType type;
  };
  const uint64_t i64_max = INT64_MAX;
  // I64 is preferred while the values allow it. A u64 of 2^63-1 already rules it out, although
  // that number would fit, so the limit is one lower than INT64_MAX. A negative i64 rules out U64,
  // and when both are ruled out, or an f64 was seen, F64 remains.
  const Case cases[] = {
      {"no value", {}, NumericalType::I64},
      {"u64 below 2^63-1", {V::U64(1), V::U64(i64_max - 1)}, NumericalType::I64},
      {"u64 2^63-1", {V::U64(1), V::U64(i64_max - 1), V::U64(i64_max)}, NumericalType::U64},
      {"and i64 -1", {V::U64(1), V::U64(i64_max), V::I64(-1)}, NumericalType::F64},
      {"f64 alone", {V::F64(2.5)}, NumericalType::F64},
      {"i64 -5 and u64 7", {V::I64(-5), V::U64(7)}, NumericalType::I64},
      {"i64 -5 and u64 2^64-1", {V::I64(-5), V::U64(~uint64_t{0})}, NumericalType::F64},
      {"u64 2^64-1", {V::U64(~uint64_t{0})}, NumericalType::U64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ColumnarWriter writer;
    for (size_t i = 0; i < c.values.size(); ++i) {
      ASSERT_THAT(writer.record_numerical(static_cast<RowId>(i), "n", c.values[i]), IsOk());
    }
    // Creates the column for the case without values, where the list would otherwise be empty.
    // Declaring does not force a type: the case with a lone f64 still expects F64 after this I64
    // declaration.
    writer.declare_column_type("n", ColumnType::I64, false);
    const auto columns = writer.numerical_columns();
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns[0].writer.numerical_type(), c.type);
    // Values are logged as given, with their own type.
    const auto groups = decode<NumericalValue>(columns[0].writer.column_writer, writer.arena());
    ASSERT_EQ(groups.size(), c.values.size());
    // Value i went to row i, so group i holds exactly one value.
    for (size_t i = 0; i < groups.size(); ++i) EXPECT_TRUE(groups[i].second[0] == c.values[i]);
  }
}

TEST(ColumnarWriterTest, ForcedTypeRefusesOtherTypesAndKeepsTheColumn) {
  ColumnarWriter writer;
  writer.force_numerical_type("price", NumericalType::U64);
  ASSERT_THAT(writer.record_numerical(0, "price", NumericalValue::U64(10)), IsOk());
  // State before the two refused calls, compared byte for byte with the state after them.
  const auto before = writer.numerical_columns();
  EXPECT_THAT(writer.record_numerical(1, "price", NumericalValue::I64(-3)),
              IsErrWithText("Input type forbidden. This column has been forced to type U64, "
                            "received I64(-3)"));
  EXPECT_THAT(writer.record_numerical(1, "price", NumericalValue::F64(1.5)),
              IsErrWithText("Input type forbidden. This column has been forced to type U64, "
                            "received F64(1.5)"));
  const auto after = writer.numerical_columns();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(std::memcmp(&before[0].writer, &after[0].writer, sizeof(NumericalColumnWriter)), 0);
  EXPECT_EQ(after[0].writer.numerical_type(), NumericalType::U64);
  // Row 0 is still the sole recorded row. Had the two refused values been logged under row 1, the
  // column would now be Multivalued.
  EXPECT_EQ(after[0].writer.column_writer.get_cardinality(1), Cardinality::Full);

  // A never-recorded forced or declared column.
  writer.force_numerical_type("empty", NumericalType::F64);
  writer.declare_column_type("flag", ColumnType::Bool, false);
  // "empty" comes first although "price" was created earlier, so positions in this list do not
  // follow creation order.
  EXPECT_EQ(writer.numerical_columns()[0].name, "empty");
  EXPECT_EQ(writer.numerical_columns()[0].writer.numerical_type(), NumericalType::F64);
  // Without documents no row lacks a value, so the column counts as Full; with four documents they
  // are all empty and it becomes Optional.
  EXPECT_EQ(writer.bool_columns()[0].writer.get_cardinality(0), Cardinality::Full);
  EXPECT_EQ(writer.bool_columns()[0].writer.get_cardinality(4), Cardinality::Optional);
}

TEST(ColumnarWriterDeathTest, ForcingAgainstRecordedValuesStops) {
  ColumnarWriter writer;
  ASSERT_THAT(writer.record_numerical(0, "n", NumericalValue::I64(-1)), IsOk());
  // The recorded -1 has already ruled out U64. Forcing it now would leave a logged value that the
  // column type cannot represent, so the call stops the process.
  EXPECT_DEATH(writer.force_numerical_type("n", NumericalType::U64),
               "assertion failed: self.compatible_numerical_types.is_type_accepted");
}

TEST(ColumnarWriterTest, DictionariesGiveFirstSeenIds) {
  ColumnarWriter writer;
  writer.record_str(0, "tag", "red");
  writer.record_str(1, "tag", "blue");
  writer.record_str(2, "tag", "red");
  writer.record_bytes(0, "tag", kestrix_common::as_bytes("blue"));  // another column
  writer.declare_column_type("title", ColumnType::Str, true);
  const std::string long_value(70000, 'x');
  writer.record_str(3, "tag", long_value);
  // Values are cut to 65535 bytes before the dictionary lookup. This one has 65536 bytes and
  // differs from long_value in the last of them, so both end up with the same id.
  writer.record_str(4, "tag", long_value.substr(0, 65535) + "y");  // the same once cut

  const auto str = writer.str_columns();
  ASSERT_EQ(str.size(), 2u);
  EXPECT_EQ(str[0].name, "tag");
  EXPECT_EQ(str[1].name, "title");
  EXPECT_TRUE(str[1].writer.sort_values_per_row);
  EXPECT_FALSE(str[0].writer.sort_values_per_row);
  // One dictionary each for the str column "tag", the bytes column "tag" and "title", which has
  // one even without values.
  ASSERT_EQ(writer.dictionaries().size(), 3u);
  const auto groups = decode<UnorderedId>(str[0].writer.column_writer, writer.arena());
  std::vector<uint32_t> ids;
  for (const auto& [row, values] : groups) ids.push_back(values[0].id);
  // "red" is 0, "blue" is 1, the repeated "red" finds 0 again, and both long values share 2. Ids
  // follow first use, not the order of the strings.
  EXPECT_THAT(ids, ElementsAre(0, 1, 0, 2, 2));
  EXPECT_EQ(writer.dictionaries()[str[0].writer.dictionary_id].len(), 3u);
  const auto bytes = writer.bytes_columns();
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_EQ(writer.dictionaries()[bytes[0].writer.dictionary_id].len(), 1u);
  // "blue" has id 0 here and id 1 in the str column of the same name, so an id means something
  // only together with its own dictionary.
  EXPECT_EQ(decode<UnorderedId>(bytes[0].writer.column_writer, writer.arena())[0].second[0].id, 0u);
}

TEST(ColumnarWriterTest, MemoryUsageCountsPagesAndBuckets) {
  constexpr size_t PAGE = kestrix_stacker::PAGE_SIZE;
  ColumnarWriter writer;
  // The shared arena and six map arenas of one page, six tables of 4 buckets.
  EXPECT_EQ(writer.memory_usage(), 7 * PAGE + 6 * 4 * 8);
  writer.record_str(0, "a", "x");
  // The new column's dictionary brings a table of 4 buckets of 8 bytes. Its key and the log entry
  // fit in pages that are already counted.
  EXPECT_EQ(writer.memory_usage(), 7 * PAGE + 6 * 4 * 8 + 4 * 8);
  // Values that fill more than one page of the shared arena.
  for (RowId row = 0; row < 400000; ++row) writer.record_bool(row, "b", true);
  EXPECT_GT(writer.arena().num_pages(), 1u);
  // Only the shared arena has grown; the six map arenas keep one page each, and a bool column has
  // no dictionary table to add.
  EXPECT_EQ(writer.memory_usage(), (6 + writer.arena().num_pages()) * PAGE + 6 * 4 * 8 + 4 * 8);
}

// Random values for random columns and rows, against per-row value lists.
TEST(ColumnarWriterTest, LogsMatchReferenceOnRandomRecords) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  ColumnarWriter writer;
  const std::string names[] = {"a", "b", "json\x01path", "d"};
  std::map<std::string, std::map<RowId, std::vector<NumericalValue>>> numbers;
  std::map<std::string, std::map<RowId, std::vector<std::string>>> strings;
  for (RowId row = 0; row < 3000; ++row) {
    // Zero is a possible count, so some rows stay empty and others get several values, possibly
    // for the same column.
    const int num_values = static_cast<int>(rng() % 4);
    for (int k = 0; k < num_values; ++k) {
      const std::string& name = names[rng() % 4];
      if (rng() % 2 == 0) {
        // A third of the numbers are I64. The random shift spreads U64 values over small and large
        // magnitudes, and so over different encoded lengths. F64 values are multiples of 1/8,
        // which a double holds exactly.
        const NumericalValue v = rng() % 3 == 0 ? NumericalValue::I64(static_cast<int64_t>(rng()))
                                 : rng() % 2 == 0
                                     ? NumericalValue::U64(rng() >> (rng() % 64))
                                     : NumericalValue::F64(static_cast<double>(rng() % 1000) / 8);
        ASSERT_THAT(writer.record_numerical(row, name, v), IsOk());
        numbers[name][row].push_back(v);
      } else {
        const std::string v = "v" + std::to_string(rng() % 50);
        writer.record_str(row, name, v);
        strings[name][row].push_back(v);
      }
    }
  }
  for (const auto& column : writer.numerical_columns()) {
    SCOPED_TRACE(std::string(column.name));
    const auto& expected = numbers.at(std::string(column.name));
    const auto groups = decode<NumericalValue>(column.writer.column_writer, writer.arena());
    ASSERT_EQ(groups.size(), expected.size());
    // std::map walks the rows in ascending order, the order in which they were recorded, so groups
    // and reference can be stepped through together.
    auto it = expected.begin();
    for (const auto& [row, values] : groups) {
      EXPECT_EQ(row, it->first);
      EXPECT_TRUE(values == it->second);
      ++it;
    }
  }
  for (const auto& column : writer.str_columns()) {
    SCOPED_TRACE(std::string(column.name));
    const auto& expected = strings.at(std::string(column.name));
    // Ids back to values through the dictionary's keys.
    std::map<uint32_t, std::string> by_id;
    const ColumnDictionaryBuilder& dict = writer.dictionaries()[column.writer.dictionary_id];
    for (const auto [key, addr] : dict.map().iter(writer.arena())) {
      // The dictionary maps a value to the arena address of its id. Reading the id there and
      // storing the pair the other way round lets logged ids be turned back into text.
      by_id[writer.arena().copy_out<uint32_t>(addr)] = std::string(kestrix_common::as_text(key));
    }
    const auto groups = decode<UnorderedId>(column.writer.column_writer, writer.arena());
    ASSERT_EQ(groups.size(), expected.size());
    auto it = expected.begin();
    for (const auto& [row, ids] : groups) {
      EXPECT_EQ(row, it->first);
      std::vector<std::string> values;
      for (UnorderedId id : ids) values.push_back(by_id.at(id.id));
      EXPECT_EQ(values, it->second);
      ++it;
    }
  }
}

}  // namespace
}  // namespace kestrix_columnar::columnar::writer
