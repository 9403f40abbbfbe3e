// Dictionary merge of one bytes or str column. Under the shuffled order the
// old ordinals that alive rows use are collected first, one bit set per
// input with deletions; then the term merger walks the union of the
// dictionaries once: a key survives when some input holding it has no
// deletions or uses it, survivors are written to the merged dictionary and
// numbered in order, and every input holding the key records its new
// ordinal. The ordinal column is then written through a view that renumbers
// each value as the codecs read it.
#include "kestrix_columnar/columnar/merge/merge_dict_column.h"

#include <algorithm>
#include <optional>

#include "kestrix_columnar/column_index/merge.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_columnar/columnar/merge/term_merger.h"
#include "kestrix_columnar/columnar/writer/serializer.h"
#include "kestrix_common/bitset.h"
#include "kestrix_sstable/writer.h"

namespace kestrix_columnar::columnar::merge {

namespace {

using column_index::ColumnIndex;
using column_values::ColumnValues;
using kestrix_common::BitSet;
using kestrix_common::Write;

kx::IoError invalid_data(std::string message) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(message));
}

// An input's old ordinals seen as new ones. The bounds are those of the
// keys the input maps (new ordinals grow with the old ones); they hold every
// value an undamaged column has.
class RemappedOrdinals final : public column_values::ColumnValuesImpl<RemappedOrdinals, uint64_t> {
 public:
  RemappedOrdinals(std::shared_ptr<const ColumnValues<uint64_t>> inner,
                   const std::vector<uint64_t>& mapping, bool& damaged)
      : inner_(std::move(inner)), mapping_(&mapping), damaged_(&damaged) {
    for (const uint64_t ord : mapping) {
      if (ord == DROPPED_TERM) continue;
      if (!min_.has_value()) min_ = ord;
      max_ = ord;
    }
  }

  uint64_t get_val(RowId row) const final {
    const uint64_t old = inner_->get_val(row);
    if (old >= mapping_->size() || (*mapping_)[old] == DROPPED_TERM) {
      *damaged_ = true;
      return 0;
    }
    return (*mapping_)[old];
  }
  uint64_t min_value() const final { return min_.value_or(0); }
  uint64_t max_value() const final { return max_; }
  uint32_t num_vals() const final { return inner_->num_vals(); }

 private:
  std::shared_ptr<const ColumnValues<uint64_t>> inner_;
  const std::vector<uint64_t>* mapping_;
  bool* damaged_;
  std::optional<uint64_t> min_;
  uint64_t max_ = 0;
};

// The old ordinals that the alive rows of an input use.
kx::IoResult<BitSet> used_terms(const BytesColumn& column,
                                const kestrix_common::ReadOnlyBitSet& alive) {
  const uint64_t num_terms = column.num_terms();
  // The set is sized by the stated term count: a damaged count must not
  // size it, so the count is checked against the keys first.
  if (num_terms > UINT32_MAX) {
    return kx::Err(invalid_data("column dictionary states more terms than it can hold"));
  }
  {
    KX_TRY(KeysStreamer keys, column.dictionary->stream());
    uint64_t n = 0;
    while (n <= num_terms && keys.advance()) ++n;
    KX_TRY(keys.status());
    if (n != num_terms) {
      return kx::Err(
          invalid_data("column dictionary holds another number of terms than it states"));
    }
  }
  BitSet used = BitSet::with_max_value(static_cast<uint32_t>(num_terms));
  const ColumnIndex& index = column.term_ord_column.index;
  const ColumnValues<uint64_t>& ordinals = *column.term_ord_column.values;
  const uint32_t num_rows = column.term_ord_column.num_docs();
  kestrix_common::ReadOnlyBitSet::Iter rows = alive.iter();
  while (const std::optional<uint32_t> row = rows.next()) {
    if (*row >= num_rows) break;
    const column_values::RowRange values = index.value_row_ids(*row);
    for (RowId v = values.begin; v < values.end; ++v) {
      const uint64_t ord = ordinals.get_val(v);
      if (ord >= num_terms) return kx::Err(invalid_data("term ordinal outside its dictionary"));
      used.insert(static_cast<uint32_t>(ord));
    }
  }
  return used;
}

}  // namespace

RemappedTermOrdinalsValues::RemappedTermOrdinalsValues(
    std::span<const ColumnIndex> indexes,
    std::span<const std::shared_ptr<const ColumnValues<uint64_t>>> ordinals,
    const TermOrdinalMapping& mapping, const MergeRowOrder& order) {
  KX_ASSERT(ordinals.size() == mapping.size());
  remapped_.reserve(ordinals.size());
  for (size_t i = 0; i < ordinals.size(); ++i) {
    remapped_.push_back(ordinals[i] == nullptr ? nullptr
                                               : std::make_shared<const RemappedOrdinals>(
                                                     ordinals[i], mapping[i], damaged_));
  }
  values_ = std::make_unique<column_values::MergedColumnValues<uint64_t>>(
      indexes, std::span<const std::shared_ptr<const ColumnValues<uint64_t>>>(remapped_), order);
}

kx::IoResult<void> merge_bytes_or_str_column(std::span<const ColumnIndex> indexes,
                                             std::span<const BytesColumn* const> columns,
                                             const MergeRowOrder& order, Write& out) {
  KX_ASSERT(indexes.size() == columns.size());
  const size_t n = columns.size();
  const column_index::MergedColumnIndex merged_index =
      column_index::merge_column_index(indexes, order);

  std::vector<std::optional<BitSet>> used(n);
  if (const MergeRowOrder::Shuffled* shuffled = order.shuffled()) {
    KX_ASSERT_MSG(shuffled->alive_bitsets.size() == n,
                  "assertion failed: one alive bit set entry per input");
    for (size_t i = 0; i < n; ++i) {
      if (columns[i] == nullptr || !shuffled->alive_bitsets[i].has_value()) continue;
      KX_TRY(BitSet set, used_terms(*columns[i], *shuffled->alive_bitsets[i]));
      used[i] = std::move(set);
    }
  }

  std::vector<TermsWithSegmentOrd> streams;
  for (size_t i = 0; i < n; ++i) {
    if (columns[i] == nullptr) continue;
    KX_TRY(KeysStreamer terms, columns[i]->dictionary->stream());
    streams.push_back(TermsWithSegmentOrd{std::move(terms), static_cast<uint32_t>(i)});
  }
  TermMerger merger(std::move(streams));
  TermOrdinalMapping mapping(n);

  kestrix_common::CountingWriter<Write*> counted(&out);
  {
    kestrix_sstable::Writer<kestrix_sstable::VoidSSTable, kestrix_common::CountingWriter<Write*>*>
        keys(&counted);
    uint64_t next_ord = 0;
    while (merger.advance()) {
      bool survives = false;
      for (size_t c = 0; c < merger.num_current() && !survives; ++c) {
        const TermsWithSegmentOrd& s = merger.current(c);
        const std::optional<BitSet>& set = used[s.segment_ord];
        survives = !set.has_value() || set->contains(static_cast<uint32_t>(s.terms.term_ord()));
      }
      if (survives) KX_TRY(keys.insert(merger.key()));
      const uint64_t new_ord = survives ? next_ord++ : DROPPED_TERM;
      // Every stream yields each key of its input in ordinal order, so the
      // mapping grows by one entry per key (a damaged term count sizes
      // nothing).
      for (size_t c = 0; c < merger.num_current(); ++c) {
        mapping[merger.current(c).segment_ord].push_back(new_ord);
      }
    }
    KX_TRY(merger.status());
    KX_TRY(std::move(keys).finish());
  }
  const auto dictionary_len = static_cast<uint32_t>(counted.written_bytes());

  KX_TRY(uint32_t index_len,
         column_index::serialize_column_index(merged_index.serializable(), out));
  std::vector<std::shared_ptr<const ColumnValues<uint64_t>>> ordinals(n);
  for (size_t i = 0; i < n; ++i) {
    if (columns[i] != nullptr) ordinals[i] = columns[i]->term_ord_column.values;
  }
  const RemappedTermOrdinalsValues values(indexes, ordinals, mapping, order);
  KX_TRY(
      column_values::serialize_u64_based_column_values(values, column_values::VALUE_CODECS, out));
  if (values.is_damaged()) return kx::Err(invalid_data("term ordinal outside its dictionary"));
  KX_TRY(writer::write_body_len(index_len, out));
  return writer::write_body_len(dictionary_len, out);
}

}  // namespace kestrix_columnar::columnar::merge
