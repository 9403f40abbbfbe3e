/*
 * Merges small column indexes in stacked and in shuffled row order and checks the cardinality and
 * the number of values of each output row. Both table tests go through write_and_read, which
 * serializes the merged index and opens it again, so the expectations cover the row sources as the
 * codecs consume them. Inputs come from optional_index and multivalued_index, the latter in either
 * format version. The last test skips the bytes and walks the row sources directly, twice.
 */
#include "kestrix_columnar/column_index/merge.h"

#include <gtest/gtest.h>

#include <vector>

#include "kestrix_columnar/column_index/column_index_testing.h"
#include "kestrix_columnar/column_values/u64_based.h"

namespace kestrix_columnar::column_index {
namespace {

using columnar::merge::RowAddress;
using testutil::Bytes;

ColumnIndex optional_index(std::vector<RowId> rows, uint32_t num_rows) {
  return testutil::open_optional(rows, num_rows);
}

// A multivalued index of the given per-row value counts, in the layout of
// format version 1 or 2.
ColumnIndex multivalued_index(const std::vector<uint32_t>& counts, uint32_t version) {
  // Collects the lists of both layouts in one pass. Counts of {2, 0, 1} give rows {0, 2}, offsets
  // {0, 2, 3} and by_row {0, 2, 2, 3}.
  std::vector<RowId> rows;
  std::vector<RowId> offsets = {0};
  std::vector<uint64_t> by_row = {0};
  for (uint32_t r = 0; r < counts.size(); ++r) {
    // Has to come before the continue: version 1 needs an entry for each row, including those
    // without values.
    by_row.push_back(by_row.back() + counts[r]);
    if (counts[r] == 0) continue;
    rows.push_back(r);
    offsets.push_back(offsets.back() + counts[r]);
  }
  Bytes bytes;
  kestrix_common::VecWriter out(bytes);
  if (version == 1) {
    // Goes into the vector that the writer appends to, so it must be added before the offsets are
    // serialized.
    bytes.push_back(2);
    const column_values::SpanIterable<uint64_t> starts(by_row);
    EXPECT_TRUE(
        column_values::serialize_u64_based_column_values(starts, column_values::OFFSET_CODECS, out)
            .is_ok());
  } else {
    const column_values::SpanIterable<RowId> row_iter(rows);
    const column_values::SpanIterable<RowId> offset_iter(offsets);
    // The row count is passed on its own because the listed rows cannot show how many rows without
    // values follow the last one.
    const SerializableMultivalueIndex index{{&row_iter, static_cast<uint32_t>(counts.size())},
                                            &offset_iter};
    EXPECT_TRUE(serialize_column_index(index, out).is_ok());
  }
  auto opened = open_column_index(kestrix_common::SharedBytes(bytes), version);
  EXPECT_TRUE(opened.is_ok());
  return std::move(opened).value();
}

struct Merged {
  Cardinality cardinality;
  std::vector<uint32_t> counts;  // values per output row
};

// Writes the merged index, opens it again and reads every row's value count.
Merged write_and_read(std::span<const ColumnIndex> inputs, const MergeRowOrder& order) {
  // The merged object owns the row sources, and its serializable form only points at them.
  // Shuffled sources in turn read the inputs and the order's addresses while being walked, so all
  // three must live until serialization is done.
  const MergedColumnIndex merged = merge_column_index(inputs, order);
  Bytes bytes;
  kestrix_common::VecWriter out(bytes);
  EXPECT_TRUE(serialize_column_index(merged.serializable(), out).is_ok());
  // The merged index is written in the version 2 layout, also when inputs were opened as version
  // 1.
  auto index = open_column_index(kestrix_common::SharedBytes(bytes), 2);
  EXPECT_TRUE(index.is_ok());
  Merged result{index.value().cardinality(), {}};
  EXPECT_EQ(result.cardinality, merged.cardinality());
  for (uint32_t r = 0; r < order.num_rows(); ++r) {
    const RowRange range = index.value().value_row_ids(r);
    // Uses the length alone, so it does not matter where an empty range is placed.
    result.counts.push_back(range.end - range.begin);
  }
  // The pointer is null for the other kinds, so the stored row count is compared just for an
  // optional result.
  if (const auto* optional = std::get_if<OptionalIndex>(&index.value().kind())) {
    EXPECT_EQ(optional->num_rows(), order.num_rows());
  }
  return result;
}

TEST(MergeColumnIndexTest, StackedOrder) {
  struct Case {
    const char* name;
    std::vector<ColumnIndex> inputs;
    // Rows per input, given separately because a Full index does not know its own number.
    std::vector<uint32_t> num_rows;
    Cardinality cardinality;
    std::vector<uint32_t> counts;
  };
  // Rows of later inputs move up by the rows before them: in the case of version 1 after optional,
  // the second input starts at output row 2, so its row 1 with three values becomes row 3. Inputs
  // without any rows stay Full, since Empty{0} already counts as Full.
  const Case cases[] = {
      {"full and empty",
       {ColumnIndex::Full{}, ColumnIndex::Empty{2}},
       {3, 2},
       Cardinality::Optional,
       {1, 1, 1, 0, 0}},
      {"optional and full",
       {optional_index({1}, 2), ColumnIndex::Full{}},
       {2, 2},
       Cardinality::Optional,
       {0, 1, 1, 1}},
      {"multivalued v2 and full",
       {multivalued_index({2, 0, 1}, 2), ColumnIndex::Full{}},
       {3, 2},
       Cardinality::Multivalued,
       {2, 0, 1, 1, 1}},
      // Version 1 lists every row; its rows without values add no offset.
      {"multivalued v1 and full",
       {multivalued_index({2, 0, 1}, 1), ColumnIndex::Full{}},
       {3, 2},
       Cardinality::Multivalued,
       {2, 0, 1, 1, 1}},
      {"v1 after optional",
       {optional_index({0}, 2), multivalued_index({0, 3, 0, 1}, 1)},
       {2, 4},
       Cardinality::Multivalued,
       {1, 0, 0, 3, 0, 1}},
      {"empty inputs with rows",
       {ColumnIndex::Empty{2}, ColumnIndex::Empty{1}},
       {2, 1},
       Cardinality::Optional,
       {0, 0, 0}},
      {"empty inputs without rows",
       {ColumnIndex::Empty{0}, ColumnIndex::Empty{0}},
       {0, 0},
       Cardinality::Full,
       {}},
      {"no inputs", {}, {}, Cardinality::Full, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergeRowOrder order = MergeRowOrder::stacked_from_num_rows(c.num_rows);
    const Merged merged = write_and_read(c.inputs, order);
    EXPECT_EQ(merged.cardinality, c.cardinality);
    EXPECT_EQ(merged.counts, c.counts);
  }
}

TEST(MergeColumnIndexTest, ShuffledOrder) {
  // Builds the bitset of one input from its surviving rows; rows left out count as deleted.
  const auto alive = [](uint32_t max_doc, std::vector<uint32_t> rows) {
    kestrix_common::BitSet set = kestrix_common::BitSet::with_max_value(max_doc);
    for (const uint32_t r : rows) set.insert(r);
    return std::optional(kestrix_common::ReadOnlyBitSet::from(set));
  };
  using Alive = std::vector<std::optional<kestrix_common::ReadOnlyBitSet>>;
  struct Case {
    const char* name;
    std::vector<ColumnIndex> inputs;
    // Input number and row within that input, one for each output row and in output order.
    std::vector<RowAddress> addresses;
    // One entry per input. With nullopt the input's declared cardinality is taken without looking
    // at its rows, so an optional index with a value in each row still yields Optional.
    Alive alive;
    Cardinality cardinality;
    std::vector<uint32_t> counts;
  };
  // In the first case the rows with two values and with none are deleted, which lets a multivalued
  // input end up Full. Where row 1 is addressed twice, the counts 0, 2, 0, 3 list output rows 1
  // and 3 with offsets 0, 2, 5. An input with no alive row adds nothing to the maximum, so
  // Empty{3} does not force Optional.
  const Case cases[] = {
      {"multivalued input whose alive rows hold one value each",
       {multivalued_index({1, 2, 1, 0}, 2)},
       {{0, 0}, {0, 2}},
       {alive(4, {0, 2})},
       Cardinality::Full,
       {1, 1}},
      {"optional input whose alive rows all have a value",
       {optional_index({0, 2, 3}, 4)},
       {{0, 3}, {0, 0}},
       {alive(4, {0, 3})},
       Cardinality::Full,
       {1, 1}},
      {"optional input with an alive row without value",
       {optional_index({0, 2, 3}, 4)},
       {{0, 1}, {0, 2}},
       {alive(4, {1, 2})},
       Cardinality::Optional,
       {0, 1}},
      {"an input without deletions keeps its cardinality",
       {optional_index({0, 1}, 2), ColumnIndex::Full{}},
       {{0, 0}, {0, 1}, {1, 0}},
       {std::nullopt, alive(2, {0})},
       Cardinality::Optional,
       {1, 1, 1}},
      {"addresses of rows without values add nothing",
       {multivalued_index({3, 0, 2}, 2)},
       {{0, 1}, {0, 2}, {0, 1}, {0, 0}},
       {std::nullopt},
       Cardinality::Multivalued,
       {0, 2, 0, 3}},
      {"version 1 rows",
       {multivalued_index({0, 2, 1}, 1)},
       {{0, 2}, {0, 1}, {0, 0}},
       {std::nullopt},
       Cardinality::Multivalued,
       {1, 2, 0}},
      {"an input with no alive row counts as full",
       {ColumnIndex::Empty{3}, ColumnIndex::Full{}},
       {{1, 0}},
       {alive(3, {}), std::nullopt},
       Cardinality::Full,
       {1}},
      {"no inputs", {}, {}, {}, Cardinality::Full, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MergeRowOrder order(MergeRowOrder::Shuffled{c.addresses, c.alive});
    const Merged merged = write_and_read(c.inputs, order);
    EXPECT_EQ(merged.cardinality, c.cardinality);
    EXPECT_EQ(merged.counts, c.counts);
  }
}

// The row sources are re-iterable: the codecs walk them more than once.
TEST(MergeColumnIndexTest, RowSourcesStartOverOnEveryWalk) {
  // Row 1 of the second input lands at 3 + 1 = 4 behind rows 0 and 2 of the first, and its single
  // value takes the offsets from 3 to 4.
  const std::vector<ColumnIndex> inputs = {multivalued_index({2, 0, 1}, 2), optional_index({1}, 3)};
  const MergeRowOrder order = MergeRowOrder::stacked_from_num_rows({3, 3});
  const MergedColumnIndex merged = merge_column_index(inputs, order);
  // std::get throws if the merge chose another kind, so the test fails here before any walk.
  const auto& multi = std::get<SerializableMultivalueIndex>(merged.serializable());
  // The second pass gives the same lists only if boxed_iter hands out an iterator with its own
  // position and running total.
  for (int walk = 0; walk < 2; ++walk) {
    std::vector<RowId> rows;
    auto it = multi.doc_ids_for_non_empty_docs.non_null_rows->boxed_iter();
    while (auto r = it->next()) rows.push_back(*r);
    EXPECT_EQ(rows, (std::vector<RowId>{0, 2, 4}));
    std::vector<RowId> offsets;
    auto ot = multi.start_offsets->boxed_iter();
    while (auto o = ot->next()) offsets.push_back(*o);
    // One entry more than the rows: the leading 0, then the end of each listed row.
    EXPECT_EQ(offsets, (std::vector<RowId>{0, 2, 3, 4}));
  }
}

}  // namespace
}  // namespace kestrix_columnar::column_index
