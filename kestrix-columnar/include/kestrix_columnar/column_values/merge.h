// The values of one merged column in output order, as a re-iterable source
// for the value codecs (which walk it twice: statistics, then writing).
// Stacked: every value of each present input in stored order. Shuffled: for
// each output row, the values of its input row, read through that input's
// column index. Nothing is copied; one thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/column_values/iterable.h"
#include "kestrix_columnar/columnar/merge/merge_mapping.h"
#include "kx/assert.h"

namespace kestrix_columnar::column_values {

// One index and one optional values handle per input (null where the input's
// column is absent; its index is then Empty). Borrows all three, which must
// outlive it and its iterators. Under Shuffled every segment_ord must lie
// below the number of inputs.
template <class T>
class MergedColumnValues final : public Iterable<T> {
 public:
  using Values = std::shared_ptr<const ColumnValues<T>>;

  MergedColumnValues(std::span<const column_index::ColumnIndex> indexes,
                     std::span<const Values> values, const columnar::merge::MergeRowOrder& order)
      : indexes_(indexes), values_(values), order_(&order) {
    KX_ASSERT(indexes.size() == values.size());
  }

  std::unique_ptr<ValueIterator<T>> boxed_iter() const override {
    if (order_->stacked() != nullptr) return std::make_unique<StackedIter>(values_);
    return std::make_unique<ShuffledIter>(indexes_, values_, order_->shuffled()->new_row_addresses);
  }

 private:
  // Reads each input's values a chunk at a time.
  class StackedIter final : public ValueIterator<T> {
   public:
    explicit StackedIter(std::span<const Values> values) : values_(values) {}
    std::optional<T> next() override {
      while (pos_ == len_) {
        if (!refill()) return std::nullopt;
      }
      return chunk_[pos_++];
    }

   private:
    bool refill() {
      while (input_ < values_.size()) {
        const ColumnValues<T>* values = values_[input_].get();
        if (values != nullptr && row_ < values->num_vals()) {
          len_ = std::min<size_t>(chunk_.size(), values->num_vals() - row_);
          values->get_range(row_, std::span<T>(chunk_.data(), len_));
          row_ += static_cast<uint32_t>(len_);
          pos_ = 0;
          return true;
        }
        ++input_;
        row_ = 0;
      }
      return false;
    }

    std::span<const Values> values_;
    size_t input_ = 0;
    uint32_t row_ = 0;
    std::array<T, 256> chunk_{};
    size_t pos_ = 0;
    size_t len_ = 0;
  };

  class ShuffledIter final : public ValueIterator<T> {
   public:
    ShuffledIter(std::span<const column_index::ColumnIndex> indexes, std::span<const Values> values,
                 const std::vector<columnar::merge::RowAddress>& addresses)
        : indexes_(indexes), values_(values), addresses_(&addresses) {}
    std::optional<T> next() override {
      while (row_ >= end_) {
        if (pos_ >= addresses_->size()) return std::nullopt;
        const columnar::merge::RowAddress& address = (*addresses_)[pos_++];
        KX_ASSERT_MSG(address.segment_ord < values_.size(),
                      "assertion failed: segment_ord within the inputs");
        current_ = values_[address.segment_ord].get();
        if (current_ == nullptr) continue;
        const RowRange rows = indexes_[address.segment_ord].value_row_ids(address.row_id);
        row_ = rows.begin;
        end_ = rows.end;
      }
      return current_->get_val(row_++);
    }

   private:
    std::span<const column_index::ColumnIndex> indexes_;
    std::span<const Values> values_;
    const std::vector<columnar::merge::RowAddress>* addresses_;
    size_t pos_ = 0;
    const ColumnValues<T>* current_ = nullptr;
    RowId row_ = 0;
    RowId end_ = 0;
  };

  std::span<const column_index::ColumnIndex> indexes_;
  std::span<const Values> values_;
  const columnar::merge::MergeRowOrder* order_;
};

}  // namespace kestrix_columnar::column_values
