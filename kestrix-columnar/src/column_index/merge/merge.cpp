// The merged column index: the cardinality and row sources of the row order
// (stacked.cpp, shuffled.cpp) put into the writer-side index form, which
// serialize_column_index writes exactly like an index the columnar writer
// built.
#include "kestrix_columnar/column_index/merge.h"

#include "merge_impl.h"

namespace kestrix_columnar::column_index {

MergedColumnIndex merge_column_index(std::span<const ColumnIndex> indexes,
                                     const MergeRowOrder& order) {
  detail::RowSources sources = order.stacked() != nullptr
                                   ? detail::stacked_sources(indexes, *order.stacked())
                                   : detail::shuffled_sources(indexes, *order.shuffled());
  MergedColumnIndex merged;
  merged.rows_ = std::move(sources.rows);
  merged.start_offsets_ = std::move(sources.start_offsets);
  const uint32_t num_rows = order.num_rows();
  switch (sources.cardinality) {
    case Cardinality::Full: merged.index_ = ColumnIndex::Full{}; break;
    case Cardinality::Optional:
      merged.index_ = SerializableOptionalIndex{merged.rows_.get(), num_rows};
      break;
    case Cardinality::Multivalued:
      merged.index_ =
          SerializableMultivalueIndex{{merged.rows_.get(), num_rows}, merged.start_offsets_.get()};
      break;
  }
  return merged;
}

}  // namespace kestrix_columnar::column_index
