/*
 * Checks that columns open with the right values and that columns whose parts disagree are
 * refused. Most tests record values with ColumnarWriter, serialize them to memory, open the bytes
 * with ColumnarReader and fetch a handle by column name. The handle then goes through
 * open_dynamic_column for typed values or open_u64_lenient for stored numbers, and per_doc lays
 * the result out by document. Where a test needs bytes that do not fit together, it assembles the
 * column by hand or changes a byte in a finished file.
 */
#include "kestrix_columnar/columnar/reader/column.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_columnar/columnar/columnar_testing.h"
#include "kestrix_columnar/columnar/writer/columnar_writer.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_columnar::columnar {
namespace {

using Bytes = std::vector<uint8_t>;

// Serializing consumes the writer, so it is taken by value and callers move theirs in. num_docs is
// the document count of the file and may go beyond the last document that has a value.
Bytes serialize(writer::ColumnarWriter w, uint32_t num_docs) {
  Bytes out;
  kestrix_common::VecWriter sink(out);
  EXPECT_TRUE(std::move(w).serialize(num_docs, sink).is_ok());
  return out;
}

std::shared_ptr<const ColumnarReader> open_reader(const Bytes& bytes) {
  // The reader gets its own copy of the bytes, so a test can change its buffer later and open it
  // again.
  auto r =
      ColumnarReader::open(kestrix_common::FileSlice(kestrix_common::SharedBytes(Bytes(bytes))));
  EXPECT_TRUE(r.is_ok());
  // EXPECT_TRUE does not stop the test, so a failed open returns null for the caller to test with
  // ASSERT_NE.
  return r.is_ok() ? r.value() : nullptr;
}

// Expects the name to stand for a single column. The EXPECT checks let execution go on, and at(0)
// then throws on an empty list instead of reading past its end.
DynamicColumnHandle only_handle(const ColumnarReader& reader, std::string_view name) {
  auto handles = reader.read_columns(name);
  EXPECT_TRUE(handles.is_ok());
  EXPECT_EQ(handles.value().size(), 1u);
  return handles.value().at(0);
}

template <class T>
std::vector<std::vector<T>> per_doc(const Column<T>& column, uint32_t num_docs) {
  // A document without values keeps its empty inner vector, so gaps show up in the comparisons as
  // {}.
  std::vector<std::vector<T>> out(num_docs);
  for (uint32_t doc = 0; doc < num_docs; ++doc) column.values_for_doc(doc, out[doc]);
  return out;
}

TEST(ColumnTest, TypedColumnsReadTheirValues) {
  writer::ColumnarWriter w;
  w.record_bool(0, "b", false);
  w.record_bool(1, "b", true);
  ASSERT_TRUE(w.record_numerical(0, "i", NumericalValue::I64(0)).is_ok());
  ASSERT_TRUE(w.record_numerical(1, "i", NumericalValue::I64(-1)).is_ok());
  ASSERT_TRUE(w.record_numerical(0, "f", NumericalValue::F64(0.0)).is_ok());
  ASSERT_TRUE(w.record_numerical(1, "f", NumericalValue::F64(-0.0)).is_ok());
  // "q" is recorded first but sorts after "a", so it gets ordinal 1 and "a" gets 0. Document 0
  // must then read {1, 0}: values keep the order they were recorded in, not the order of the
  // terms.
  w.record_str(0, "s", "q");
  w.record_str(0, "s", "a");
  // Only document 1 gets a date, so document 0 must read back as empty rather than as some default
  // value.
  w.record_datetime(1, "d", kestrix_common::DateTime::from_timestamp_nanos(-9));
  column_values::IpAddr ip{};
  ip[0] = 0x20;
  w.record_ip_addr(1, "p", ip);
  const auto reader = open_reader(serialize(std::move(w), 2));
  ASSERT_NE(reader, nullptr);

  auto b = open_dynamic_column(only_handle(*reader, "b"));
  ASSERT_TRUE(b.is_ok());
  EXPECT_EQ(per_doc(std::get<Column<bool>>(b.value()), 2),
            (std::vector<std::vector<bool>>{{false}, {true}}));
  auto i = open_dynamic_column(only_handle(*reader, "i"));
  ASSERT_TRUE(i.is_ok());
  EXPECT_EQ(per_doc(std::get<Column<int64_t>>(i.value()), 2),
            (std::vector<std::vector<int64_t>>{{0}, {-1}}));
  auto f = open_dynamic_column(only_handle(*reader, "f"));
  ASSERT_TRUE(f.is_ok());
  const auto fs = per_doc(std::get<Column<double>>(f.value()), 2);
  // 0.0 and -0.0 compare equal, so only the sign bit shows whether the negative zero survived.
  EXPECT_FALSE(std::signbit(fs[0][0]));
  EXPECT_TRUE(std::signbit(fs[1][0]));
  auto d = open_dynamic_column(only_handle(*reader, "d"));
  ASSERT_TRUE(d.is_ok());
  const auto ds = per_doc(std::get<Column<kestrix_common::DateTime>>(d.value()), 2);
  EXPECT_TRUE(ds[0].empty());
  EXPECT_EQ(ds[1].at(0).into_timestamp_nanos(), -9);
  auto p = open_dynamic_column(only_handle(*reader, "p"));
  ASSERT_TRUE(p.is_ok());
  EXPECT_EQ(per_doc(std::get<Column<column_values::IpAddr>>(p.value()), 2)[1].at(0), ip);
  auto s = open_dynamic_column(only_handle(*reader, "s"));
  ASSERT_TRUE(s.is_ok());
  const BytesColumn& str = std::get<StrColumn>(s.value()).bytes;
  EXPECT_EQ(str.num_terms(), 2u);
  EXPECT_EQ(per_doc(str.term_ord_column, 2), (std::vector<std::vector<uint64_t>>{{1, 0}, {}}));
  std::vector<uint8_t> term;
  ASSERT_TRUE(str.ord_to_bytes(1, term).is_ok());
  EXPECT_EQ(std::string(term.begin(), term.end()), "q");

  // Lenient: stored numbers and ordinals.
  auto li = open_u64_lenient(only_handle(*reader, "i"));
  ASSERT_TRUE(li.is_ok());
  // An i64 is stored shifted up by 2^63, which keeps signed order in unsigned numbers: 0 becomes
  // 0x8000000000000000 and -1 the number just below it.
  EXPECT_EQ(per_doc(li.value(), 2),
            (std::vector<std::vector<uint64_t>>{{0x8000000000000000}, {0x7FFFFFFFFFFFFFFF}}));
  auto ls = open_u64_lenient(only_handle(*reader, "s"));
  ASSERT_TRUE(ls.is_ok());
  EXPECT_EQ(per_doc(ls.value(), 2), (std::vector<std::vector<uint64_t>>{{1, 0}, {}}));
  auto lp = open_u64_lenient(only_handle(*reader, "p"));
  ASSERT_TRUE(lp.is_ok());
  // An address does not fit in a u64, so the lenient column holds a mapped number. Only the
  // presence of one value is checked, not the number.
  EXPECT_EQ(per_doc(lp.value(), 2)[1].size(), 1u);
}

TEST(ColumnTest, ValueRangeSearchGivesDistinctDocuments) {
  writer::ColumnarWriter w;
  for (uint32_t doc = 0; doc < 40; ++doc) {
    if (doc % 3 == 0) continue;
    // Documents divisible by 3 have no value, those with remainder 1 have one, and those with
    // remainder 2 have two: 10 holds {10}, 11 holds {11, 12}, 12 holds nothing.
    for (uint64_t k = 0; k < doc % 3; ++k) {
      ASSERT_TRUE(w.record_numerical(doc, "n", NumericalValue::U64(doc + k)).is_ok());
    }
  }
  const auto reader = open_reader(serialize(std::move(w), 40));
  ASSERT_NE(reader, nullptr);
  auto column = open_u64_lenient(only_handle(*reader, "n"));
  ASSERT_TRUE(column.is_ok());
  // Stored as I64 (every value fits it).
  const uint64_t base = 0x8000000000000000;
  std::vector<RowId> docs;
  // Both value bounds are inclusive: document 10 matches at the lower one, and 20 matches by its
  // value 20 although its 21 lies outside. Document 11 has two matching values but must be listed
  // once.
  column.value().get_docids_for_value_range({base + 10, base + 20}, {0, 40}, docs);
  EXPECT_THAT(docs, testing::ElementsAre(10, 11, 13, 14, 16, 17, 19, 20));
  // The document range excludes its end, so 17 is left out, and 15 has no values. docs still holds
  // the previous result, so this also shows that a search replaces the contents of the vector.
  column.value().get_docids_for_value_range({base + 10, base + 20}, {14, 17}, docs);
  EXPECT_THAT(docs, testing::ElementsAre(14, 16));
  // Document 3 has no values, so even a wide value range finds nothing in it.
  column.value().get_docids_for_value_range({base, base + 100}, {3, 4}, docs);
  EXPECT_TRUE(docs.empty());
}

TEST(ColumnTest, ValueRangeSearchAcrossRowChunks) {
  // Document 1 owns more value rows than one search chunk holds.
  constexpr uint32_t many = Column<uint64_t>::SEARCH_CHUNK_ROWS + 10;
  writer::ColumnarWriter w;
  // Forcing U64 makes the stored numbers equal the recorded ones, so the searches below need no
  // 2^63 base as in the test above.
  w.force_numerical_type("n", NumericalType::U64);
  ASSERT_TRUE(w.record_numerical(0, "n", NumericalValue::U64(7)).is_ok());
  // These rows start at row 1 and outnumber a chunk, so matches for document 1 turn up in more
  // than one chunk and must still give one entry.
  for (uint32_t i = 0; i < many; ++i) {
    ASSERT_TRUE(w.record_numerical(1, "n", NumericalValue::U64(7)).is_ok());
  }
  // Document 2 holds both 7 and 3, so it has to be found by a search for either.
  ASSERT_TRUE(w.record_numerical(2, "n", NumericalValue::U64(7)).is_ok());
  ASSERT_TRUE(w.record_numerical(2, "n", NumericalValue::U64(3)).is_ok());
  ASSERT_TRUE(w.record_numerical(3, "n", NumericalValue::U64(3)).is_ok());
  const auto reader = open_reader(serialize(std::move(w), 4));
  ASSERT_NE(reader, nullptr);
  auto column = open_u64_lenient(only_handle(*reader, "n"));
  ASSERT_TRUE(column.is_ok());
  // low and high are inclusive, while docs excludes its end.
  struct Case {
    uint64_t low, high;
    RowRange docs;
    std::vector<RowId> expected;
  };
  const Case cases[] = {
      {7, 7, {0, 4}, {0, 1, 2}},   {3, 3, {0, 4}, {2, 3}}, {7, 7, {1, 2}, {1}},
      {0, 100, {1, 4}, {1, 2, 3}}, {8, 100, {0, 4}, {}},
  };
  std::vector<RowId> docs;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.expected));
    // docs is shared by the cases, so the last one, which expects nothing, passes only if the
    // search clears earlier results.
    column.value().get_docids_for_value_range({c.low, c.high}, c.docs, docs);
    EXPECT_EQ(docs, c.expected);
  }
}

TEST(ColumnTest, IpCodecByteOtherThanOneIsRefused) {
  writer::ColumnarWriter w;
  w.record_ip_addr(0, "p", column_values::IpAddr{});
  Bytes file = serialize(std::move(w), 1);
  // Opened undamaged first, to learn the length of the column from its handle.
  const auto reader = open_reader(file);
  ASSERT_NE(reader, nullptr);
  const DynamicColumnHandle h = only_handle(*reader, "p");
  // The only column starts the file: [index][VInt count][codec byte]...[L].
  const uint64_t len = h.file_slice.len();
  // The column starts at offset 0, so its last 4 bytes, which hold the index length, end at file
  // offset len.
  const auto index_len = kestrix_common::load_le<uint32_t>(file.data() + len - 4);
  // The values start at index_len. The count of a single value takes one VInt byte, which puts the
  // codec byte one further on.
  file[index_len + 1] = 0;
  const auto damaged = open_reader(file);
  // The codec byte is examined when the column is opened, so the error is expected here and the
  // handle can still be fetched from the damaged file.
  auto column = open_dynamic_column(only_handle(*damaged, "p"));
  ASSERT_FALSE(column.is_ok());
  EXPECT_EQ(column.error().kind(), kx::IoErrorKind::InvalidData);
  EXPECT_EQ(column.error().message(), "Unknown code `0.`");
}

TEST(ColumnTest, IpValuesCutShortAreRefused) {
  // [empty optional index of one document][values][L]: the values end inside
  // the VInt count, or right after it where the codec byte belongs.
  struct Case {
    Bytes values;
    kx::IoErrorKind kind;
    const char* message;
  };
  // The high bit marks the last byte of a VInt. 0x01 lacks it, so the count is unfinished, just as
  // with no bytes at all. 0x81 is a complete count, so reading goes on and fails at the codec byte
  // instead.
  const Case cases[] = {
      {{}, kx::IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {{0x01}, kx::IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {{0x81}, kx::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Bytes column;
    kestrix_common::VecWriter sink(column);
    // With no rows, the index says that the one document has no value. It opens without error, so
    // the failure has to come from the values.
    const std::vector<RowId> no_rows;
    const column_values::SpanIterable<RowId> rows(no_rows);
    auto index_len = column_index::serialize_column_index(
        column_index::SerializableOptionalIndex{&rows, 1}, sink);
    ASSERT_TRUE(index_len.is_ok());
    column.insert(column.end(), c.values.begin(), c.values.end());
    // The index length closes the column as 4 little-endian bytes, the form in which
    // split_by_trailing_len reads it.
    kestrix_common::append_le(index_len.value(), 4, column);
    // The handle is filled in by hand, with format version 2 and a document count of 1 that
    // matches the index.
    const DynamicColumnHandle handle{
        kestrix_common::FileSlice(kestrix_common::SharedBytes(Bytes(column))), ColumnType::IpAddr,
        2, 1};
    auto typed = open_dynamic_column(handle);
    ASSERT_FALSE(typed.is_ok());
    EXPECT_EQ(typed.error().kind(), c.kind);
    EXPECT_EQ(typed.error().message(), c.message);
    // The two openers use different loaders for address values, so each has to report the same
    // error by itself.
    auto lenient = open_u64_lenient(handle);
    ASSERT_FALSE(lenient.is_ok());
    EXPECT_EQ(lenient.error().kind(), c.kind);
    EXPECT_EQ(lenient.error().message(), c.message);
  }
}

// [Optional index of `rows` over num_rows][u64 values block][L], by hand.
Bytes optional_column(const std::vector<RowId>& rows, uint32_t num_rows,
                      const std::vector<uint64_t>& values) {
  // rows and values are written without being compared, which lets a test build an index and a
  // values block that contradict each other.
  Bytes column;
  kestrix_common::VecWriter sink(column);
  const column_values::SpanIterable<RowId> rows_it(rows);
  auto index_len = column_index::serialize_column_index(
      column_index::SerializableOptionalIndex{&rows_it, num_rows}, sink);
  EXPECT_TRUE(index_len.is_ok());
  const column_values::SpanIterable<uint64_t> values_it(values);
  EXPECT_TRUE(
      column_values::serialize_u64_based_column_values(values_it, column_values::VALUE_CODECS, sink)
          .is_ok());
  kestrix_common::append_le(index_len.value(), 4, column);
  return column;
}

TEST(ColumnTest, IndexAndValuesMustAgree) {
  struct Case {
    const char* what;
    std::vector<RowId> rows;
    uint32_t num_rows;
    std::vector<uint64_t> values;
  };
  // The first two cases fail on the counts, 2 rows against 1 value and 1 against 2. In the third
  // the counts agree, but the last row, 5, is not below the row count of 3.
  const Case cases[] = {
      {"two rows with a value, one value", {0, 1}, 2, {7}},
      {"one row with a value, two values", {1}, 2, {7, 8}},
      {"a row with a value past the row count", {0, 5}, 3, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No document count is given, so the refusal has to come from comparing the index with its
    // values.
    auto opened = open_column_u64(
        kestrix_common::SharedBytes(optional_column(c.rows, c.num_rows, c.values)), 2);
    ASSERT_FALSE(opened.is_ok());
    EXPECT_EQ(opened.error().kind(), kx::IoErrorKind::InvalidData);
  }
  // The counterpart that must open: two rows, two values, and row 2 as the highest one allowed
  // among 3 rows.
  EXPECT_TRUE(
      open_column_u64(kestrix_common::SharedBytes(optional_column({0, 2}, 3, {1, 2})), 2).is_ok());
  // Short or inconsistent trailing lengths.
  for (const Bytes& bad : {Bytes{1, 2, 3}, Bytes{0, 0, 0, 0xFF, 0, 0, 0}}) {
    // Three bytes cannot hold a length. In the other input the length reads 255 while only 3 bytes
    // stand before it.
    auto r = open_column_u64(kestrix_common::SharedBytes(Bytes(bad)), 2);
    ASSERT_FALSE(r.is_ok());
    EXPECT_EQ(r.error().kind(), kx::IoErrorKind::InvalidData);
  }
  // The trailing length is 1, so the index takes the single byte 0x00 and no bytes remain for the
  // values. The split succeeds, and loading the values fails for want of a codec byte.
  auto codec = open_column_u64(kestrix_common::SharedBytes(Bytes{0x00, 1, 0, 0, 0}), 2);
  ASSERT_FALSE(codec.is_ok());
  EXPECT_EQ(codec.error().message(), "Failed to read codec type");
}

TEST(ColumnTest, ColumnsMustCoverTheFilesDocuments) {
  // A Full, an Optional and a Multivalued column of a 3-document file: each
  // opens with the file's count and is refused with another one.
  writer::ColumnarWriter w;
  // One value per document makes "full" Full and two make "multi" Multivalued. "optional" gets a
  // value in document 1 only.
  for (RowId doc = 0; doc < 3; ++doc) {
    ASSERT_TRUE(w.record_numerical(doc, "full", NumericalValue::U64(doc)).is_ok());
    w.record_bool(doc, "multi", true);
    w.record_bool(doc, "multi", false);
  }
  w.record_str(1, "optional", "x");
  const auto reader = open_reader(serialize(std::move(w), 3));
  ASSERT_NE(reader, nullptr);
  for (const char* name : {"full", "optional", "multi"}) {
    SCOPED_TRACE(name);
    // A copy of the handle, so its num_docs can be changed without touching the reader.
    DynamicColumnHandle handle = only_handle(*reader, name);
    EXPECT_TRUE(open_dynamic_column(handle).is_ok());
    EXPECT_TRUE(open_u64_lenient(handle).is_ok());
    // One below and one above the real count of 3, so a column covering too many documents is
    // refused as well as one covering too few.
    for (uint32_t other : {2u, 4u}) {
      handle.num_docs = other;
      auto typed = open_dynamic_column(handle);
      ASSERT_FALSE(typed.is_ok());
      EXPECT_EQ(typed.error().kind(), kx::IoErrorKind::InvalidData);
      EXPECT_EQ(typed.error().message(),
                "column index does not match the rows of its columnar file");
      EXPECT_FALSE(open_u64_lenient(handle).is_ok());
    }
    // A handle made outside a file has no count to match.
    handle.num_docs = std::nullopt;
    EXPECT_TRUE(open_dynamic_column(handle).is_ok());
  }
}

TEST(ColumnTest, Version1MultivaluedIndexOpensWithTheFileVersion) {
  // [02][start offsets per document: 0, 2, 2, 3][values 5, 6, 7][L]
  Bytes column{0x02};
  kestrix_common::VecWriter sink(column);
  // Document d owns the rows from offsets[d] up to but excluding offsets[d + 1]: document 0 has
  // rows 0 and 1, document 1 none, document 2 row 2. Four offsets therefore describe three
  // documents.
  const std::vector<uint64_t> offsets{0, 2, 2, 3};
  const column_values::SpanIterable<uint64_t> offsets_it(offsets);
  ASSERT_TRUE(column_values::serialize_u64_based_column_values(offsets_it,
                                                               column_values::OFFSET_CODECS, sink)
                  .is_ok());
  // Taken after the offsets and before the values are written, so it covers the leading 0x02 and
  // the offsets block only.
  const auto index_len = static_cast<uint32_t>(column.size());
  const std::vector<uint64_t> values{5, 6, 7};
  const column_values::SpanIterable<uint64_t> values_it(values);
  ASSERT_TRUE(
      column_values::serialize_u64_based_column_values(values_it, column_values::VALUE_CODECS, sink)
          .is_ok());
  kestrix_common::append_le(index_len, 4, column);
  auto opened = open_column_u64(kestrix_common::SharedBytes(Bytes(column)), 1);
  ASSERT_TRUE(opened.is_ok());
  EXPECT_EQ(opened.value().num_docs(), 3u);
  EXPECT_EQ(per_doc(opened.value(), 3), (std::vector<std::vector<uint64_t>>{{5, 6}, {}, {7}}));
  // With the file's document count, the offsets must cover exactly its documents.
  EXPECT_TRUE(open_column_u64(kestrix_common::SharedBytes(Bytes(column)), 1, 3).is_ok());
  // The text differs from the one in check_agreement because opening the index already refuses a
  // count of 4, before the values are loaded.
  EXPECT_THAT(open_column_u64(kestrix_common::SharedBytes(Bytes(column)), 1, 4),
              kx::testkit::IsErrWithText(
                  "multivalued column index start offsets do not match its documents"));
}

// Random files: every column read leniently through the reader equals the
// stored values the plain decoder finds.
TEST(ColumnTest, RandomFilesReadBackThroughTheReader) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  for (int round = 0; round < 10; ++round) {
    const uint32_t num_docs = std::uniform_int_distribution<uint32_t>(1, 200)(rng);
    // Drawn anew each round, so the files range from nearly empty columns to densely filled ones.
    const double density = std::uniform_real_distribution<double>(0.05, 1)(rng);
    writer::ColumnarWriter w;
    for (RowId doc = 0; doc < num_docs; ++doc) {
      for (int k = 0; k < 3; ++k) {
        // A skipped turn records nothing in any column. "s" and "p" are shared by the three turns
        // and can get up to three values per document, while the numbered columns get at most one.
        if (!std::bernoulli_distribution(density)(rng)) continue;
        const int64_t v = std::uniform_int_distribution<int64_t>(-50, 50)(rng);
        ASSERT_TRUE(
            w.record_numerical(doc, "n" + std::to_string(k), NumericalValue::I64(v)).is_ok());
        w.record_str(doc, "s", std::to_string(v));
        w.record_bool(doc, "b" + std::to_string(k), v > 0);
        column_values::IpAddr ip{};
        // Negative numbers wrap to the upper byte values, -1 to 255, so different v give different
        // addresses.
        ip[15] = static_cast<uint8_t>(v);
        w.record_ip_addr(doc, "p", ip);
      }
    }
    const Bytes file = serialize(std::move(w), num_docs);
    const testutil::DecodedFile expected = testutil::decode_columnar(file);
    const auto reader = open_reader(file);
    ASSERT_NE(reader, nullptr);
    auto all = reader->list_columns();
    ASSERT_TRUE(all.is_ok());
    // The loop below walks both lists by the same index, so a difference in size has to stop the
    // test here.
    ASSERT_EQ(all.value().size(), expected.columns.size());
    for (size_t i = 0; i < expected.columns.size(); ++i) {
      const testutil::DecodedColumn& want = expected.columns[i];
      SCOPED_TRACE(want.name);
      EXPECT_EQ(all.value()[i].first, want.name);
      EXPECT_EQ(all.value()[i].second.column_type, want.type);
      auto column = open_u64_lenient(all.value()[i].second);
      ASSERT_TRUE(column.is_ok());
      ASSERT_TRUE(open_dynamic_column(all.value()[i].second).is_ok());
      // For addresses the lenient column yields mapped numbers, so only opening them is checked.
      // The other types must match the decoder's stored values document by document.
      if (want.type != ColumnType::IpAddr) {
        EXPECT_EQ(per_doc(column.value(), num_docs), want.rows);
      }
    }
  }
}

}  // namespace
}  // namespace kestrix_columnar::columnar
