// Term: a field number and one typed value flattened into one byte string
// whose byte order is the order of (field, value): the field number
// big-endian, a type code, then the value bytes in an order-preserving
// encoding (docs/formats/term.md). Indexing keeps one Term as a buffer,
// cuts it back to its prefix and appends each value: a numeric term never
// reallocates. TermView and ValueBytes are borrowed views, valid as long as
// the bytes they look at. Plain values; not synchronised.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/schema/facet.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/field_type.h"
#include "kestrix_common/datetime.h"
#include "kestrix_common/order_preserving.h"
#include "kx/result.h"

namespace kestrix::schema {

// Field number (4 bytes) and type code (1 byte).
inline constexpr size_t TERM_METADATA_LENGTH = 5;
// Ends the path of a JSON term, before the leaf's type code.
inline constexpr uint8_t JSON_END_OF_PATH = 0;

// An IPv6 address (IPv4 addresses in their mapped form) in network order.
using Ipv6Bytes = std::array<uint8_t, 16>;

// The order-preserving 64-bit forms of the 8-byte values and their inverses.
using kestrix_common::f64_to_u64;
using kestrix_common::i64_to_u64;
using kestrix_common::u64_to_f64;
using kestrix_common::u64_to_i64;

// IPv6 text form: lower-case hexadecimal groups, the longest run of two or
// more zero groups shown as "::", IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string ipv6_to_string(const Ipv6Bytes& addr);
// The debug form of an f64: 1.0, 0.1, -0.0, 1e16, 1.5e-5, NaN, inf.
std::string f64_debug(double v);

// The view of a term from offset 4: type code and value bytes.
class ValueBytes {
 public:
  explicit ValueBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Type code and value bytes.
  std::span<const uint8_t> as_slice() const { return bytes_; }
  // The value bytes after the type code (empty when there is none).
  std::span<const uint8_t> value_bytes() const {
    return bytes_.empty() ? bytes_ : bytes_.subspan(1);
  }

  // The type of the first byte; a byte that is not one of the ten codes (or
  // none at all) is refused as data corruption: "The term has an invalid type
  // code".
  [[nodiscard]] kx::Result<Type, KestrixError> typ() const;

  // Typed reads: a value only when the type code matches and the value
  // bytes have the exact length (8 for numbers, dates and booleans, 16 for
  // IP addresses), or are valid UTF-8 for text.
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<kestrix_common::DateTime> as_date() const;
  std::optional<std::string_view> as_str() const;
  std::optional<Facet> as_facet() const;
  std::optional<std::span<const uint8_t>> as_bytes() const;
  std::optional<Ipv6Bytes> as_ip_addr() const;
  // A JSON value split at its first 0x00: the path (segments joined by
  // 0x01) and the leaf's ValueBytes (from its type code). None when the
  // type is not Json, there is no 0x00, or the path is not UTF-8.
  std::optional<std::pair<std::string_view, ValueBytes>> as_json() const;

  // "type=Str, \"hello\"", "type=Json, path=a.b, type=I64, 5", ...; an
  // invalid type code is refused.
  [[nodiscard]] kx::Result<std::string, KestrixError> try_debug() const;

 private:
  std::optional<uint64_t> fast_value(Type type) const;

  std::span<const uint8_t> bytes_;
};

// A term held in bytes owned elsewhere (any length).
class TermView {
 public:
  explicit TermView(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Bytes 0 to 3 as a big-endian number; none for a view shorter than 4.
  std::optional<Field> field() const;
  // From offset 4 (empty when shorter).
  ValueBytes value() const {
    return ValueBytes(bytes_.size() >= 4 ? bytes_.subspan(4) : std::span<const uint8_t>());
  }
  // From offset 5: the term dictionary's key.
  std::span<const uint8_t> serialized_value_bytes() const {
    return bytes_.size() >= TERM_METADATA_LENGTH ? bytes_.subspan(TERM_METADATA_LENGTH)
                                                 : std::span<const uint8_t>();
  }
  std::span<const uint8_t> as_slice() const { return bytes_; }

  // "Term(field=3, type=Str, \"hello\")"; refuses an invalid type code.
  [[nodiscard]] kx::Result<std::string, KestrixError> try_debug() const;
  // As try_debug, with the error text in place of the value when refused.
  std::string debug() const;

 private:
  std::span<const uint8_t> bytes_;
};

class Term {
 public:
  // An empty prefix (field 0, type code 0) with room for the given number
  // of value bytes; set_field_and_type must follow before use.
  static Term with_capacity(size_t value_capacity);
  // The 5-byte prefix, with room for one 8-byte value.
  static Term with_type_and_field(Type type, Field field);

  static Term from_field_u64(Field field, uint64_t value);
  static Term from_field_i64(Field field, int64_t value);
  static Term from_field_f64(Field field, double value);
  static Term from_field_bool(Field field, bool value);
  // The date truncated to whole seconds (toward zero).
  static Term from_field_date(Field field, kestrix_common::DateTime value);
  static Term from_field_text(Field field, std::string_view text);
  static Term from_facet(Field field, const Facet& facet);
  static Term from_field_bytes(Field field, std::span<const uint8_t> bytes);
  static Term from_field_ip_addr(Field field, const Ipv6Bytes& addr);

  // Rewrites the prefix and drops the value bytes; keeps the allocation.
  void set_field_and_type(Field field, Type type);
  // Cut back to the prefix, then the 8-byte encoding (the type code is left
  // as it is).
  void set_u64(uint64_t value) { set_fast_bits(value); }
  void set_i64(int64_t value) { set_fast_bits(i64_to_u64(value)); }
  void set_f64(double value) { set_fast_bits(f64_to_u64(value)); }
  void set_bool(bool value) { set_fast_bits(value ? 1 : 0); }
  void set_date(kestrix_common::DateTime value);
  void set_text(std::string_view text);
  void set_bytes(std::span<const uint8_t> bytes);
  void set_ip_addr(const Ipv6Bytes& addr);

  // Keeps the first len value bytes (after the prefix).
  void truncate_value_bytes(size_t len);
  // Appends bytes at the end; returns the appended part, writable until the
  // next change of the term.
  std::span<uint8_t> append_bytes(std::span<const uint8_t> bytes);
  // Appends a leaf's type code and its 8-byte encoding (after a JSON path);
  // a date is truncated to whole seconds.
  void append_type_and_fast_value(uint64_t value);
  void append_type_and_fast_value(int64_t value);
  void append_type_and_fast_value(double value);
  void append_type_and_fast_value(bool value);
  void append_type_and_fast_value(kestrix_common::DateTime value);
  // Appends the type code 's' and the text.
  void append_type_and_str(std::string_view text);

  Field field() const { return *view().field(); }
  ValueBytes value() const { return view().value(); }
  std::span<const uint8_t> serialized_value_bytes() const {
    return view().serialized_value_bytes();
  }
  // The number of value bytes after the prefix.
  size_t len_bytes() const { return bytes_.size() - TERM_METADATA_LENGTH; }
  std::span<const uint8_t> as_slice() const { return bytes_; }
  TermView view() const { return TermView(bytes_); }
  size_t capacity() const { return bytes_.capacity(); }

  [[nodiscard]] kx::Result<std::string, KestrixError> try_debug() const {
    return view().try_debug();
  }
  std::string debug() const { return view().debug(); }

  bool operator==(const Term&) const = default;
  auto operator<=>(const Term&) const = default;

 private:
  Term() = default;
  void set_fast_bits(uint64_t bits);
  void append_fast_bits(Type type, uint64_t bits);

  std::vector<uint8_t> bytes_;  // never shorter than the prefix
};

}  // namespace kestrix::schema

template <>
struct std::hash<kestrix::schema::Term> {
  size_t operator()(const kestrix::schema::Term& term) const {
    const auto bytes = term.as_slice();
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
};
