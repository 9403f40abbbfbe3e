// The row sources of the two merge row orders, assembled by merge.cpp.
#pragma once

#include <memory>
#include <span>

#include "kestrix_columnar/column_index/merge.h"

namespace kestrix_columnar::column_index::detail {

struct RowSources {
  Cardinality cardinality = Cardinality::Full;
  std::unique_ptr<column_values::Iterable<RowId>> rows;           // Optional, Multivalued
  std::unique_ptr<column_values::Iterable<RowId>> start_offsets;  // Multivalued
};

RowSources stacked_sources(std::span<const ColumnIndex> indexes,
                           const MergeRowOrder::Stacked& order);
RowSources shuffled_sources(std::span<const ColumnIndex> indexes,
                            const MergeRowOrder::Shuffled& order);

// The cardinality of a row holding n values.
inline Cardinality row_cardinality(uint32_t n) {
  return n == 0 ? Cardinality::Optional : n == 1 ? Cardinality::Full : Cardinality::Multivalued;
}

inline uint32_t range_len(RowRange range) {
  return range.end > range.begin ? range.end - range.begin : 0;
}

}  // namespace kestrix_columnar::column_index::detail
