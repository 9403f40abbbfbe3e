/*
 * Checks the merge of several columnar files into one, from small hand-worked cases up to random
 * ones. Builders write input files in memory, readers are opened on them, and a stacked or
 * shuffled row order goes with them into the merge, whose output is decoded and compared. Readers,
 * alive sets and row addresses are matched by position, so the order of opening is the input
 * order. The damage tests accept an error or a readable result. The random test derives the
 * expected rows from the sources' own readers and wants the bytes a columnar writer gives for
 * them.
 */
#include "kestrix_columnar/columnar/merge/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_columnar/columnar/columnar_testing.h"
#include "kestrix_columnar/columnar/merge_testing.h"
#include "kestrix_columnar/columnar/writer/serializer.h"
#include "kestrix_common/order_preserving.h"
#include "kestrix_sstable/writer.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_columnar::columnar::merge {
namespace {

using column_index::Cardinality;
using column_values::u128;
using kestrix_common::ReadOnlyBitSet;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using testutil::Bytes;
using testutil::Canonical;
using testutil::CanonicalRows;
using writer::ColumnarWriter;

using Alive = std::vector<std::optional<ReadOnlyBitSet>>;
using Readers = std::vector<std::shared_ptr<const ColumnarReader>>;

std::shared_ptr<const ColumnarReader> open(const Bytes& file) {
  auto reader = testutil::open_columnar(file);
  EXPECT_TRUE(reader.is_ok());
  return std::move(reader).value();
}

// The merge writes into a local buffer that is handed back only on success, so a failed merge
// yields its error and none of the bytes written before it.
kx::IoResult<Bytes> merge(const Readers& readers, std::vector<RequiredColumn> required,
                          MergeRowOrder order) {
  Bytes out;
  kestrix_common::VecWriter sink(out);
  KX_TRY(merge_columnar(readers, required, std::move(order), sink));
  return out;
}

// For merges that must succeed. An error is recorded as a non-fatal failure and an empty file is
// returned, since a gtest ASSERT cannot be used in a function that returns a value.
Bytes merged_ok(const Readers& readers, std::vector<RequiredColumn> required, MergeRowOrder order) {
  auto out = merge(readers, std::move(required), std::move(order));
  EXPECT_THAT(out, IsOk());
  return out.is_ok() ? std::move(out).value() : Bytes{};
}

// Output rows are the inputs' rows end to end: with inputs of 2 and 3 rows, output row 2 is row 0
// of the second input.
MergeRowOrder stacked(const Readers& readers) {
  std::vector<uint32_t> rows;
  for (const auto& r : readers) rows.push_back(r->num_rows());
  return MergeRowOrder::stacked_from_num_rows(rows);
}

// `alive` needs one entry per reader, in reader order. An empty entry means that input has no
// deletions, which the dictionary merge treats differently from a set with each row alive: it then
// keeps the input's keys without looking at its ordinals.
MergeRowOrder shuffled(const Readers& readers, Alive alive) {
  std::vector<uint32_t> rows;
  for (const auto& r : readers) rows.push_back(r->num_rows());
  return testutil::shuffled_order(rows, std::move(alive));
}

// `rows` names the survivors, not the deleted rows, and an empty list deletes the whole input.
// Each number must be below `max_doc`, because it indexes the vector directly.
ReadOnlyBitSet alive_rows(uint32_t max_doc, std::vector<uint32_t> rows) {
  std::vector<bool> alive(max_doc, false);
  for (const uint32_t r : rows) alive[r] = true;
  return testutil::alive_set(max_doc, alive);
}

// With `first` left at 0 the bytes form an IPv4-mapped IPv6 address ending in `last`. A non-zero
// `first` sets the leading byte and so gives a value far above the mapped ones.
column_values::IpAddr ip_of(uint8_t last, uint8_t first = 0) {
  column_values::IpAddr ip{};
  ip[0] = first;
  ip[10] = ip[11] = 0xFF;
  ip[15] = last;
  return ip;
}

// --- The Parts' edge cases ---

using testutil::decode_columnar;

// One numerical column "x" of the given values, one per row, its type forced
// when given.
Bytes numbers(std::vector<NumericalValue> values, std::optional<NumericalType> forced = {}) {
  // The position in `values` is the row number, so each row gets exactly one value and the column
  // has no gaps.
  ColumnarWriter w;
  if (forced) w.force_numerical_type("x", *forced);
  for (RowId r = 0; r < values.size(); ++r)
    EXPECT_THAT(w.record_numerical(r, "x", values[r]), IsOk());
  return testutil::write_columnar(std::move(w), static_cast<uint32_t>(values.size()));
}

// A str column "s" with the given values per row.
Bytes strings(const std::vector<std::vector<std::string>>& rows) {
  // An inner list may be empty, which leaves that row without a value, or hold several strings,
  // which gives the row several values in the listed order.
  ColumnarWriter w;
  for (RowId r = 0; r < rows.size(); ++r) {
    for (const std::string& v : rows[r]) w.record_str(r, "s", v);
  }
  return testutil::write_columnar(std::move(w), static_cast<uint32_t>(rows.size()));
}

// A file without columns still states its row count. Those rows take part in the merge and turn up
// as rows without a value in columns that other inputs hold.
Bytes empty_file(uint32_t num_rows) { return testutil::write_columnar(ColumnarWriter(), num_rows); }

// The position of a file in the list becomes its input number, the one that alive sets and row
// addresses refer to.
Readers open_all(const std::vector<Bytes>& files) {
  Readers readers;
  for (const Bytes& f : files) readers.push_back(open(f));
  return readers;
}

// Required columns must appear even when there is nothing to merge. With zero rows no row lacks a
// value, so the index is Full rather than Optional, and the str column gets a dictionary without
// keys.
TEST(MergeColumnarTest, RequiredColumnsWithoutInputs) {
  const Bytes file = merged_ok({}, {{"n", ColumnType::U64}, {"s", ColumnType::Str}},
                               MergeRowOrder::stacked_from_num_rows({}));
  const auto decoded = decode_columnar(file);
  EXPECT_EQ(decoded.num_rows, 0u);
  ASSERT_EQ(decoded.columns.size(), 2u);
  EXPECT_EQ(decoded.columns[0].name, "n");
  EXPECT_EQ(decoded.columns[0].type, ColumnType::U64);
  EXPECT_EQ(decoded.columns[1].name, "s");
  EXPECT_EQ(decoded.columns[1].type, ColumnType::Str);
  for (const auto& c : decoded.columns) {
    EXPECT_EQ(c.cardinality, Cardinality::Full);
    EXPECT_TRUE(c.dictionary.empty());
  }
}

// The index kind follows from the output rows, not from how many inputs hold the column. Three
// values next to a file of 2 empty rows fill 3 of 5 rows, hence Optional; next to files of 0 rows
// they fill 3 of 3, hence Full. A required column that no input holds is Optional as soon as there
// is one row.
TEST(MergeColumnarTest, IndexKindOfColumnsSomeInputsLack) {
  const Bytes full =
      numbers({NumericalValue::U64(1), NumericalValue::U64(2), NumericalValue::U64(3)});
  struct Case {
    const char* name;
    std::vector<Bytes> files;
    std::vector<RequiredColumn> required;
    std::string column;
    Cardinality cardinality;
  };
  const Case cases[] = {
      {"held by one input, others with rows",
       {full, empty_file(2)},
       {},
       "x",
       Cardinality::Optional},
      {"held by one input, others without rows",
       {empty_file(0), full, empty_file(0)},
       {},
       "x",
       Cardinality::Full},
      {"required, no input holds it, inputs with rows",
       {empty_file(2), empty_file(0)},
       {{"r", ColumnType::Bool}},
       "r",
       Cardinality::Optional},
      {"required, no input holds it, no rows",
       {empty_file(0)},
       {{"r", ColumnType::Bool}},
       "r",
       Cardinality::Full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Readers readers = open_all(c.files);
    const auto decoded = decode_columnar(merged_ok(readers, c.required, stacked(readers)));
    ASSERT_EQ(decoded.columns.size(), 1u);
    EXPECT_EQ(decoded.columns[0].name, c.column);
    EXPECT_EQ(decoded.columns[0].cardinality, c.cardinality);
  }
}

// Mixed I64 and U64 inputs merge to I64 when the unsigned values stay below 2^63-1, else to U64
// when no signed value is negative, else to F64. The limit is strict: 2^63-2 still gives I64,
// while 2^63-1 does not, although an int64_t could hold it.
TEST(MergeColumnarTest, NumericalTypeFromColumnBounds) {
  using V = NumericalValue;
  const uint64_t i64_max = INT64_MAX;
  struct Case {
    const char* name;
    std::vector<V> signed_values;    // an I64 column
    std::vector<V> unsigned_values;  // a U64 column
    ColumnType merged;
    std::vector<uint32_t> deleted_signed = {};  // rows of the I64 input; shuffled order then
  };
  const Case cases[] = {
      {"u64 below 2^63-1",
       {V::I64(-5), V::I64(10)},
       {V::U64(0), V::U64(i64_max - 1)},
       ColumnType::I64},
      {"u64 reaching 2^63-1",
       {V::I64(-5), V::I64(10)},
       {V::U64(0), V::U64(i64_max)},
       ColumnType::F64},
      {"no negative i64", {V::I64(0), V::I64(10)}, {V::U64(0), V::U64(i64_max)}, ColumnType::U64},
      // The column's minimum still holds the deleted -1.
      {"a deleted negative i64 decides",
       {V::I64(-1), V::I64(10)},
       {V::U64(0), V::U64(i64_max)},
       ColumnType::F64,
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both types are forced so that each input has the type its case is about, whatever its values
    // would suggest.
    const Readers readers = open_all({numbers(c.signed_values, NumericalType::I64),
                                      numbers(c.unsigned_values, NumericalType::U64)});
    // Rows of the signed input that survive. With no deletions listed this is each of its rows, so
    // the same list serves the stacked order and the shuffled one.
    std::vector<uint32_t> alive_signed;
    for (uint32_t r = 0; r < c.signed_values.size(); ++r) {
      if (std::find(c.deleted_signed.begin(), c.deleted_signed.end(), r) == c.deleted_signed.end())
        alive_signed.push_back(r);
    }
    // Only the signed input ever has deletions; the empty second entry leaves the unsigned one
    // whole. In both orders the surviving signed rows come first, which the expected list below
    // relies on.
    const MergeRowOrder order =
        c.deleted_signed.empty()
            ? stacked(readers)
            : shuffled(readers,
                       {alive_rows(static_cast<uint32_t>(c.signed_values.size()), alive_signed),
                        std::nullopt});
    const Bytes file = merged_ok(readers, {}, order);
    const auto merged = open(file);
    const auto found = merged->read_columns("x");
    ASSERT_THAT(found, IsOk());
    const auto& columns = found.value();
    ASSERT_EQ(columns.size(), 1u);
    EXPECT_EQ(columns[0].column_type, c.merged);
    // The surviving rows of both inputs, in the merged type.
    std::vector<V> all;
    for (const uint32_t r : alive_signed) all.push_back(c.signed_values[r]);
    all.insert(all.end(), c.unsigned_values.begin(), c.unsigned_values.end());
    const CanonicalRows rows =
        testutil::read_rows(columns[0], static_cast<uint32_t>(all.size())).value();
    ASSERT_EQ(rows.size(), all.size());
    for (size_t r = 0; r < all.size(); ++r) {
      uint64_t want = 0;
      const V& v = all[r];
      const bool is_signed = v.numerical_type() == NumericalType::I64;
      // Rows are read back in the order-preserving u64 form, so each expected value goes through
      // the same mapping. In the F64 cases 2^63-1 has no exact double and becomes 2^63, and the
      // comparison is with that rounded value.
      switch (c.merged) {
        case ColumnType::I64:
          // The cast to int64_t loses nothing here: a merge to I64 is expected only where the
          // unsigned values are at most 2^63-2.
          want =
              kestrix_common::i64_to_u64(is_signed ? v.as_i64() : static_cast<int64_t>(v.as_u64()));
          break;
        case ColumnType::U64:
          // Likewise the cast to uint64_t is exact, since U64 is expected only where no signed
          // value is negative.
          want = is_signed ? static_cast<uint64_t>(v.as_i64()) : v.as_u64();
          break;
        default:
          want = kestrix_common::f64_to_u64(is_signed ? static_cast<double>(v.as_i64())
                                                      : static_cast<double>(v.as_u64()));
      }
      ASSERT_EQ(rows[r].size(), 1u);
      EXPECT_EQ(std::get<uint64_t>(rows[r][0]), want) << r;
    }
  }
}

// Columns are merged by name and type category together. A number and a string under one name
// therefore never meet: both columns are written, the numerical one first, and their bodies follow
// in the same order.
TEST(MergeColumnarTest, OneNameOfTwoCategoriesGivesTwoColumns) {
  ColumnarWriter w;
  w.record_str(0, "x", "text");
  const Readers readers =
      open_all({numbers({NumericalValue::I64(-1)}), testutil::write_columnar(std::move(w), 1)});
  const auto decoded = decode_columnar(merged_ok(readers, {}, stacked(readers)));
  ASSERT_EQ(decoded.columns.size(), 2u);
  EXPECT_EQ(decoded.columns[0].type, ColumnType::I64);
  EXPECT_EQ(decoded.columns[1].type, ColumnType::Str);
  EXPECT_LT(decoded.columns[0].start, decoded.columns[1].start);
}

TEST(MergeColumnarTest, InvalidUtf8NamesStayApartAndUnchanged) {
  // Decoded with replacement, both names would read "x\uFFFD".
  ColumnarWriter first;
  first.record_bool(0, "x\xff", true);
  ColumnarWriter second;
  second.record_bool(0, "x\xfe", false);
  const Readers readers = open_all({testutil::write_columnar(std::move(first), 1),
                                    testutil::write_columnar(std::move(second), 1)});
  const auto decoded = decode_columnar(merged_ok(readers, {}, stacked(readers)));
  ASSERT_EQ(decoded.columns.size(), 2u);
  // Names are ordered by raw byte, so 0xfe comes before 0xff although it belongs to the second
  // input. Its only value, false, sits in output row 1 and is stored as 0; row 0 comes from the
  // first input and is empty.
  EXPECT_EQ(decoded.columns[0].name, "x\xfe");
  EXPECT_EQ(decoded.columns[0].rows, (std::vector<std::vector<uint64_t>>{{}, {0}}));
  EXPECT_EQ(decoded.columns[1].name, "x\xff");
  EXPECT_EQ(decoded.columns[1].rows, (std::vector<std::vector<uint64_t>>{{1}, {}}));
}

// These merges are refused because of what the caller asked for, so the kind is InvalidInput and
// not InvalidData. UINT64_MAX has no I64 form. The conflict over "y" lies in the required list
// alone, as no input has such a column: I64 and F64 share the numerical category and only one of
// them can be written.
TEST(MergeColumnarTest, RefusedTypes) {
  const Readers readers = open_all({numbers({NumericalValue::U64(UINT64_MAX)})});
  struct Case {
    const char* name;
    std::vector<RequiredColumn> required;
    kx::IoErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"required i64 over u64 above 2^63-1",
       {{"x", ColumnType::I64}},
       kx::IoErrorKind::InvalidInput,
       ""},
      {"conflicting required columns",
       {{"y", ColumnType::I64}, {"y", ColumnType::F64}},
       kx::IoErrorKind::InvalidInput,
       "Required column conflicts with another required column of the same type category."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = merge(readers, c.required, stacked(readers));
    ASSERT_TRUE(out.is_err());
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().message(), c.text);
  }
}

// A column that is not required is left out when no surviving row has a value in it. "declared"
// never has one, so even the stacked merge omits it. "deleted_only" has its one value in row 1,
// which the second merge deletes; that rows 0 and 2 stay alive does not save it.
TEST(MergeColumnarTest, ColumnsWithoutAliveValuesAreSetAside) {
  ColumnarWriter w;
  w.declare_column_type("declared", ColumnType::Bool, false);
  w.record_str(1, "deleted_only", "gone");
  w.record_str(0, "kept", "here");
  const Bytes file = testutil::write_columnar(std::move(w), 3);
  const Readers readers = open_all({file});
  const auto columns_of = [](const Bytes& f) {
    std::vector<std::string> names;
    for (const auto& c : decode_columnar(f).columns) names.push_back(c.name);
    return names;
  };
  EXPECT_THAT(columns_of(merged_ok(readers, {}, stacked(readers))),
              ::testing::ElementsAre("deleted_only", "kept"));
  EXPECT_THAT(columns_of(merged_ok(readers, {}, shuffled(readers, {alive_rows(3, {0, 2})}))),
              ::testing::ElementsAre("kept"));
}

// Ordinals must be dense and follow key order after the merge. Stacked, the union is apple 0,
// banana 1, pear 2, so the rows apple, pear, banana, pear read 0, 2, 1, 2. Once banana is dropped,
// pear moves down to 1 and both inputs' rows have to be renumbered to match.
TEST(MergeColumnarTest, DictionaryMerge) {
  const Bytes first = strings({{"apple"}, {"pear"}});
  const Bytes second = strings({{"banana"}, {"pear"}});
  const Readers readers = open_all({first, second});
  struct Case {
    const char* name;
    std::optional<Alive> alive;  // none: stacked
    std::vector<std::string> dictionary;
    std::vector<std::vector<uint64_t>> rows;
  };
  const Case cases[] = {
      {"stacked keeps every key", std::nullopt, {"apple", "banana", "pear"}, {{0}, {2}, {1}, {2}}},
      // pear is used only by a deleted row of input 0, but by an alive row
      // of input 1; banana only by a deleted row: dropped, pear takes its
      // ordinal.
      {"a key an alive row uses survives",
       Alive{alive_rows(2, {0}), alive_rows(2, {1})},
       {"apple", "pear"},
       {{0}, {1}}},
      {"keys of inputs without deletions survive",
       Alive{std::nullopt, alive_rows(2, {1})},
       {"apple", "pear"},
       {{0}, {1}, {1}}},
      {"keys only deleted rows use are dropped",
       Alive{alive_rows(2, {}), alive_rows(2, {0})},
       {"banana"},
       {{0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergeRowOrder order = c.alive ? shuffled(readers, *c.alive) : stacked(readers);
    const auto decoded = decode_columnar(merged_ok(readers, {}, order));
    ASSERT_EQ(decoded.columns.size(), 1u);
    EXPECT_EQ(decoded.columns[0].dictionary, c.dictionary);
    EXPECT_EQ(decoded.columns[0].rows, c.rows);
  }
}

// --- Damaged inputs ---

// The body of the only column of a file.
Bytes body_of(const Bytes& file) {
  // Cuts out the bytes between the column's start and end, without its name, type or the file's
  // row count, so that they can be wrapped again with others.
  const auto decoded = decode_columnar(file);
  EXPECT_EQ(decoded.columns.size(), 1u);
  return Bytes(file.begin() + static_cast<ptrdiff_t>(decoded.columns[0].start),
               file.begin() + static_cast<ptrdiff_t>(decoded.columns[0].end));
}

// A file of one column with this key and body.
Bytes crafted(std::string_view name, uint8_t code, const Bytes& body, uint32_t num_rows) {
  // Name, type code, body and row count are set independently, which lets them contradict each
  // other. The column has to be finalized before the serializer, which closes the file with
  // `num_rows`.
  Bytes out;
  kestrix_common::VecWriter sink(out);
  writer::ColumnarSerializer serializer(sink);
  writer::ColumnSerializer column =
      serializer.serialize_column(name, static_cast<ColumnType>(code));
  EXPECT_THAT(column.write_all(std::span<const uint8_t>(body)), IsOk());
  EXPECT_THAT(column.finalize(), IsOk());
  EXPECT_THAT(std::move(serializer).finalize(num_rows), IsOk());
  return out;
}

// Little-endian, least significant byte first: 0x01020304 is appended as 04 03 02 01.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A str column body of one key whose single Full row holds ordinal `ord`.
Bytes str_body_with_ordinal(uint64_t ord) {
  // Follows the layout that the dictionary merge writes: dictionary, index, ordinals, then the
  // index length and the dictionary length, in that order. An ordinal of 1 or more points past the
  // single key.
  Bytes body;
  kestrix_common::VecWriter sink(body);
  {
    kestrix_sstable::Writer<kestrix_sstable::VoidSSTable, kestrix_common::VecWriter*> keys(&sink);
    EXPECT_THAT(keys.insert(std::string_view("k")), IsOk());
    EXPECT_TRUE(std::move(keys).finish().is_ok());
  }
  // Has to be taken here, between the dictionary and the index: `body` keeps growing as the sink
  // appends, and the length must cover the dictionary alone.
  const auto dictionary_len = static_cast<uint32_t>(body.size());
  EXPECT_TRUE(
      column_index::serialize_column_index(column_index::ColumnIndex::Full{}, sink).is_ok());
  const std::vector<uint64_t> values = {ord};
  EXPECT_THAT(column_values::serialize_u64_based_column_values(
                  column_values::SpanIterable<uint64_t>(values), column_values::VALUE_CODECS, sink),
              IsOk());
  put_u32(body, 1);  // the Full index's one byte
  put_u32(body, dictionary_len);
  return body;
}

// Each of these files still opens, as open_all expects success, so the errors have to come from
// the merge itself.
TEST(MergeColumnarTest, DamagedInputsAreInvalidData) {
  const Bytes three =
      body_of(numbers({NumericalValue::U64(1), NumericalValue::U64(2), NumericalValue::U64(3)}));
  // One value in row 1 of a 5-row file, which gives an Optional index over 5 rows. Wrapped in a
  // file that claims 3 rows, the index and the file disagree.
  const Bytes optional = body_of([] {
    ColumnarWriter w;
    EXPECT_THAT(w.record_numerical(1, "x", NumericalValue::U64(4)), IsOk());
    return testutil::write_columnar(std::move(w), 5);
  }());
  struct Case {
    const char* name;
    Bytes file;
    bool shuffled_past_rows = false;
    std::string text;
  };
  // Each case breaks a single thing. The bodies made from `three` cover 3 rows, so claiming 4 is a
  // mismatch, while the cases that claim 3 must fail for their own reason, and the expected text
  // proves that they do.
  const Case cases[] = {
      {"name holding 0x00", crafted(std::string_view("a\0b", 3), 1, three, 3), false,
       "column name holds a 0x00 byte"},
      {"unknown column code", crafted("a", 9, three, 3), false, "Unknown column code `9`"},
      {"full column of other rows than its file", crafted("a", 1, three, 4), false,
       "column index does not match the rows of its columnar file"},
      {"optional index of other rows than its file", crafted("a", 1, optional, 3), false,
       "column index does not match the rows of its columnar file"},
      {"ordinal outside the dictionary", crafted("s", 4, str_body_with_ordinal(5), 1), false,
       "term ordinal outside its dictionary"},
      {"row address past the file's rows", crafted("a", 1, three, 3), true,
       "row address past the rows of its columnar file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Readers readers = open_all({c.file});
    MergeRowOrder order = stacked(readers);
    // The address names row 3 of input 0, whose rows are 0 to 2: the first row past the end. The
    // file itself is sound in this case.
    if (c.shuffled_past_rows)
      order = MergeRowOrder(MergeRowOrder::Shuffled{{{0, 3}}, {std::nullopt}});
    const auto out = merge(readers, {}, std::move(order));
    ASSERT_TRUE(out.is_err());
    EXPECT_EQ(out.error().kind(), kx::IoErrorKind::InvalidData);
    EXPECT_EQ(out.error().message(), c.text);
  }
  // A used-term set is sized by the dictionary's term count only once the
  // keys confirm it.
  const Readers readers = open_all({crafted("s", 4, str_body_with_ordinal(5), 1)});
  EXPECT_THAT(merge(readers, {}, shuffled(readers, {alive_rows(1, {0})})),
              IsErrWithText("term ordinal outside its dictionary"));
}

// Every single-byte flip and every cut of an input: an error, or a file
// that opens with every column readable.
TEST(MergeColumnarTest, DamagedBytesGiveAnErrorOrAReadableFile) {
  // The columns are chosen to bring several layouts into one file: "n" has values in rows 0, 2 and
  // 4 only, "s" has two values in each row but row 4, and "ip" and "b" have one value per row.
  ColumnarWriter w;
  for (RowId r = 0; r < 6; ++r) {
    if (r % 2 == 0) {
      EXPECT_THAT(w.record_numerical(r, "n", NumericalValue::I64(-3 * static_cast<int64_t>(r))),
                  IsOk());
    }
    w.record_str(r, "s", r % 3 == 0 ? "one" : "two");
    if (r != 4) w.record_str(r, "s", "three");
    w.record_ip_addr(r, "ip", ip_of(static_cast<uint8_t>(r)));
    w.record_bool(r, "b", r == 1);
  }
  const Bytes good = testutil::write_columnar(std::move(w), 6);
  const Bytes other = strings({{"pear"}, {"apple", "fig"}});
  // Damage may be noticed on opening or during the merge, or not at all. The first two end the
  // check quietly; in the last case the merged file must open and each of its columns must be
  // readable.
  const auto check = [&](const Bytes& damaged) {
    auto reader = testutil::open_columnar(damaged);
    // A damaged row count could be huge, and the row orders and alive sets below are sized by it,
    // so larger files are not merged.
    if (reader.is_err() || reader.value()->num_rows() > 64) return;
    const Readers readers = {reader.value(), open(other)};
    std::vector<MergeRowOrder> orders = {stacked(readers)};
    orders.push_back(
        shuffled(readers, {alive_rows(reader.value()->num_rows(), {0, 3, 5}), alive_rows(2, {1})}));
    for (MergeRowOrder& order : orders) {
      // Read before the merge call, which moves the order away.
      const uint32_t rows = order.num_rows();
      const auto out = merge(readers, {{"s", ColumnType::Str}}, std::move(order));
      if (out.is_err()) continue;
      const auto merged = testutil::open_columnar(out.value());
      ASSERT_THAT(merged, IsOk());
      const auto listed = merged.value()->list_columns_raw();
      ASSERT_THAT(listed, IsOk());
      for (const auto& [name, handle] : listed.value()) {
        EXPECT_THAT(testutil::read_rows(handle, rows), IsOk()) << name;
      }
    }
  };
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes flipped = good;
    flipped[i] ^= static_cast<uint8_t>(0x5A + i);
    check(flipped);
    // The first `i` bytes of the file. The loop runs from the empty file to one lacking its last
    // byte; the whole file is not among the cuts.
    check(Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(i)));
  }
}

// --- The property test: random segments merged and compared with the
// sources row by row, and byte for byte with the columnar writer. ---

enum class Kind { I64, U64, F64, Mixed, Bool, DateTime, Ip, Str, Blob };
// The first three entries must stay I64, U64 and F64, as a Mixed value picks its kind from indexes
// 0 to 2. The column plans draw from indexes 0 to 8, so a new kind also needs a wider range there.
constexpr Kind KINDS[] = {Kind::I64,      Kind::U64, Kind::F64, Kind::Mixed, Kind::Bool,
                          Kind::DateTime, Kind::Ip,  Kind::Str, Kind::Blob};
// Two invalid UTF-8 names that a lossy decoding would fold into one.
const std::string NAMES[] = {"a", "b", "x\xff", "x\xfe", "req"};

// Mixed is resolved anew for each value, so one column can be given signed, unsigned and floating
// numbers. About one value in ten is an extreme.
NumericalValue random_number(Kind kind, std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, 9);
  if (kind == Kind::Mixed) kind = KINDS[std::uniform_int_distribution<int>(0, 2)(rng)];
  const bool extreme = pick(rng) == 0;
  switch (kind) {
    case Kind::I64: {
      const int64_t extremes[] = {INT64_MIN, INT64_MAX, -1, 0};
      if (extreme) return NumericalValue::I64(extremes[pick(rng) % 4]);
      return NumericalValue::I64(std::uniform_int_distribution<int64_t>(-1000, 1000)(rng));
    }
    case Kind::U64: {
      // These lie around the point where a merge with I64 changes type: 2^63-2 still fits, while
      // 2^63-1, 2^63 and UINT64_MAX do not.
      const uint64_t extremes[] = {INT64_MAX - 1, INT64_MAX, UINT64_MAX, uint64_t{1} << 63};
      if (extreme) return NumericalValue::U64(extremes[pick(rng) % 4]);
      return NumericalValue::U64(std::uniform_int_distribution<uint64_t>(0, 5000)(rng));
    }
    default: {
      const double extremes[] = {-0.0, 1e300, -1e-300, 0.5};
      if (extreme) return NumericalValue::F64(extremes[pick(rng) % 4]);
      return NumericalValue::F64(std::uniform_real_distribution<double>(-100, 100)(rng));
    }
  }
}

void record_random(ColumnarWriter& w, RowId row, const std::string& name, Kind kind,
                   std::mt19937_64& rng) {
  std::uniform_int_distribution<int> pick(0, 5);
  // Six words for a draw of 0 to 5. So few distinct strings make different segments share keys,
  // which the dictionary merge needs in order to have something to unite; the empty string tests a
  // key of no bytes.
  static const char* const WORDS[] = {"apple", "pear", "banana", "kiwi", "fig", ""};
  switch (kind) {
    case Kind::Bool: w.record_bool(row, name, pick(rng) % 2 == 0); return;
    case Kind::DateTime:
      w.record_datetime(row, name,
                        kestrix_common::DateTime::from_timestamp_nanos(
                            std::uniform_int_distribution<int64_t>(-1'000'000, 1'000'000)(rng)));
      return;
    case Kind::Ip:
      w.record_ip_addr(row, name,
                       ip_of(static_cast<uint8_t>(pick(rng)), pick(rng) == 0 ? 0xFE : 0));
      return;
    case Kind::Str: w.record_str(row, name, WORDS[pick(rng)]); return;
    case Kind::Blob: {
      const std::vector<uint8_t> values[] = {{},     {0x00}, {0xFF, 0x01},
                                             {0x10}, {0x7F}, {0x00, 0x00}};
      w.record_bytes(row, name, values[pick(rng)]);
      return;
    }
    default: ASSERT_THAT(w.record_numerical(row, name, random_number(kind, rng)), IsOk());
  }
}

// Plans are drawn independently, so two may share a name. If their kinds fall in one category they
// feed the same column and a row can get values from both; otherwise the name ends up with two
// columns.
Bytes random_segment(uint32_t num_rows, std::mt19937_64& rng) {
  ColumnarWriter w;
  struct ColumnPlan {
    std::string name;
    Kind kind;
    double density;
    bool multi;
  };
  std::vector<ColumnPlan> plans;
  const int num_columns = std::uniform_int_distribution<int>(1, 6)(rng);
  // 1.0 is listed twice, so a third of the plans put a value in each row; 0.0 gives a plan that
  // records nothing.
  const double densities[] = {0.0, 0.05, 0.3, 0.9, 1.0, 1.0};
  for (int i = 0; i < num_columns; ++i) {
    plans.push_back({NAMES[std::uniform_int_distribution<size_t>(0, 4)(rng)],
                     KINDS[std::uniform_int_distribution<size_t>(0, 8)(rng)],
                     densities[std::uniform_int_distribution<size_t>(0, 5)(rng)],
                     std::bernoulli_distribution(0.3)(rng)});
  }
  // Rows form the outer loop so that each column receives its values in ascending row order, even
  // when two plans share it.
  for (RowId row = 0; row < num_rows; ++row) {
    for (const ColumnPlan& s : plans) {
      if (!std::bernoulli_distribution(s.density)(rng)) continue;
      const int k = s.multi ? std::uniform_int_distribution<int>(1, 3)(rng) : 1;
      for (int v = 0; v < k; ++v) record_random(w, row, s.name, s.kind, rng);
    }
  }
  return testutil::write_columnar(std::move(w), num_rows);
}

// Relies on the numerical types having the codes 0 to 2.
bool numerical(ColumnType t) { return static_cast<uint8_t>(t) <= 2; }
// The numerical types collapse to 0 and the others keep their own code, which is at least 3, so no
// two categories collide.
uint8_t category(ColumnType t) { return numerical(t) ? 0 : static_cast<uint8_t>(t); }

// An internal number of one numerical type as one of another.
uint64_t convert(uint64_t v, ColumnType from, ColumnType to) {
  // Values arrive and leave in the order-preserving u64 form. To reach F64 the number is first
  // decoded by its own type, then encoded again as a double. Between I64 and U64 flipping the top
  // bit is enough: a signed 5 is held as 2^63+5 and becomes 5. That holds only for values both
  // types can represent; F64 input is not handled when another type is wanted.
  if (from == to) return v;
  if (to == ColumnType::F64) {
    const double d = from == ColumnType::I64 ? static_cast<double>(kestrix_common::u64_to_i64(v))
                                             : static_cast<double>(v);
    return kestrix_common::f64_to_u64(d);
  }
  return v ^ (uint64_t{1} << 63);  // I64 <-> U64 within the shared range
}

struct InputColumn {
  ColumnType type;
  CanonicalRows rows;
};

struct ExpectedColumn {
  std::string name;
  ColumnType type;
  CanonicalRows rows;  // per output row
};

// What the merge must write, worked out from the sources' own readers.
std::vector<ExpectedColumn> expected_columns(const Readers& readers,
                                             const std::vector<RequiredColumn>& required,
                                             const MergeRowOrder& order) {
  // A plain second model of the merge: group the columns by name and category, set aside those
  // without alive values, choose each type, then copy values row by row. It never calls the merge,
  // so the two can disagree.
  const size_t n = readers.size();
  struct Group {
    std::vector<std::optional<InputColumn>> inputs;
    std::optional<ColumnType> required;
  };
  // The map also fixes the output order: by name, compared byte by byte, and then by category.
  // check_merge compares columns by position and depends on it.
  std::map<std::pair<std::string, uint8_t>, Group> groups;
  // Each group gets one slot per reader, so an input that lacks the column leaves an empty slot
  // and input numbers can index it directly.
  const auto group = [&](const std::string& name, ColumnType type) -> Group& {
    Group& g = groups[{name, category(type)}];
    g.inputs.resize(n);
    return g;
  };
  // Entered before the inputs are looked at, so a required column has a group even if no input
  // holds it.
  for (const auto& [name, type] : required) group(name, type).required = type;
  for (size_t s = 0; s < n; ++s) {
    auto listed = readers[s]->list_columns_raw();
    EXPECT_THAT(listed, IsOk());
    if (listed.is_err()) continue;
    for (const auto& [name, handle] : listed.value()) {
      auto rows = testutil::read_rows(handle, readers[s]->num_rows());
      EXPECT_THAT(rows, IsOk());
      group(name, handle.column_type).inputs[s] = InputColumn{handle.column_type, rows.value()};
    }
  }
  const auto* shuffle = order.shuffled();
  std::vector<ExpectedColumn> out;
  for (auto& [key, g] : groups) {
    // Set aside: no value, or no alive value.
    for (size_t s = 0; s < n; ++s) {
      if (!g.inputs[s]) continue;
      bool any = false;
      for (uint32_t r = 0; r < g.inputs[s]->rows.size(); ++r) {
        const bool alive = shuffle == nullptr || !shuffle->alive_bitsets[s] ||
                           shuffle->alive_bitsets[s]->contains(r);
        any = any || (alive && !g.inputs[s]->rows[r].empty());
      }
      // Must happen before the type is chosen: a column whose values are all deleted has no say in
      // the type. One with a single alive value keeps all its values below, deleted ones included,
      // because the merge goes by the bounds of the whole column.
      if (!any) g.inputs[s].reset();
    }
    std::optional<ColumnType> type = g.required;
    if (!type) {
      // The flags tell which integer type could hold the values seen so far. They matter only when
      // the input types differ; inputs of one type keep it, whatever their values.
      bool fits_i64 = true, fits_u64 = true, same = true;
      for (const auto& in : g.inputs) {
        if (!in) continue;
        if (type && *type != in->type) same = false;
        type = in->type;
        for (const auto& row : in->rows) {
          for (const Canonical& c : row) {
            if (!numerical(in->type)) continue;
            const uint64_t v = std::get<uint64_t>(c);
            if (in->type == ColumnType::I64 && kestrix_common::u64_to_i64(v) < 0) fits_u64 = false;
            if (in->type == ColumnType::U64 && v >= uint64_t{INT64_MAX}) fits_i64 = false;
            if (in->type == ColumnType::F64) fits_i64 = fits_u64 = false;
          }
        }
      }
      // Neither required nor left with an input, so the merge writes no such column.
      if (!type) continue;
      if (!same) type = fits_i64 ? ColumnType::I64 : fits_u64 ? ColumnType::U64 : ColumnType::F64;
    }
    ExpectedColumn col{key.first, *type, CanonicalRows(order.num_rows())};
    // Values are appended in their source order, so a row with several keeps their sequence. An
    // input without the column adds nothing, and its output rows stay empty.
    const auto take = [&](uint32_t out_row, size_t s, uint32_t r) {
      if (!g.inputs[s]) return;
      for (const Canonical& c : g.inputs[s]->rows[r]) {
        col.rows[out_row].push_back(
            numerical(*type) ? Canonical(convert(std::get<uint64_t>(c), g.inputs[s]->type, *type))
                             : c);
      }
    };
    if (const auto* st = order.stacked()) {
      uint32_t out_row = 0;
      for (size_t s = 0; s < n; ++s) {
        // The output row advances for inputs that lack the column too; otherwise the values of
        // later inputs would land too early.
        for (uint32_t r = 0; r < readers[s]->num_rows(); ++r) take(out_row++, s, r);
      }
      EXPECT_EQ(out_row, st->cumulated_num_rows.empty() ? 0 : st->cumulated_num_rows.back());
    } else {
      for (uint32_t o = 0; o < shuffle->new_row_addresses.size(); ++o) {
        take(o, shuffle->new_row_addresses[o].segment_ord, shuffle->new_row_addresses[o].row_id);
      }
    }
    out.push_back(std::move(col));
  }
  return out;
}

// The file the columnar writer writes from the expected rows, each numerical
// column forced to its merged type.
Bytes writer_file(const std::vector<ExpectedColumn>& columns, uint32_t num_rows) {
  ColumnarWriter w;
  for (const ExpectedColumn& c : columns) {
    // Recording values cannot create a column that has none, and a required column may well be
    // empty, so each one is declared first.
    w.declare_column_type(c.name, c.type, false);
    // Forced because the merged type can depend on deleted values, which the writer never sees
    // here. The cast relies on the numerical types having the same codes in both enums.
    if (numerical(c.type)) w.force_numerical_type(c.name, static_cast<NumericalType>(c.type));
  }
  for (RowId row = 0; row < num_rows; ++row) {
    for (const ExpectedColumn& c : columns) {
      for (const Canonical& v : c.rows[row]) {
        // Expected rows hold internal forms, while the writer takes user values, so each case
        // undoes the mapping of its type before recording.
        switch (c.type) {
          case ColumnType::I64:
            EXPECT_THAT(w.record_numerical(
                            row, c.name,
                            NumericalValue::I64(kestrix_common::u64_to_i64(std::get<uint64_t>(v)))),
                        IsOk());
            break;
          case ColumnType::U64:
            EXPECT_THAT(w.record_numerical(row, c.name, NumericalValue::U64(std::get<uint64_t>(v))),
                        IsOk());
            break;
          case ColumnType::F64:
            EXPECT_THAT(w.record_numerical(
                            row, c.name,
                            NumericalValue::F64(kestrix_common::u64_to_f64(std::get<uint64_t>(v)))),
                        IsOk());
            break;
          case ColumnType::Bool: w.record_bool(row, c.name, std::get<uint64_t>(v) != 0); break;
          case ColumnType::DateTime:
            w.record_datetime(row, c.name,
                              kestrix_common::DateTime::from_timestamp_nanos(
                                  kestrix_common::u64_to_i64(std::get<uint64_t>(v))));
            break;
          case ColumnType::IpAddr:
            w.record_ip_addr(
                row, c.name,
                column_values::StrictlyMonotonicMappingToInternal<column_values::IpAddr>::to_input(
                    std::get<u128>(v)));
            break;
          case ColumnType::Str: w.record_str(row, c.name, std::get<std::string>(v)); break;
          case ColumnType::Bytes:
            w.record_bytes(row, c.name, kestrix_common::as_bytes(std::get<std::string>(v)));
            break;
        }
      }
    }
  }
  return testutil::write_columnar(std::move(w), num_rows);
}

// Compares twice. Reading the rows back shows whether the content is right; comparing bytes with
// the writer's file also catches a different index kind, codec or layout that reads the same.
void check_merge(const Readers& readers, const std::vector<RequiredColumn>& required,
                 const MergeRowOrder& order) {
  const std::vector<ExpectedColumn> expected = expected_columns(readers, required, order);
  const Bytes file = merged_ok(readers, required, order);
  const auto merged = open(file);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->num_rows(), order.num_rows());
  const auto listed = merged->list_columns_raw();
  ASSERT_THAT(listed, IsOk());
  const auto& columns = listed.value();
  ASSERT_EQ(columns.size(), expected.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(columns[i].first, expected[i].name);
    EXPECT_EQ(columns[i].second.column_type, expected[i].type);
    auto rows = testutil::read_rows(columns[i].second, merged->num_rows());
    ASSERT_THAT(rows, IsOk());
    // Compared as one boolean, so a mismatch reports the column's name from the trace and not its
    // rows.
    EXPECT_TRUE(rows.value() == expected[i].rows);
  }
  const Bytes reference = writer_file(expected, order.num_rows());
  if (file != reference) {
    // Name the first column whose bytes differ.
    const auto a = testutil::decode_columnar(file);
    const auto b = testutil::decode_columnar(reference);
    // The column counts may differ, so only the positions both files have are compared.
    for (size_t i = 0; i < std::min(a.columns.size(), b.columns.size()); ++i) {
      const Bytes ca(file.begin() + static_cast<ptrdiff_t>(a.columns[i].start),
                     file.begin() + static_cast<ptrdiff_t>(a.columns[i].end));
      const Bytes cb(reference.begin() + static_cast<ptrdiff_t>(b.columns[i].start),
                     reference.begin() + static_cast<ptrdiff_t>(b.columns[i].end));
      EXPECT_EQ(ca, cb) << "column " << a.columns[i].name << " type "
                        << static_cast<int>(a.columns[i].type) << " cardinality "
                        << static_cast<int>(a.columns[i].cardinality) << " / "
                        << static_cast<int>(b.columns[i].cardinality);
      if (ca != cb) break;
    }
    // Reported even when each compared column is equal, since the difference may lie outside the
    // column bodies.
    ADD_FAILURE() << "merged file differs from the columnar writer's";
  }
}

// Each round merges the same segments in three row orders: stacked, shuffled with deletions, and
// with the surviving rows permuted. Segment sizes include 0 and 1 row to reach the empty and
// single-row cases.
TEST(MergeColumnarTest, RandomSegmentsMatchSourcesAndTheWriter) {
  std::mt19937_64 rng = kx::testkit::seeded_rng(0xC01A4E4Du);
  // "none" is not among the random names, so no input ever holds it and it must come out empty.
  // "b" is required as F64, the type that each numerical kind can be converted to; a required
  // integer type could be refused for some random values.
  const std::vector<RequiredColumn> required = {
      {"req", ColumnType::Str}, {"b", ColumnType::F64}, {"none", ColumnType::IpAddr}};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int num_segments = std::uniform_int_distribution<int>(1, 4)(rng);
    std::vector<Bytes> files;
    Readers readers;
    const uint32_t sizes[] = {0, 1, 5, 40, 300};
    for (int s = 0; s < num_segments; ++s) {
      files.push_back(random_segment(sizes[std::uniform_int_distribution<int>(0, 4)(rng)], rng));
      readers.push_back(open(files.back()));
    }
    const std::vector<RequiredColumn> req =
        round % 3 == 0 ? std::vector<RequiredColumn>{} : required;
    {
      SCOPED_TRACE("stacked");
      check_merge(readers, req, stacked(readers));
    }
    Alive alive;
    for (const auto& r : readers) {
      if (std::bernoulli_distribution(0.3)(rng)) {
        // An empty entry: this input has no deletions. The loop must add exactly one entry per
        // reader on either path to keep the positions aligned.
        alive.emplace_back();
        continue;
      }
      // Drawn per segment, so some lose almost all their rows and others almost none, which varies
      // how many columns and dictionary keys are dropped.
      const double keep = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
      std::vector<bool> rows(r->num_rows());
      for (uint32_t d = 0; d < rows.size(); ++d) rows[d] = std::bernoulli_distribution(keep)(rng);
      alive.push_back(testutil::alive_set(r->num_rows(), rows));
    }
    MergeRowOrder order = shuffled(readers, alive);
    {
      SCOPED_TRACE("shuffled");
      check_merge(readers, req, order);
    }
    // Any order of the alive rows is a valid row order.
    MergeRowOrder::Shuffled permuted = *order.shuffled();
    // Only the addresses are shuffled. The alive sets stay as they are, because the same rows
    // survive, and so the same columns and dictionary keys must survive too.
    std::shuffle(permuted.new_row_addresses.begin(), permuted.new_row_addresses.end(), rng);
    {
      SCOPED_TRACE("permuted");
      check_merge(readers, req, MergeRowOrder(std::move(permuted)));
    }
  }
}

}  // namespace
}  // namespace kestrix_columnar::columnar::merge
