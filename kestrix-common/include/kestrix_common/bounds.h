// Range bounds (inclusive, exclusive or unbounded) and their transformation,
// with which range queries turn bounds of terms into bounds of stored values.
// Plain values.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "kx/assert.h"
#include "kx/result.h"

namespace kestrix_common {

enum class BoundKind { Included, Excluded, Unbounded };

template <class T>
class Bound {
 public:
  static Bound included(T value) { return Bound(BoundKind::Included, std::move(value)); }
  static Bound excluded(T value) { return Bound(BoundKind::Excluded, std::move(value)); }
  static Bound unbounded() { return Bound(BoundKind::Unbounded, std::nullopt); }

  BoundKind kind() const { return kind_; }
  bool is_unbounded() const { return kind_ == BoundKind::Unbounded; }
  // The value of an inclusive or exclusive bound, nullptr when unbounded.
  const T* value() const { return value_.has_value() ? &*value_ : nullptr; }

  bool operator==(const Bound&) const = default;

 private:
  Bound(BoundKind kind, std::optional<T> value) : kind_(kind), value_(std::move(value)) {}
  template <class U>
  friend class Bound;

  BoundKind kind_;
  std::optional<T> value_;
};

// Bounds over byte keys (K is a byte vector or a span of bytes), compared in
// byte order.
namespace detail {
// The key against the value of a bound that is not unbounded.
template <class K>
std::strong_ordering compare_to_bound(std::span<const uint8_t> key, const Bound<K>& bound) {
  const K& value = *bound.value();
  return std::lexicographical_compare_three_way(key.begin(), key.end(), value.begin(), value.end());
}
}  // namespace detail

// As a lower bound: whether the key lies below it (or on it, when excluded).
template <class K>
bool is_below(const Bound<K>& lower, std::span<const uint8_t> key) {
  if (lower.is_unbounded()) return false;
  const auto cmp = detail::compare_to_bound(key, lower);
  return lower.kind() == BoundKind::Included ? cmp < 0 : cmp <= 0;
}

// As an upper bound: whether the key lies beyond it (or on it, when excluded).
template <class K>
bool is_above(const Bound<K>& upper, std::span<const uint8_t> key) {
  if (upper.is_unbounded()) return false;
  const auto cmp = detail::compare_to_bound(key, upper);
  return upper.kind() == BoundKind::Included ? cmp > 0 : cmp >= 0;
}

// The bound of the same kind over f(value); f is not called when unbounded.
template <class T, class F>
auto map_bound(const Bound<T>& bound, F&& f)
    -> Bound<std::decay_t<std::invoke_result_t<F, const T&>>> {
  using U = std::decay_t<std::invoke_result_t<F, const T&>>;
  switch (bound.kind()) {
    case BoundKind::Included: return Bound<U>::included(std::forward<F>(f)(*bound.value()));
    case BoundKind::Excluded: return Bound<U>::excluded(std::forward<F>(f)(*bound.value()));
    case BoundKind::Unbounded: break;
  }
  return Bound<U>::unbounded();
}

// The same for a transformation that can fail (returns a kx::Result): the
// first error is returned.
template <class T, class F>
auto try_map_bound(const Bound<T>& bound, F&& f) {
  using R = std::decay_t<std::invoke_result_t<F, const T&>>;
  using U = typename R::value_type;
  using Out = kx::Result<Bound<U>, typename R::error_type>;
  if (bound.is_unbounded()) return Out(Bound<U>::unbounded());
  R mapped = std::forward<F>(f)(*bound.value());
  if (mapped.is_err()) return Out(kx::Err(std::move(mapped).error()));
  return Out(bound.kind() == BoundKind::Included ? Bound<U>::included(std::move(mapped).value())
                                                 : Bound<U>::excluded(std::move(mapped).value()));
}

template <class T>
struct BoundsRange {
  Bound<T> lower_bound;
  Bound<T> upper_bound;

  BoundsRange(Bound<T> lower, Bound<T> upper)
      : lower_bound(std::move(lower)), upper_bound(std::move(upper)) {}

  // Both bounds through f, kinds kept; f is not called for an unbounded side.
  template <class F>
  auto map_bound(F&& f) const {
    using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
    return BoundsRange<U>(kestrix_common::map_bound(lower_bound, f),
                          kestrix_common::map_bound(upper_bound, f));
  }

  template <class F>
  auto try_map_bound(F&& f) const {
    using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
    using U = typename R::value_type;
    using Out = kx::Result<BoundsRange<U>, typename R::error_type>;
    auto lower = kestrix_common::try_map_bound(lower_bound, f);
    if (lower.is_err()) return Out(kx::Err(std::move(lower).error()));
    auto upper = kestrix_common::try_map_bound(upper_bound, f);
    if (upper.is_err()) return Out(kx::Err(std::move(upper).error()));
    return Out(BoundsRange<U>(std::move(lower).value(), std::move(upper).value()));
  }

  bool operator==(const BoundsRange&) const = default;
};

}  // namespace kestrix_common
