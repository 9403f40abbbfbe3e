// The column index of one merged column, from that column's index in every
// input and the merge row order: the merged cardinality, and the rows with
// values and start offsets as lazy, re-iterable row sources that are read
// only while the index is written. Nothing proportional to the rows is held
// in memory. One thread.
#pragma once

#include <memory>
#include <span>

#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/columnar/merge/merge_mapping.h"

namespace kestrix_columnar::column_index {

using columnar::merge::MergeRowOrder;

// The writer-side index with the row sources it points to. It reads the
// input indexes and the row order it was made from, which must outlive it.
class MergedColumnIndex {
 public:
  MergedColumnIndex(MergedColumnIndex&&) noexcept = default;
  MergedColumnIndex& operator=(MergedColumnIndex&&) noexcept = default;

  Cardinality cardinality() const { return static_cast<Cardinality>(index_.index()); }
  const SerializableColumnIndex& serializable() const { return index_; }

 private:
  friend MergedColumnIndex merge_column_index(std::span<const ColumnIndex>, const MergeRowOrder&);
  MergedColumnIndex() = default;

  std::unique_ptr<column_values::Iterable<RowId>> rows_;
  std::unique_ptr<column_values::Iterable<RowId>> start_offsets_;
  SerializableColumnIndex index_ = ColumnIndex::Full{};
};

// One index per input, in input order: Empty (with the input's row count)
// where the input lacks the column. Each index must cover exactly its input's
// rows, with the rows of its optional parts strictly ascending and its first
// start offset 0 (the columnar merge checks this on the bytes it opens).
// With Stacked, cumulated_num_rows has one entry per index; with Shuffled,
// every segment_ord lies below the number of indexes (both asserted).
MergedColumnIndex merge_column_index(std::span<const ColumnIndex> indexes,
                                     const MergeRowOrder& order);

}  // namespace kestrix_columnar::column_index
