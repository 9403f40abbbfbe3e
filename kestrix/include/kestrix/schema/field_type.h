// FieldType: one of the ten value kinds of a field, with its options record,
// and Type, the one-byte value type that terms carry after their field
// number. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrix/schema/bytes_options.h"
#include "kestrix/schema/date_options.h"
#include "kestrix/schema/facet_options.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/schema/ip_addr_options.h"
#include "kestrix/schema/json_object_options.h"
#include "kestrix/schema/numeric_options.h"
#include "kestrix/schema/text_options.h"

namespace kestrix::schema {

// The value type of a term; the enumerator's value is its code byte.
enum class Type : uint8_t {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};

constexpr uint8_t to_code(Type type) { return static_cast<uint8_t>(type); }
// The type of a code byte; none for a byte that is not one of the ten codes.
std::optional<Type> type_from_code(uint8_t code);
// "Str", "U64", "I64", "F64", "Bool", "Date", "Facet", "Bytes", "Json", "IpAddr".
std::string_view debug_name(Type type);

// The type codes of the field type variants, by variant number.
inline constexpr std::string_view TYPE_CODES = "suifodhbjp";

class FieldType {
 public:
  // The variants; their order fixes the variant numbers 0 to 9.
  enum class Kind : uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };
  static constexpr int NUM_KINDS = 10;

  static FieldType str(TextOptions options) { return FieldType(Kind::Str, std::move(options)); }
  static FieldType u64(NumericOptions options) { return FieldType(Kind::U64, options); }
  static FieldType i64(NumericOptions options) { return FieldType(Kind::I64, options); }
  static FieldType f64(NumericOptions options) { return FieldType(Kind::F64, options); }
  static FieldType boolean(NumericOptions options) { return FieldType(Kind::Bool, options); }
  static FieldType date(DateOptions options) { return FieldType(Kind::Date, options); }
  static FieldType facet(FacetOptions options) { return FieldType(Kind::Facet, options); }
  static FieldType bytes(BytesOptions options) { return FieldType(Kind::Bytes, options); }
  static FieldType json_object(JsonObjectOptions options) {
    return FieldType(Kind::JsonObject, std::move(options));
  }
  static FieldType ip_addr(IpAddrOptions options) { return FieldType(Kind::IpAddr, options); }

  Kind kind() const { return kind_; }
  // The value type of the field's terms.
  Type value_type() const { return static_cast<Type>(TYPE_CODES[static_cast<size_t>(kind_)]); }

  // The options record of the variant; null for another variant.
  const TextOptions* as_text() const { return std::get_if<TextOptions>(&options_); }
  const NumericOptions* as_numeric() const { return std::get_if<NumericOptions>(&options_); }
  const DateOptions* as_date() const { return std::get_if<DateOptions>(&options_); }
  const FacetOptions* as_facet() const { return std::get_if<FacetOptions>(&options_); }
  const BytesOptions* as_bytes() const { return std::get_if<BytesOptions>(&options_); }
  const JsonObjectOptions* as_json_object() const {
    return std::get_if<JsonObjectOptions>(&options_);
  }
  const IpAddrOptions* as_ip_addr() const { return std::get_if<IpAddrOptions>(&options_); }

  bool is_indexed() const;
  bool is_stored() const;
  bool is_fast() const;
  bool has_fieldnorms() const;

  // The indexing options of a text or JSON object field; null when the
  // field has none and for every other variant.
  const TextFieldIndexing* indexing_options() const;
  // The fast-field option of a text or JSON object field; null otherwise.
  const FastFieldTextOptions* fast_field_text_options() const;

  // What the field's postings record: the record option of the indexing
  // options for text and JSON object fields, Basic for the other variants
  // when indexed, and none for a field that is not indexed. Facets: Basic.
  std::optional<IndexRecordOption> index_record_option() const;

  // "text", "u64", ..., "ip_addr".
  std::string_view json_type_name() const { return json_type_name(kind_); }
  static std::string_view json_type_name(Kind kind);
  // "Str", "U64", ..., "IpAddr".
  static std::string_view kind_name(Kind kind);

  // The variant name with its options record: Str(TextOptions { .. }).
  std::string debug() const;

  bool operator==(const FieldType&) const = default;

 private:
  using Options = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                               JsonObjectOptions, IpAddrOptions>;
  FieldType(Kind kind, Options options) : kind_(kind), options_(std::move(options)) {}

  Kind kind_;
  Options options_;
};

}  // namespace kestrix::schema
