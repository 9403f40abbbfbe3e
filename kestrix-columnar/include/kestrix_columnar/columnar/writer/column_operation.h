// The operations of a column's in-memory log: a new row starts, or a value
// of the current row. Each is a metadata byte (payload length in bits 0-5,
// operation in bits 6-7) and a payload of as few little-endian bytes as hold
// the number. The log never reaches a file, but the columnar serialiser
// decodes it, so the form is exact; a log that does not decode is a broken
// invariant and stops the program. Pure functions.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <variant>

#include "kestrix_columnar/column_values/monotonic_mapping.h"
#include "kestrix_columnar/value.h"
#include "kestrix_common/byte_order.h"
#include "kx/assert.h"

namespace kestrix_columnar::columnar::writer {

using RowId = uint32_t;
using column_values::IpAddr;

// A column's value kinds: bool, IPv6 address, number, or the unordered id of
// a bytes or str value in its column's dictionary.
struct UnorderedId {
  uint32_t id = 0;
  bool operator==(const UnorderedId&) const = default;
};

struct NewRow {
  RowId row = 0;
  bool operator==(const NewRow&) const = default;
};

// The longest operation: metadata and a 16-byte address.
inline constexpr size_t MAX_OPERATION_LEN = 17;

namespace detail {

// The bytes that hold v (none for 0).
inline uint8_t significant_bytes(uint64_t v) {
  return static_cast<uint8_t>((64 - std::countl_zero(v) + 7) / 8);
}

[[noreturn]] void invalid_operation(const char* what);

// Payload codecs per value kind: write returns the payload length; read
// takes the whole payload.
template <class V>
struct Payload;

template <>
struct Payload<bool> {
  static uint8_t write(bool v, uint8_t* out) {
    out[0] = v ? 1 : 0;
    return 1;
  }
  static bool read(std::span<const uint8_t> payload) {
    if (payload.empty()) invalid_operation("empty bool payload");
    return payload[0] == 1;
  }
};

template <>
struct Payload<IpAddr> {
  static uint8_t write(const IpAddr& v, uint8_t* out) {
    std::memcpy(out, v.data(), 16);
    return 16;
  }
  static IpAddr read(std::span<const uint8_t> payload) {
    if (payload.size() < 16) invalid_operation("IPv6 payload under 16 bytes");
    IpAddr addr;
    std::memcpy(addr.data(), payload.data(), 16);
    return addr;
  }
};

template <>
struct Payload<UnorderedId> {
  static uint8_t write(UnorderedId v, uint8_t* out) {
    const uint8_t n = significant_bytes(v.id);
    kestrix_common::store_le(v.id, out);  // the buffer has room for 4
    return n;
  }
  static UnorderedId read(std::span<const uint8_t> payload) {
    if (payload.size() > 4) invalid_operation("unordered id payload over 4 bytes");
    return {static_cast<uint32_t>(kestrix_common::load_le_n(payload.data(), payload.size()))};
  }
};

template <>
struct Payload<NumericalValue> {
  static uint8_t write(const NumericalValue& v, uint8_t* out) {
    out[0] = static_cast<uint8_t>(v.numerical_type());
    uint64_t bits = 0;
    uint8_t n = 8;
    switch (v.numerical_type()) {
      case NumericalType::I64: {
        const int64_t i = v.as_i64();
        bits = (static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63);
        n = significant_bytes(bits);
        break;
      }
      case NumericalType::U64:
        bits = v.as_u64();
        n = significant_bytes(bits);
        break;
      case NumericalType::F64: bits = std::bit_cast<uint64_t>(v.as_f64()); break;
    }
    kestrix_common::store_le(bits, out + 1);
    return static_cast<uint8_t>(1 + n);
  }
  static NumericalValue read(std::span<const uint8_t> payload) {
    if (payload.empty()) invalid_operation("empty numerical payload");
    const std::optional<NumericalType> type = numerical_type_from_code(payload[0]);
    if (!type) invalid_operation("numerical type code: InvalidData");
    const std::span<const uint8_t> rest = payload.subspan(1);
    if (rest.size() > 8) invalid_operation("numerical payload over 8 value bytes");
    const uint64_t bits = kestrix_common::load_le_n(rest.data(), rest.size());
    switch (*type) {
      case NumericalType::I64:
        return NumericalValue::I64(static_cast<int64_t>((bits >> 1) ^ (0 - (bits & 1))));
      case NumericalType::U64: return NumericalValue::U64(bits);
      case NumericalType::F64: return NumericalValue::F64(std::bit_cast<double>(bits));
    }
    invalid_operation("numerical type code: InvalidData");
  }
};

}  // namespace detail

// One operation of a log whose values are V.
template <class V>
struct ColumnOperation {
  std::variant<NewRow, V> op;

  static ColumnOperation new_row(RowId row) { return {NewRow{row}}; }
  static ColumnOperation value(V v) { return {std::move(v)}; }

  // The bytes of the operation: a view into `buf`.
  std::span<const uint8_t> serialize(std::array<uint8_t, MAX_OPERATION_LEN + 8>& buf) const {
    uint8_t len = 0;
    uint8_t code = 0;
    if (const NewRow* row = std::get_if<NewRow>(&op)) {
      len = detail::significant_bytes(row->row);
      kestrix_common::store_le(row->row, buf.data() + 1);
    } else {
      len = detail::Payload<V>::write(std::get<V>(op), buf.data() + 1);
      code = 1;
    }
    buf[0] = static_cast<uint8_t>(code << 6 | len);
    return std::span<const uint8_t>(buf.data(), size_t{1} + len);
  }

  // The next operation of a log, advancing `bytes` past it; none at the end.
  static std::optional<ColumnOperation> deserialize(std::span<const uint8_t>& bytes) {
    if (bytes.empty()) return std::nullopt;
    const uint8_t meta = bytes[0];
    const uint8_t code = meta >> 6;
    if (code > 1) detail::invalid_operation(nullptr);
    const size_t len = meta & 0x3F;
    if (bytes.size() - 1 < len) detail::invalid_operation("payload past the end of the log");
    const std::span<const uint8_t> payload = bytes.subspan(1, len);
    bytes = bytes.subspan(1 + len);
    if (code == 0) {
      if (len > 4) detail::invalid_operation("new row payload over 4 bytes");
      return new_row(static_cast<RowId>(kestrix_common::load_le_n(payload.data(), len)));
    }
    return value(detail::Payload<V>::read(payload));
  }

  bool operator==(const ColumnOperation&) const = default;
};

}  // namespace kestrix_columnar::columnar::writer
