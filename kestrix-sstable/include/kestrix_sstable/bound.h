// A bound of a range: included, excluded or absent. Plain value.
#pragma once

#include <string>
#include <utility>

namespace kestrix_sstable {

enum class BoundKind { Included, Excluded, Unbounded };

template <class T>
class Bound {
 public:
  static Bound included(T value) { return Bound(BoundKind::Included, std::move(value)); }
  static Bound excluded(T value) { return Bound(BoundKind::Excluded, std::move(value)); }
  static Bound unbounded() { return Bound(BoundKind::Unbounded, T{}); }

  BoundKind kind() const { return kind_; }
  bool is_unbounded() const { return kind_ == BoundKind::Unbounded; }
  // Meaningless for an absent bound.
  const T& value() const { return value_; }

  bool operator==(const Bound&) const = default;

 private:
  Bound(BoundKind kind, T value) : kind_(kind), value_(std::move(value)) {}

  BoundKind kind_;
  T value_;
};

}  // namespace kestrix_sstable
