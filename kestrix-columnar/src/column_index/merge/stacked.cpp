// Row sources of the stacked order: input i occupies the output rows from
// first(i) to end(i), so its rows with values are its own rows shifted by
// first(i), and its start offsets are its value counts added to a running
// sum. Each iterator walks the inputs in order with one small state per
// input (a row counter, a select cursor, or the start offset column).
#include <algorithm>
#include <optional>

#include "kx/assert.h"
#include "merge_impl.h"

namespace kestrix_columnar::column_index::detail {

namespace {

using column_values::ColumnValues;
using column_values::Iterable;
using column_values::ValueIterator;

struct StackedInputs {
  std::span<const ColumnIndex> indexes;
  const std::vector<uint32_t>* cumulated;

  uint32_t first(size_t i) const { return i == 0 ? 0 : (*cumulated)[i - 1]; }
  uint32_t num_rows(size_t i) const {
    const uint32_t end = (*cumulated)[i];
    return end > first(i) ? end - first(i) : 0;
  }
};

// A source that starts a fresh `It` over the inputs on each pass.
template <class It>
class StackedSource final : public Iterable<RowId> {
 public:
  explicit StackedSource(StackedInputs inputs) : inputs_(inputs) {}

  std::unique_ptr<ValueIterator<RowId>> boxed_iter() const override {
    return std::make_unique<It>(inputs_);
  }

 private:
  StackedInputs inputs_;
};

// Rows with values: of an Optional merged index (multivalued inputs refused)
// or of a Multivalued one; the two sources below.
template <bool ALLOW_MULTIVALUED>
class StackedRowsIter final : public ValueIterator<RowId> {
 public:
  explicit StackedRowsIter(StackedInputs inputs) : inputs_(inputs) {}

  std::optional<RowId> next() override {
    while (true) {
      while (pos_ < count_) {
        const uint32_t p = pos_++;
        switch (mode_) {
          case Mode::AllRows: return base_ + p;
          case Mode::Select: return base_ + cursor_->select(p);
          case Mode::OffsetsV1:
            // Version 1 lists every row; only those holding values count.
            if (start_->get_val(p) < start_->get_val(p + 1)) return base_ + p;
            break;
        }
      }
      if (next_input_ >= inputs_.indexes.size()) return std::nullopt;
      load(next_input_++);
    }
  }

 private:
  enum class Mode { AllRows, Select, OffsetsV1 };

  void load(size_t i) {
    base_ = inputs_.first(i);
    pos_ = 0;
    count_ = 0;
    cursor_.reset();
    const auto& kind = inputs_.indexes[i].kind();
    if (std::holds_alternative<ColumnIndex::Full>(kind)) {
      mode_ = Mode::AllRows;
      count_ = inputs_.num_rows(i);
    } else if (const auto* optional = std::get_if<OptionalIndex>(&kind)) {
      select_over(*optional);
    } else if (const auto* multi = std::get_if<MultivaluedIndex>(&kind)) {
      KX_ASSERT_MSG(ALLOW_MULTIVALUED,
                    "No multivalued index is allowed when stacking column index");
      if (const auto* v2 = std::get_if<MultivaluedIndexV2>(&multi->layout())) {
        select_over(v2->optional_index);
      } else {
        mode_ = Mode::OffsetsV1;
        start_ = std::get<MultivaluedIndexV1>(multi->layout()).start_index_column.get();
        count_ = start_->num_vals() - 1;
      }
    }
  }

  void select_over(const OptionalIndex& optional) {
    mode_ = Mode::Select;
    cursor_.emplace(optional.select_cursor());
    count_ = optional.num_non_null_rows();
  }

  StackedInputs inputs_;
  size_t next_input_ = 0;
  Mode mode_ = Mode::AllRows;
  RowId base_ = 0;
  uint32_t pos_ = 0;
  uint32_t count_ = 0;
  std::optional<OptionalIndexSelectCursor> cursor_;
  const ColumnValues<RowId>* start_ = nullptr;
};

// 0, then the running number of values after each row with values.
class StackedStartOffsetsIter final : public ValueIterator<RowId> {
 public:
  explicit StackedStartOffsetsIter(StackedInputs inputs) : inputs_(inputs) {}

  std::optional<RowId> next() override {
    if (!started_) {
      started_ = true;
      return 0;
    }
    while (true) {
      while (pos_ < count_) {
        const uint32_t p = pos_++;
        if (start_ == nullptr) return total_ += 1;
        const RowId a = start_->get_val(p);
        const RowId b = start_->get_val(p + 1);
        // Version 1 rows without values are not listed (StackedRowsIter), so
        // they add no offset either.
        if (skip_empty_ && b <= a) continue;
        return total_ += b - a;
      }
      if (next_input_ >= inputs_.indexes.size()) return std::nullopt;
      load(next_input_++);
    }
  }

 private:
  void load(size_t i) {
    pos_ = 0;
    count_ = 0;
    start_ = nullptr;
    skip_empty_ = false;
    const auto& kind = inputs_.indexes[i].kind();
    if (std::holds_alternative<ColumnIndex::Full>(kind)) {
      count_ = inputs_.num_rows(i);
    } else if (const auto* optional = std::get_if<OptionalIndex>(&kind)) {
      count_ = optional->num_non_null_rows();
    } else if (const auto* multi = std::get_if<MultivaluedIndex>(&kind)) {
      if (const auto* v2 = std::get_if<MultivaluedIndexV2>(&multi->layout())) {
        start_ = v2->start_index_column.get();
      } else {
        start_ = std::get<MultivaluedIndexV1>(multi->layout()).start_index_column.get();
        skip_empty_ = true;
      }
      count_ = start_->num_vals() - 1;
    }
  }

  StackedInputs inputs_;
  bool started_ = false;
  size_t next_input_ = 0;
  uint32_t pos_ = 0;
  uint32_t count_ = 0;
  RowId total_ = 0;  // wraps in 32 bits, as the offsets do
  const ColumnValues<RowId>* start_ = nullptr;
  bool skip_empty_ = false;
};

using StackedOptionalIndex = StackedSource<StackedRowsIter<false>>;
using StackedDocIdsWithValues = StackedSource<StackedRowsIter<true>>;
using StackedStartOffsets = StackedSource<StackedStartOffsetsIter>;

}  // namespace

RowSources stacked_sources(std::span<const ColumnIndex> indexes,
                           const MergeRowOrder::Stacked& order) {
  KX_ASSERT_MSG(order.cumulated_num_rows.size() == indexes.size(),
                "assertion failed: one cumulated row count per input");
  const StackedInputs inputs{indexes, &order.cumulated_num_rows};
  RowSources sources;
  for (const ColumnIndex& index : indexes) {
    sources.cardinality = std::max(sources.cardinality, index.cardinality());
  }
  switch (sources.cardinality) {
    case Cardinality::Full: break;
    case Cardinality::Optional:
      sources.rows = std::make_unique<StackedOptionalIndex>(inputs);
      break;
    case Cardinality::Multivalued:
      sources.rows = std::make_unique<StackedDocIdsWithValues>(inputs);
      sources.start_offsets = std::make_unique<StackedStartOffsets>(inputs);
      break;
  }
  return sources;
}

}  // namespace kestrix_columnar::column_index::detail
