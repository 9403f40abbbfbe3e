// The kinds of value the stored-document reader announces, and the one error
// record it reports. Plain values; copies share the I/O error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "kx/io_error.h"
#include "kx/variant_error.h"

namespace kestrix::schema::document {

enum class ValueType {
  Null,
  String,
  U64,
  I64,
  F64,
  DateTime,
  Facet,
  Bytes,
  IpAddr,
  Bool,
  PreTokStr,
  Array,
  Object,
  JSONObject,
};

std::string_view value_type_name(ValueType type);

struct DeserializeErrorVariants {
  struct UnsupportedType {
    ValueType type;
  };
  struct TypeMismatch {
    ValueType expected;
    ValueType actual;
  };
  struct CorruptedValue {
    std::shared_ptr<const kx::IoError> io_error;
  };
  struct Custom {
    std::string text;
  };
  struct UnsupportedVersion {
    uint32_t version;
    uint32_t max_supported;
  };
  using Kind =
      std::variant<UnsupportedType, TypeMismatch, CorruptedValue, Custom, UnsupportedVersion>;
};

class DeserializeError : public kx::VariantError<DeserializeError, DeserializeErrorVariants> {
 public:
  using VariantError::VariantError;
  // An I/O error becomes CorruptedValue.
  DeserializeError(kx::IoError io_error)  // NOLINT
      : VariantError(CorruptedValue{std::make_shared<const kx::IoError>(std::move(io_error))}) {}

  std::string to_string() const;
  std::string debug() const;
};

}  // namespace kestrix::schema::document
