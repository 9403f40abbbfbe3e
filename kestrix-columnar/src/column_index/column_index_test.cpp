/*
 * Checks column indexes by writing them to bytes, opening the bytes and comparing each query's
 * answer with values worked out by hand or from per-document counts. Multivalued columns come from
 * Multi, which derives the start offsets of both format versions from one list of counts, so the
 * same expectations serve version 1 and version 2. The first tests fix small examples of each
 * kind, and the random test then compares larger columns with the counts. The last tests hand
 * altered or handmade bytes to open_column_index and expect either an exact error text or, where
 * the damage is not looked for at open, answers that stay within the values.
 */
#include "kestrix_columnar/column_index/column_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "kestrix_columnar/column_index/column_index_testing.h"
#include "kestrix_columnar/column_values/column_values_testing.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"

namespace kestrix_columnar::column_index {
namespace {

using column_values::SpanIterable;
using kestrix_common::SharedBytes;
using kx::testkit::IsErrWithText;
using kx::testkit::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Bytes;

// Both ends must match, so two empty ranges at different positions are unequal; the tests rely on
// this to tell {0, 0} from an empty range at a document's offset. Comparisons stay inside
// EXPECT_TRUE because gtest's own templates find operators by argument type, and that lookup does
// not reach an unnamed namespace.
bool operator==(RowRange a, RowRange b) { return a.begin == b.begin && a.end == b.end; }

// Starts from an empty buffer, so the length reported by the serializer can be held against the
// whole output, code byte included.
Bytes write_index(const SerializableColumnIndex& index) {
  Bytes out;
  kestrix_common::VecWriter writer(out);
  const kx::IoResult<uint32_t> written = serialize_column_index(index, writer);
  KX_ASSERT(written.is_ok() && written.value() == out.size());
  return out;
}

// A multivalued column over per-document value counts, in both layouts:
// version 2 as the writer writes it, version 1 as code 2 and the start
// offsets by document.
struct Multi {
  // Values per document, indexed by document id; the other vectors are derived from it. Counts of
  // {2, 0, 1} give docs_with_values {0, 2}, start_by_rank {0, 2, 3} and start_by_doc {0, 2, 2, 3}.
  std::vector<uint32_t> counts;
  std::vector<RowId> docs_with_values;
  std::vector<RowId> start_by_rank;  // one per document with values, plus one
  std::vector<RowId> start_by_doc;   // one per document, plus one

  // The body reads counts and not per_doc, which has been moved from by then.
  explicit Multi(std::vector<uint32_t> per_doc) : counts(std::move(per_doc)) {
    RowId row = 0;
    start_by_doc.push_back(0);
    start_by_rank.push_back(0);
    for (size_t d = 0; d < counts.size(); ++d) {
      row += counts[d];
      // Pushed for documents without values too, which repeats the previous offset, so document d
      // owns the rows from entry d up to entry d + 1, possibly none.
      start_by_doc.push_back(row);
      // A document without values has no rank, so it leaves no trace in the version 2 lists;
      // num_docs() is what still accounts for it.
      if (counts[d] > 0) {
        docs_with_values.push_back(static_cast<RowId>(d));
        start_by_rank.push_back(row);
      }
    }
  }
  uint32_t num_docs() const { return static_cast<uint32_t>(counts.size()); }

  // The index struct holds pointers to docs and starts, so both have to live until write_index has
  // returned.
  Bytes v2() const {
    const SpanIterable<RowId> docs(docs_with_values);
    const SpanIterable<RowId> starts(start_by_rank);
    return write_index(SerializableMultivalueIndex{{&docs, num_docs()}, &starts});
  }
  Bytes v1() const {
    // The code byte is in the vector before the writer adds the offsets behind it.
    Bytes out = {0x02};
    kestrix_common::VecWriter writer(out);
    // The offsets are stored as 32-bit rows and handed to the u64 codecs as 64-bit values.
    const SpanIterable<uint64_t, RowId> starts(start_by_doc);
    KX_ASSERT(column_values::serialize_u64_based_column_values(starts, column_values::OFFSET_CODECS,
                                                               writer)
                  .is_ok());
    return out;
  }
  // The owner of every value row, ascending.
  std::vector<RowId> owners() const {
    // Indexed by value row: counts of {2, 0, 1} give {0, 0, 2}, so row 2 belongs to document 2.
    std::vector<RowId> out;
    for (size_t d = 0; d < counts.size(); ++d)
      out.insert(out.end(), counts[d], static_cast<RowId>(d));
    return out;
  }
};

ColumnIndex open(const Bytes& bytes, uint32_t version) {
  kx::IoResult<ColumnIndex> index = open_column_index(SharedBytes(bytes), version);
  KX_ASSERT(index.is_ok());
  return std::move(index).value();
}

TEST(ColumnIndexTest, FullAndEmptyKinds) {
  EXPECT_THAT(write_index(ColumnIndex::Full{}), ElementsAre(0x00));
  const ColumnIndex full = open({0x00}, 2);
  EXPECT_EQ(full.cardinality(), Cardinality::Full);
  // A full index stores no document count, so the caller's number comes back; the empty, optional
  // and multivalued kinds below answer with their own count whatever is passed.
  EXPECT_EQ(full.num_docs(7), 7u);
  EXPECT_TRUE(full.has_value(5));
  EXPECT_TRUE(full.value_row_ids(5) == (RowRange{5, 6}));
  EXPECT_TRUE(full.docid_range_to_rowids(2, 9) == (RowRange{2, 9}));
  // With one value per document, row ids equal document ids, and the batch comes back unchanged.
  std::vector<RowId> rows = {1, 4, 6};
  full.select_batch_in_place(0, rows);
  EXPECT_THAT(rows, ElementsAre(1, 4, 6));

  const ColumnIndex empty(ColumnIndex::Empty{5});
  EXPECT_EQ(empty.cardinality(), Cardinality::Optional);
  // With no documents at all, none lacks a value, so the cardinality is Full. The merge tests
  // depend on the same rule for inputs without rows.
  EXPECT_EQ(ColumnIndex(ColumnIndex::Empty{0}).cardinality(), Cardinality::Full);
  EXPECT_EQ(empty.num_docs(0), 5u);
  EXPECT_FALSE(empty.has_value(1));
  EXPECT_TRUE(empty.value_row_ids(1) == (RowRange{0, 0}));
  EXPECT_TRUE(empty.docid_range_to_rowids(0, 5) == (RowRange{0, 0}));
  // No value row exists here, so whatever the batch held before is dropped.
  empty.select_batch_in_place(0, rows);
  EXPECT_THAT(rows, IsEmpty());
}

TEST(ColumnIndexTest, OptionalKind) {
  const std::vector<RowId> docs = {1, 4, 5, 9};
  const SpanIterable<RowId> iterable(docs);
  const Bytes bytes = write_index(SerializableOptionalIndex{&iterable, 12});
  EXPECT_EQ(bytes[0], 0x01);
  // Behind the code byte, the bytes are those of the optional index on its own.
  EXPECT_EQ(Bytes(bytes.begin() + 1, bytes.end()), testutil::write_optional_index(docs, 12));
  const ColumnIndex index = open(bytes, 2);
  EXPECT_EQ(index.cardinality(), Cardinality::Optional);
  EXPECT_EQ(index.num_docs(0), 12u);
  EXPECT_TRUE(index.has_value(4));
  EXPECT_FALSE(index.has_value(3));
  // The value row of a document is its rank among the documents with values: 1, 4, 5, 9 have ranks
  // 0 to 3, so document 5 owns row 2. Document 6 has no value and gives {0, 0}.
  EXPECT_TRUE(index.value_row_ids(5) == (RowRange{2, 3}));
  EXPECT_TRUE(index.value_row_ids(6) == (RowRange{0, 0}));
  // Neither bound needs a value of its own: documents 4 and 5 lie in 2..6 and have ranks 1 and 2,
  // hence {1, 3}.
  EXPECT_TRUE(index.docid_range_to_rowids(2, 6) == (RowRange{1, 3}));
  // An end past the 12 documents is cut to the last value, which leaves documents 5 and 9.
  EXPECT_TRUE(index.docid_range_to_rowids(5, 1000) == (RowRange{2, 4}));
  std::vector<RowId> rows = {1, 2, 3};
  // Rows 1, 2 and 3 are the ranks of documents 4, 5 and 9. Starting at document 2 fits, since only
  // rank 0 lies before it.
  index.select_batch_in_place(2, rows);
  EXPECT_THAT(rows, ElementsAre(4, 5, 9));
}

TEST(ColumnIndexTest, MultivaluedWrittenFormByteForByte) {
  const Multi multi({2, 0, 1});
  const Bytes bytes = multi.v2();
  // These 11 bytes are the optional part, and their number returns as the little-endian length
  // 0x0B in the last four bytes. Changing this part means changing that length and the slices in
  // RefusesDamagedBytes.
  const Bytes optional = {0x83, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
  // Offsets by rank, so document 1 without values adds no entry.
  const std::vector<uint64_t> starts = {0, 2, 3};
  const Bytes offsets = column_values::testutil::write_u64(starts, column_values::OFFSET_CODECS);
  Bytes expected = {0x02};
  expected.insert(expected.end(), optional.begin(), optional.end());
  expected.insert(expected.end(), offsets.begin(), offsets.end());
  expected.insert(expected.end(), {0x0B, 0x00, 0x00, 0x00});
  EXPECT_EQ(bytes, expected);

  const ColumnIndex index = open(bytes, 2);
  EXPECT_EQ(index.cardinality(), Cardinality::Multivalued);
  EXPECT_EQ(index.num_docs(0), 3u);
  EXPECT_FALSE(index.has_value(1));
  EXPECT_TRUE(index.value_row_ids(1) == (RowRange{0, 0}));
  EXPECT_TRUE(index.value_row_ids(0) == (RowRange{0, 2}));
  EXPECT_TRUE(index.value_row_ids(2) == (RowRange{2, 3}));
}

TEST(ColumnIndexTest, SelectBatchGivesEachDocumentOnce) {
  // Documents 0..5 with 0, 1, 0, 3, 0, 2 values: value rows 0 | 1 2 3 | 4 5.
  const Multi multi({0, 1, 0, 3, 0, 2});
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    const ColumnIndex index = open(version == 1 ? multi.v1() : multi.v2(), version);
    std::vector<RowId> rows = {1, 2, 3, 5};
    // Rows 1, 2 and 3 all belong to document 3 and collapse into one entry; row 5 belongs to
    // document 5. The batch therefore shrinks from four entries to two.
    index.select_batch_in_place(0, rows);
    EXPECT_THAT(rows, ElementsAre(3, 5));
    rows = {0, 1, 2, 3, 4};
    index.select_batch_in_place(1, rows);
    EXPECT_THAT(rows, ElementsAre(1, 3, 5));
    rows = {};
    index.select_batch_in_place(4, rows);
    EXPECT_THAT(rows, IsEmpty());
  }
}

// Every query of both layouts against the per-document counts, on random
// columns with many documents without values (runs of them, whole blocks
// too) and with up to 4 values each.
TEST(ColumnIndexTest, MultivaluedMatchesReferenceInBothVersions) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // The sizes run from a single document to columns that pass document 65536, where a second block
  // starts: a dense block has 1024 entries of 64 documents each.
  const uint32_t sizes[] = {1, 5, 700, 65536 + 300, 140000};
  for (uint32_t num_docs : sizes) {
    for (double empty_share : {0.0, 0.3, 0.95}) {
      SCOPED_TRACE(::testing::Message() << num_docs << " docs, empty share " << empty_share);
      std::vector<uint32_t> counts(num_docs);
      std::bernoulli_distribution empty(empty_share);
      for (uint32_t& c : counts) c = empty(rng) ? 0 : 1 + static_cast<uint32_t>(rng() % 4);
      // Applies to the largest size alone and clears documents 10 to 65999, one run that reaches
      // beyond document 65536.
      if (num_docs > 70000) std::fill(counts.begin() + 10, counts.begin() + 66000, 0);
      const Multi multi(counts);
      const std::vector<RowId> owners = multi.owners();
      for (uint32_t version : {1u, 2u}) {
        SCOPED_TRACE(version);
        const ColumnIndex index = open(version == 1 ? multi.v1() : multi.v2(), version);
        ASSERT_EQ(index.num_docs(0), num_docs);
        // Checks each document below 1000, then widens the step with d, for example 6 at d = 5000,
        // to keep the large columns quick.
        for (RowId d = 0; d < num_docs; d += 1 + d / 1000) {
          const RowRange expected{multi.start_by_doc[d], multi.start_by_doc[d + 1]};
          ASSERT_EQ(index.has_value(d), counts[d] > 0) << d;
          const RowRange got = index.value_row_ids(d);
          // Version 1 gives the empty range at the document's offset.
          const RowRange none = version == 1 ? expected : RowRange{0, 0};
          ASSERT_TRUE(got == (counts[d] == 0 ? none : expected)) << d;
        }
        const int num_queries = num_docs > 10000 ? 40 : 200;
        for (int q = 0; q < num_queries; ++q) {
          // Values reach num_docs + 1, so bounds past the last document occur too; the std::min
          // calls below cut them for the expected range.
          RowId a = static_cast<RowId>(rng() % (num_docs + 2));
          RowId b = static_cast<RowId>(rng() % (num_docs + 2));
          if (a > b) std::swap(a, b);
          const RowRange rows = index.docid_range_to_rowids(a, b);
          const RowRange expected{multi.start_by_doc[std::min(a, num_docs)],
                                  multi.start_by_doc[std::min(b, num_docs)]};
          ASSERT_TRUE(rows == expected) << a << ".." << b;
          // Some of the rows of the range, ascending, as a range query finds them.
          std::vector<RowId> picked;
          std::vector<RowId> owners_expected;
          for (RowId r = rows.begin; r < rows.end; ++r) {
            if (rng() % 3 != 0) continue;
            picked.push_back(r);
            // Owners ascend with the rows, so comparing with the last one is enough to list each
            // document once.
            if (owners_expected.empty() || owners_expected.back() != owners[r]) {
              owners_expected.push_back(owners[r]);
            }
          }
          // The batch is rewritten from value rows to documents. Its rows start no earlier than
          // the first row of document a, because they were picked from the range that begins
          // there.
          index.select_batch_in_place(a, picked);
          ASSERT_EQ(picked, owners_expected) << a << ".." << b;
        }
      }
    }
  }
}

TEST(ColumnIndexTest, RefusesDamagedBytes) {
  const Multi multi({2, 0, 1});
  const Bytes v2 = multi.v2();
  // Replaces the length in the last four bytes. The size of the whole index is already too much,
  // as the code byte, the offsets and the length itself take space beside the optional part.
  auto v2_with_length = [&](uint32_t len) {
    Bytes b = v2;
    kestrix_common::store_le(len, b.data() + b.size() - 4);
    return b;
  };
  // Takes the offsets as given, without the ordering that Multi would ensure, so falling, missing
  // or oversized entries can be encoded.
  auto v1_of = [](std::vector<uint64_t> starts) {
    Bytes out = {0x02};
    const Bytes offsets = column_values::testutil::write_u64(starts, column_values::OFFSET_CODECS);
    out.insert(out.end(), offsets.begin(), offsets.end());
    return out;
  };
  // The version 2 form of 3 documents of which 0 and 2 have values, with
  // start offsets of a different length.
  auto v2_with_starts = [&](std::vector<uint64_t> starts) {
    Bytes out = {0x02};
    // Bytes 1 to 11, the optional part between the code byte and the offsets; the length appended
    // below is its size.
    const Bytes optional(v2.begin() + 1, v2.begin() + 12);
    const Bytes offsets = column_values::testutil::write_u64(starts, column_values::OFFSET_CODECS);
    out.insert(out.end(), optional.begin(), optional.end());
    out.insert(out.end(), offsets.begin(), offsets.end());
    out.insert(out.end(), {0x0B, 0x00, 0x00, 0x00});
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t version;
    const char* text;
  };
  // Two documents with values need three offsets, so {0, 2} is one short, while {0, 3, 2} has the
  // right number but falls. The version 1 list {0, 5, 3, 7} ends above its start, so comparing the
  // two ends alone would not notice the drop.
  const Case cases[] = {
      {"empty", {}, 2, "Failed to deserialize column index. Empty buffer."},
      {"code 3", {0x03}, 2, "Invalid data"},
      {"v2 under 4 bytes",
       {0x02, 0x00, 0x00, 0x00},
       2,
       "multivalued column index shorter than 4 bytes"},
      {"v2 length past the bytes", v2_with_length(static_cast<uint32_t>(v2.size())), 2,
       "multivalued column index optional part runs past the bytes"},
      {"v2 offsets one short", v2_with_starts({0, 2}), 2,
       "multivalued column index start offsets do not match its documents"},
      {"v2 offsets falling", v2_with_starts({0, 3, 2}), 2, "column index start offsets decrease"},
      {"v1 no entry", v1_of({}), 1, "column index start offsets without any entry"},
      {"v1 falling", v1_of({0, 5, 3, 7}), 1, "column index start offsets decrease"},
      {"v1 past 32 bits", v1_of({0, uint64_t{1} << 32}), 1,
       "column index start offsets beyond 32-bit value rows"},
      {"v1 codec byte", {0x02, 0x07}, 1, "Failed to read codec type"},
      // Linear, bounds claimed equal (0), 3 rows, slope -1, intercept 10,
      // width 0: the values 10, 9, 8 do not follow the claimed bounds.
      {"v1 falling line",
       {0x02, 0x01, 0x80, 0x81, 0x80, 0x83, 0x00, 0x00, 0x00, 0x00, 0x70, 0x7F, 0x7F, 0x7F, 0x7F,
        0x81, 0x8A, 0x00},
       1,
       "column index start offsets decrease"},
      {"optional cut", {0x01, 0x00}, 2, "optional index shorter than its block count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(open_column_index(SharedBytes(c.bytes), c.version), IsErrWithText(c.text));
  }
  const kx::IoResult<ColumnIndex> empty = open_column_index(SharedBytes(), 2);
  ASSERT_TRUE(empty.is_err());
  EXPECT_EQ(empty.error().kind(), kx::IoErrorKind::UnexpectedEof);
  // Equal neighbours are allowed: {0, 0, 0} describes two documents without values.
  EXPECT_THAT(open_column_index(SharedBytes(v1_of({0, 0, 0})), 1), IsOk());
}

// A version 1 index holds one start offset more than the file's documents;
// the count is checked before the offsets are walked.
TEST(ColumnIndexTest, VersionOneOffsetsMatchTheDocumentCount) {
  // Linear, 2^32 - 1 rows, width 0, a constant line: cheap to store, slow to
  // walk, and refused from its count alone.
  const Bytes huge = {0x02, 0x01, 0x80, 0x81, 0x80, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x80, 0x8A, 0x00};
  const char* mismatch = "multivalued column index start offsets do not match its documents";
  EXPECT_THAT(open_column_index(SharedBytes(huge), 1, 3), IsErrWithText(mismatch));
  // Counts of {2, 0, 3} give the offsets {0, 2, 2, 5}. Four entries fit three documents, so both 2
  // and 4 must be refused.
  const Bytes v1 = Multi({2, 0, 3}).v1();
  EXPECT_THAT(open_column_index(SharedBytes(v1), 1, 2), IsErrWithText(mismatch));
  EXPECT_THAT(open_column_index(SharedBytes(v1), 1, 4), IsErrWithText(mismatch));
  const kx::IoResult<ColumnIndex> opened = open_column_index(SharedBytes(v1), 1, 3);
  ASSERT_THAT(opened, IsOk());
  EXPECT_EQ(opened.value().value_row_ids(2).begin, 2u);
  EXPECT_EQ(opened.value().value_row_ids(2).end, 5u);
}

// A damaged rank inside a dense block opens (block contents are not checked
// at open) but must keep every query within the values: no start offset past
// the last, no assertion in select_batch_in_place.
TEST(ColumnIndexTest, DamagedDenseEntryRankStaysWithinTheValues) {
  const Multi multi(std::vector<uint32_t>(6000, 1));  // one dense block
  Bytes v2 = multi.v2();
  // Code byte, 2-byte VInt 6000, then the rank of dense entry 1.
  kestrix_common::store_le(uint16_t{0xFFFF}, v2.data() + 1 + 2 + 10 + 8);
  Bytes optional = {0x01};
  // Copied after the rank was changed, so the optional index carries the same damage and both
  // kinds are queried.
  optional.insert(optional.end(), v2.begin() + 1, v2.begin() + 1 + 2 + 10240 + 6);
  for (const Bytes* bytes : {&v2, &optional}) {
    const ColumnIndex index = open(*bytes, 2);
    // Entry 1 covers documents 64 to 127; these are its first, one inside and its last.
    for (const RowId doc : {RowId{64}, RowId{100}, RowId{127}}) {
      SCOPED_TRACE(doc);
      const RowRange range = index.docid_range_to_rowids(doc, multi.num_docs());
      EXPECT_LE(range.end, 6000u);
      const RowRange own = index.value_row_ids(doc);
      EXPECT_LE(own.end, 6000u);
      std::vector<RowId> rows;
      // Passes the complete range back, so each row that the damaged index reports must map to an
      // existing document.
      for (RowId r = range.begin; r < range.end; ++r) rows.push_back(r);
      index.select_batch_in_place(doc, rows);
      for (const RowId d : rows) EXPECT_LT(d, multi.num_docs());
      (void)index.has_value(doc);
    }
  }
}

}  // namespace
}  // namespace kestrix_columnar::column_index
