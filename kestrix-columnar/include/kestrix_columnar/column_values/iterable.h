// Iterable: a source of column values that can be walked from its first value
// any number of times, yielding the same values in the same order each time.
// Column writers walk it twice: once to estimate, once to write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace kestrix_columnar::column_values {

template <class T>
class ValueIterator {
 public:
  virtual ~ValueIterator() = default;
  // The next value, or none at the end.
  virtual std::optional<T> next() = 0;
};

template <class T>
class Iterable {
 public:
  virtual ~Iterable() = default;
  // A fresh iterator from the first value.
  virtual std::unique_ptr<ValueIterator<T>> boxed_iter() const = 0;
};

// The values of a borrowed span, which must outlive the iterable and its
// iterators. From is widened to T (u32 row offsets to u64, say).
template <class T, class From = T>
class SpanIterable final : public Iterable<T> {
 public:
  explicit SpanIterable(std::span<const From> values) : values_(values) {}

  std::unique_ptr<ValueIterator<T>> boxed_iter() const override {
    return std::make_unique<Iter>(values_);
  }

 private:
  class Iter final : public ValueIterator<T> {
   public:
    explicit Iter(std::span<const From> values) : values_(values) {}
    std::optional<T> next() override {
      if (pos_ == values_.size()) return std::nullopt;
      return static_cast<T>(values_[pos_++]);
    }

   private:
    std::span<const From> values_;
    size_t pos_ = 0;
  };

  std::span<const From> values_;
};

}  // namespace kestrix_columnar::column_values
