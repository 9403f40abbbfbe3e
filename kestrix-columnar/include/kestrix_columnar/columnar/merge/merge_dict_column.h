// The merge of one bytes or str column: the inputs' dictionaries merged into
// one (keys that no surviving row uses dropped under the shuffled order, new
// ordinals consecutive), every value's term ordinal renumbered lazily while
// the ordinals are written, and the column body in the columnar writer's
// layout (docs/formats/columnar.md). Memory: one key per input, 8 bytes per
// input term for the renumbering and, for inputs with deletions, one bit per
// input term. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/column_values/merge.h"
#include "kestrix_columnar/columnar/merge/merge_mapping.h"
#include "kestrix_columnar/columnar/reader/column.h"
#include "kestrix_common/io.h"

namespace kestrix_columnar::columnar::merge {

// Per input, the new ordinal of each old one, indexed by the old ordinal.
// Keys dropped from the merged dictionary map to DROPPED_TERM.
using TermOrdinalMapping = std::vector<std::vector<uint64_t>>;
inline constexpr uint64_t DROPPED_TERM = ~uint64_t{0};

// The merged term ordinals in output order. An old ordinal outside its
// mapping, or of a dropped key (damaged input), reads as 0 and sets
// is_damaged(), which the caller checks once the values are written.
class RemappedTermOrdinalsValues final : public column_values::Iterable<uint64_t> {
 public:
  // Borrows everything; ordinals[i] is null where input i has no column.
  RemappedTermOrdinalsValues(
      std::span<const column_index::ColumnIndex> indexes,
      std::span<const std::shared_ptr<const column_values::ColumnValues<uint64_t>>> ordinals,
      const TermOrdinalMapping& mapping, const MergeRowOrder& order);
  RemappedTermOrdinalsValues(const RemappedTermOrdinalsValues&) = delete;
  RemappedTermOrdinalsValues& operator=(const RemappedTermOrdinalsValues&) = delete;

  std::unique_ptr<column_values::ValueIterator<uint64_t>> boxed_iter() const override {
    return values_->boxed_iter();
  }
  bool is_damaged() const { return damaged_; }

 private:
  std::vector<std::shared_ptr<const column_values::ColumnValues<uint64_t>>> remapped_;
  std::unique_ptr<column_values::MergedColumnValues<uint64_t>> values_;
  mutable bool damaged_ = false;
};

// Writes [merged dictionary][column index][term ordinals][L][D] for the
// inputs' columns (null where absent, its index then Empty with the input's
// row count). Damaged dictionaries and ordinals outside their dictionary are
// InvalidData; write errors pass through.
[[nodiscard]] kx::IoResult<void> merge_bytes_or_str_column(
    std::span<const column_index::ColumnIndex> indexes, std::span<const BytesColumn* const> columns,
    const MergeRowOrder& order, kestrix_common::Write& out);

}  // namespace kestrix_columnar::columnar::merge
