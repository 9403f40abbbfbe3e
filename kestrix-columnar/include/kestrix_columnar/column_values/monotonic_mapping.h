// Typed views of internal values. Columns are stored in an unsigned internal
// form that sorts like the values (U64 for numbers, booleans and dates, U128
// for IP addresses); MonotonicMappingColumn presents a reader of internal
// values as typed values and converts value ranges back, so bounds, minima
// and range searches run on internal values. Mappings are stateless and the
// wrapper is immutable: safe to share between threads.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include "kestrix_columnar/column_values/column_values.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/datetime.h"
#include "kestrix_common/order_preserving.h"

namespace kestrix_columnar::column_values {

using kestrix_common::u128;

// An IPv6 address (IPv4 ones mapped into it), its 16 bytes in network order.
using IpAddr = std::array<uint8_t, 16>;

// The mapping from a value type to its internal form: to_output gives the
// internal value, to_input the value back. to_output is strictly increasing
// and to_input(to_output(x)) == x.
template <class V>
struct StrictlyMonotonicMappingToInternal;

template <>
struct StrictlyMonotonicMappingToInternal<uint64_t> {
  using Input = uint64_t;
  using Output = uint64_t;
  static constexpr uint64_t to_output(uint64_t v) { return v; }
  static constexpr uint64_t to_input(uint64_t v) { return v; }
};

// Row offsets: internal values above 32 bits lose their high bits.
template <>
struct StrictlyMonotonicMappingToInternal<uint32_t> {
  using Input = uint32_t;
  using Output = uint64_t;
  static constexpr uint64_t to_output(uint32_t v) { return v; }
  static constexpr uint32_t to_input(uint64_t v) { return static_cast<uint32_t>(v); }
};

template <>
struct StrictlyMonotonicMappingToInternal<int64_t> {
  using Input = int64_t;
  using Output = uint64_t;
  static constexpr uint64_t to_output(int64_t v) { return kestrix_common::i64_to_u64(v); }
  static constexpr int64_t to_input(uint64_t v) { return kestrix_common::u64_to_i64(v); }
};

// Every double, NaNs included, round-trips bit for bit.
template <>
struct StrictlyMonotonicMappingToInternal<double> {
  using Input = double;
  using Output = uint64_t;
  static constexpr uint64_t to_output(double v) { return kestrix_common::f64_to_u64(v); }
  static constexpr double to_input(uint64_t v) { return kestrix_common::u64_to_f64(v); }
};

// Any non-zero internal value reads as true.
template <>
struct StrictlyMonotonicMappingToInternal<bool> {
  using Input = bool;
  using Output = uint64_t;
  static constexpr uint64_t to_output(bool v) { return v ? 1 : 0; }
  static constexpr bool to_input(uint64_t v) { return v != 0; }
};

// The nanosecond count, mapped like a signed integer; no precision applied.
template <>
struct StrictlyMonotonicMappingToInternal<kestrix_common::DateTime> {
  using Input = kestrix_common::DateTime;
  using Output = uint64_t;
  static constexpr uint64_t to_output(kestrix_common::DateTime v) {
    return kestrix_common::i64_to_u64(v.into_timestamp_nanos());
  }
  static constexpr kestrix_common::DateTime to_input(uint64_t v) {
    return kestrix_common::DateTime::from_timestamp_nanos(kestrix_common::u64_to_i64(v));
  }
};

// The 16 bytes read as a big-endian 128-bit number.
template <>
struct StrictlyMonotonicMappingToInternal<IpAddr> {
  using Input = IpAddr;
  using Output = u128;
  static constexpr u128 to_output(const IpAddr& addr) {
    u128 v = 0;
    for (uint8_t b : addr) v = (v << 8) | b;
    return v;
  }
  static constexpr IpAddr to_input(u128 v) {
    IpAddr addr{};
    for (int i = 15; i >= 0; --i) {
      addr[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
      v >>= 8;
    }
    return addr;
  }
};

template <>
struct StrictlyMonotonicMappingToInternal<u128> {
  using Input = u128;
  using Output = u128;
  static constexpr u128 to_output(u128 v) { return v; }
  static constexpr u128 to_input(u128 v) { return v; }
};

// A mapping with its two directions exchanged: the inverter of a value
// type's mapping turns internal values into that type.
template <class M>
struct StrictlyMonotonicMappingInverter {
  using Input = typename M::Output;
  using Output = typename M::Input;
  static constexpr Output to_output(const Input& v) { return M::to_input(v); }
  static constexpr Input to_input(const Output& v) { return M::to_output(v); }
};

// Internal values to V: what readers wrap codec readers with.
template <class V>
using FromInternal = StrictlyMonotonicMappingInverter<StrictlyMonotonicMappingToInternal<V>>;

// The conversions a columnar merge coerces numerical columns with. They keep
// order but are not strictly increasing (two large integers may share one
// double); the conversions of range bounds back saturate.
namespace detail {
// Truncation toward zero into [lo, hi]; NaN gives 0. lo and hi are exact
// doubles (powers of two or their negatives) so the comparisons are exact.
template <class I>
I saturating_from_f64(double v) {
  if (std::isnan(v)) return 0;
  constexpr double hi = std::is_signed_v<I> ? 9223372036854775808.0 : 18446744073709551616.0;
  constexpr double lo = std::is_signed_v<I> ? -9223372036854775808.0 : 0.0;
  if (v >= hi) return std::numeric_limits<I>::max();
  if (v <= lo) return std::numeric_limits<I>::min();
  return static_cast<I>(v);
}
}  // namespace detail

struct MappingI64ToF64 {
  using Input = int64_t;
  using Output = double;
  static double to_output(int64_t v) { return static_cast<double>(v); }
  static int64_t to_input(double v) { return detail::saturating_from_f64<int64_t>(v); }
};

struct MappingU64ToF64 {
  using Input = uint64_t;
  using Output = double;
  static double to_output(uint64_t v) { return static_cast<double>(v); }
  static uint64_t to_input(double v) { return detail::saturating_from_f64<uint64_t>(v); }
};

// Used only for columns whose minimum is at least 0.
struct MappingI64ToU64 {
  using Input = int64_t;
  using Output = uint64_t;
  static constexpr uint64_t to_output(int64_t v) { return static_cast<uint64_t>(v); }
  static constexpr int64_t to_input(uint64_t v) { return static_cast<int64_t>(v); }
};

// Used only for columns whose maximum is below 2^63.
struct MappingU64ToI64 {
  using Input = uint64_t;
  using Output = int64_t;
  static constexpr int64_t to_output(uint64_t v) { return static_cast<int64_t>(v); }
  static constexpr uint64_t to_input(int64_t v) { return static_cast<uint64_t>(v); }
};

namespace detail {
template <class C>
struct InnerOf {
  using type = C;
  static const C& get(const C& c) { return c; }
};
template <class V>
struct InnerOf<std::shared_ptr<const ColumnValues<V>>> {
  using type = ColumnValues<V>;
  static const ColumnValues<V>& get(const std::shared_ptr<const ColumnValues<V>>& c) { return *c; }
};
}  // namespace detail

// The inner column values C (a codec reader held by value, so that its reads
// need no dynamic dispatch, or a shared handle to any implementation) seen
// through the mapping M. Bounds of range searches are converted once each,
// without clipping or ordering them: the inner values decide.
template <class C, class M>
class MonotonicMappingColumn final
    : public ColumnValuesImpl<MonotonicMappingColumn<C, M>, typename M::Output> {
 public:
  using Input = typename M::Input;
  using Output = typename M::Output;

  explicit MonotonicMappingColumn(C inner) : inner_(std::move(inner)) {}

  Output get_val(RowId row) const final { return M::to_output(inner().get_val(row)); }
  void get_row_ids_for_value_range(const ValueRange<Output>& range, RowRange rows,
                                   std::vector<RowId>& hits) const final {
    inner().get_row_ids_for_value_range(
        ValueRange<Input>{M::to_input(range.low), M::to_input(range.high)}, rows, hits);
  }
  Output min_value() const final { return M::to_output(inner().min_value()); }
  Output max_value() const final { return M::to_output(inner().max_value()); }
  uint32_t num_vals() const final { return inner().num_vals(); }

  const typename detail::InnerOf<C>::type& inner() const { return detail::InnerOf<C>::get(inner_); }

 private:
  C inner_;
};

// The concrete reader behind a handle: the column itself when it is a
// Reader, or the reader a typed wrapper holds by value; null otherwise.
template <class Reader, class V>
const Reader* concrete_reader(const ColumnValues<V>& column) {
  if (const auto* direct = dynamic_cast<const Reader*>(&column)) return direct;
  if constexpr (std::is_same_v<typename Reader::value_type,
                               typename StrictlyMonotonicMappingToInternal<V>::Output>) {
    using Wrapper = MonotonicMappingColumn<Reader, FromInternal<V>>;
    if (const auto* wrapper = dynamic_cast<const Wrapper*>(&column)) return &wrapper->inner();
  }
  return nullptr;
}

// A reader of internal values seen as V, behind a shared handle.
template <class V, class Reader>
std::shared_ptr<const ColumnValues<V>> wrap_internal(Reader reader) {
  return std::make_shared<const MonotonicMappingColumn<Reader, FromInternal<V>>>(std::move(reader));
}

}  // namespace kestrix_columnar::column_values
