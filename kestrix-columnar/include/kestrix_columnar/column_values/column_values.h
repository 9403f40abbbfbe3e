// ColumnValues<T>: the read interface over the values of one column, a dense
// sequence addressed by row id. Codec readers implement it through
// ColumnValuesImpl, which compiles the batch reads and the range scan against
// the reader's own get_val, so a batch costs one virtual call, not one per
// value. Implementations are immutable once built and safe to read from any
// number of threads; holders find the concrete reader with dynamic_cast.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kx/assert.h"

namespace kestrix_columnar::column_values {

// A row of a column: a position in its values, not a document id.
using RowId = uint32_t;

// Both bounds inclusive; low > high holds no value.
template <class T>
struct ValueRange {
  T low;
  T high;
};

// The half-open row range [begin, end).
struct RowRange {
  RowId begin = 0;
  RowId end = 0;
};

template <class T>
class ColumnValues;

// A lazy walk over get_val(0) .. get_val(num_vals - 1) in row order. It reads
// from the column values it was made from and must not outlive them.
template <class T>
class ColumnValuesIter {
 public:
  ColumnValuesIter(const ColumnValues<T>& values, uint32_t num_vals)
      : values_(&values), row_(0), end_(num_vals) {}

  std::optional<T> next() {
    if (row_ >= end_) return std::nullopt;
    return values_->get_val(row_++);
  }
  // Moves past n values without reading them.
  void skip(uint64_t n) { row_ = n >= end_ - row_ ? end_ : static_cast<uint32_t>(row_ + n); }
  uint32_t remaining() const { return end_ - row_; }

  // Range-for support: for (T v : column.iter()) ...
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using reference = T;
    using pointer = void;
    iterator() = default;
    iterator(const ColumnValues<T>* values, uint32_t row) : values_(values), row_(row) {}
    T operator*() const { return values_->get_val(row_); }
    iterator& operator++() {
      ++row_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++row_;
      return before;
    }
    bool operator==(const iterator& other) const { return row_ == other.row_; }

   private:
    const ColumnValues<T>* values_ = nullptr;
    uint32_t row_ = 0;
  };
  iterator begin() const { return iterator(values_, row_); }
  iterator end() const { return iterator(values_, end_); }

 private:
  const ColumnValues<T>* values_;
  uint32_t row_;
  uint32_t end_;
};

template <class T>
class ColumnValues {
 public:
  using value_type = T;

  virtual ~ColumnValues() = default;

  // The value of a row below num_vals(). What a reader answers beyond that is
  // its own affair, but it never reads outside its bytes.
  virtual T get_val(RowId row) const = 0;
  // output[i] = get_val(rows[i]); rows in any order, repeats allowed. The two
  // spans must have the same length (assertion).
  virtual void get_vals(std::span<const RowId> rows, std::span<T> output) const = 0;
  // The same, every element set present: whether a document has a value is
  // the column index's business.
  virtual void get_vals_opt(std::span<const RowId> rows,
                            std::span<std::optional<T>> output) const = 0;
  // output[i] = get_val(low 32 bits of first_row + i).
  virtual void get_range(uint64_t first_row, std::span<T> output) const = 0;
  // Adds to hits, in increasing order, every row of the row range (bounded
  // by num_vals()) whose value lies in the value range. The shared scan keeps
  // what hits held; some readers replace it, so callers pass an empty list.
  virtual void get_row_ids_for_value_range(const ValueRange<T>& range, RowRange rows,
                                           std::vector<RowId>& hits) const = 0;
  // The bounds the codec recorded: every value lies in [min_value, max_value].
  virtual T min_value() const = 0;
  virtual T max_value() const = 0;
  virtual uint32_t num_vals() const = 0;

  ColumnValuesIter<T> iter() const { return ColumnValuesIter<T>(*this, num_vals()); }
};

// The shared operations over any row reader (a callable RowId -> T); exposed
// so that readers with a search of their own can still fall back to them.
// output[i] = get(rows[i]), four rows a step; Out is T, or std::optional<T>
// for get_vals_opt (every element set present).
template <class Out, class Get>
void get_vals_with(const Get& get, std::span<const RowId> rows, std::span<Out> output) {
  KX_ASSERT_MSG(rows.size() == output.size(), "assertion failed: indexes.len() == output.len()");
  const size_t n = rows.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    output[i] = get(rows[i]);
    output[i + 1] = get(rows[i + 1]);
    output[i + 2] = get(rows[i + 2]);
    output[i + 3] = get(rows[i + 3]);
  }
  for (; i < n; ++i) output[i] = get(rows[i]);
}

template <class T, class Get>
void get_range_with(const Get& get, uint64_t first_row, std::span<T> output) {
  for (size_t i = 0; i < output.size(); ++i) {
    output[i] = get(static_cast<RowId>(first_row + i));
  }
}

// Scans every row of [begin, min(end, num_vals)); never clears hits, never
// looks at the recorded bounds. Each row is written at the end of hits and
// kept by counting the comparison, with no branch on it, a chunk of rows at
// a time (so that hits grows by at most a chunk beyond its matches).
template <class T, class Get>
void scan_row_ids_for_value_range(const Get& get, uint32_t num_vals, const ValueRange<T>& range,
                                  RowRange rows, std::vector<RowId>& hits) {
  constexpr RowId CHUNK = 4096;
  const RowId end = rows.end < num_vals ? rows.end : num_vals;
  for (RowId begin = rows.begin; begin < end;) {
    const RowId chunk_end = end - begin > CHUNK ? begin + CHUNK : end;
    const size_t kept = hits.size();
    hits.resize(kept + (chunk_end - begin));
    RowId* out = hits.data() + kept;
    size_t n = 0;
    for (RowId row = begin; row < chunk_end; ++row) {
      const T v = get(row);
      out[n] = row;
      n += static_cast<size_t>(range.low <= v) & static_cast<size_t>(v <= range.high);
    }
    hits.resize(kept + n);
    begin = chunk_end;
  }
}

// The base of every implementation: Derived (declared final, with a final
// get_val) gets the shared operations bound to its own get_val.
template <class Derived, class T>
class ColumnValuesImpl : public ColumnValues<T> {
 public:
  void get_vals(std::span<const RowId> rows, std::span<T> output) const override {
    get_vals_with<T>(getter(), rows, output);
  }
  void get_vals_opt(std::span<const RowId> rows,
                    std::span<std::optional<T>> output) const override {
    get_vals_with<std::optional<T>>(getter(), rows, output);
  }
  void get_range(uint64_t first_row, std::span<T> output) const override {
    get_range_with<T>(getter(), first_row, output);
  }
  void get_row_ids_for_value_range(const ValueRange<T>& range, RowRange rows,
                                   std::vector<RowId>& hits) const override {
    scan_row_ids_for_value_range<T>(getter(), self().num_vals(), range, rows, hits);
  }

 protected:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
  auto getter() const {
    return [this](RowId row) { return self().get_val(row); };
  }
};

// Values held in a vector with their minimum and maximum (0 for none when T
// is numeric): the plain column that lines are trained on, and a reference.
template <class T>
class VecColumn final : public ColumnValuesImpl<VecColumn<T>, T> {
 public:
  explicit VecColumn(std::vector<T> values) : values_(std::move(values)) {
    if (!values_.empty()) {
      min_ = max_ = values_[0];
      for (const T& v : values_) {
        if (v < min_) min_ = v;
        if (max_ < v) max_ = v;
      }
    }
  }

  T get_val(RowId row) const final { return values_[row]; }
  T min_value() const final { return min_; }
  T max_value() const final { return max_; }
  uint32_t num_vals() const final { return static_cast<uint32_t>(values_.size()); }
  const std::vector<T>& values() const { return values_; }

 private:
  std::vector<T> values_;
  T min_{};
  T max_{};
};

}  // namespace kestrix_columnar::column_values
