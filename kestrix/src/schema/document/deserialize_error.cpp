/*
 * Turns document reading errors into text, as a worded message or as a debug form. Both visit the
 * variant behind kind() with one handler per error alternative and share value_type_name for the
 * names of value types.
 */
#include "kestrix/schema/document/deserialize_error.h"

#include <fmt/core.h>

#include "kx/debug.h"
#include "kx/overloaded.h"

namespace kestrix::schema::document {
namespace {

using kx::Overloaded;

}  // namespace

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::Null: return "Null";
    case ValueType::String: return "String";
    case ValueType::U64: return "U64";
    case ValueType::I64: return "I64";
    case ValueType::F64: return "F64";
    case ValueType::DateTime: return "DateTime";
    case ValueType::Facet: return "Facet";
    case ValueType::Bytes: return "Bytes";
    case ValueType::IpAddr: return "IpAddr";
    case ValueType::Bool: return "Bool";
    case ValueType::PreTokStr: return "PreTokStr";
    case ValueType::Array: return "Array";
    case ValueType::Object: return "Object";
    case ValueType::JSONObject: return "JSONObject";
  }
  // Reached only by a value that none of the cases above handles.
  return "Null";
}

// std::visit needs a handler for each alternative, so a new error kind does not compile until it
// is given a text here and in debug().
std::string DeserializeError::to_string() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& e) {
            return fmt::format("Unsupported Type: {} cannot be deserialized from the given visitor",
                               value_type_name(e.type));
          },
          [](const TypeMismatch& e) {
            return fmt::format("Type Mismatch: Expected {} but found {}",
                               value_type_name(e.expected), value_type_name(e.actual));
          },
          [](const CorruptedValue& e) {
            // io_error is dereferenced without a test, here and in debug(), so a CorruptedValue
            // must carry a non-null one.
            return "The value could not be read: " + e.io_error->to_string();
          },
          [](const Custom& e) { return e.text; },
          [](const UnsupportedVersion& e) {
            // Version 3 with a maximum of 2 reads "Version 3, Max version supported: 2".
            return fmt::format("Version {}, Max version supported: {}", e.version, e.max_supported);
          },
      },
      kind());
}

// Names the alternative and its fields, where to_string() words a message: a Custom error is bare
// text there and wrapped in its name here.
std::string DeserializeError::debug() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedType& e) {
            return kx::DebugTuple("UnsupportedType").raw_field(value_type_name(e.type)).finish();
          },
          [](const TypeMismatch& e) {
            return kx::DebugStruct("TypeMismatch")
                .raw_field("expected", value_type_name(e.expected))
                .raw_field("actual", value_type_name(e.actual))
                .finish();
          },
          [](const CorruptedValue& e) {
            return kx::DebugTuple("CorruptedValue").field(*e.io_error).finish();
          },
          [](const Custom& e) { return kx::DebugTuple("Custom").field(e.text).finish(); },
          [](const UnsupportedVersion& e) {
            return kx::DebugTuple("UnsupportedVersion")
                .field(e.version)
                .field(e.max_supported)
                .finish();
          },
      },
      kind());
}

}  // namespace kestrix::schema::document
