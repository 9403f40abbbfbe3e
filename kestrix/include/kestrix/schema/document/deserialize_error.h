// The kinds of value the stored-document reader announces, and the one error
// record it reports. Plain values; copies share the I/O error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kx/io_error.h"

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

class DeserializeError {
 public:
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

  DeserializeError(Kind kind) : kind_(std::move(kind)) {}  // NOLINT
  // Any one variant converts into the error.
  template <class V, class = std::enable_if_t<std::is_constructible_v<Kind, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, DeserializeError> &&
                                              !std::is_same_v<std::decay_t<V>, Kind>>>
  DeserializeError(V&& variant) : kind_(std::forward<V>(variant)) {}  // NOLINT
  // An I/O error becomes CorruptedValue.
  DeserializeError(kx::IoError io_error)  // NOLINT
      : kind_(CorruptedValue{std::make_shared<const kx::IoError>(std::move(io_error))}) {}

  const Kind& kind() const { return kind_; }
  std::string to_string() const;
  std::string debug() const;

 private:
  Kind kind_;
};

}  // namespace kestrix::schema::document
