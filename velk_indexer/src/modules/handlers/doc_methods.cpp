#include <limits>

#include "doc_methods_impl.h"
#include "velk_indexer/document.h"

namespace velk::indexer {

namespace {

using EngineType = kestrix::schema::FieldType;
using kestrix::schema::Term;

RpcError invalid(std::string message) { return RpcError{INVALID_PARAMS, std::move(message), {}}; }

}  // namespace

kx::Result<Term, RpcError> delete_term_for(const kestrix::schema::Schema& schema,
                                           std::string_view field_name, const Json& value) {
  auto found = schema.get_field(field_name);
  if (found.is_err()) {
    const AppError error(AppError::FieldNotFound{std::string(field_name)});
    return kx::Err(RpcError{error.code(), error.to_string(), {}});
  }
  const kestrix::schema::Field field = found.value();
  if (!value.is_string() && !value.is_number()) {
    return kx::Err(invalid("Value must be string or number"));
  }
  const EngineType::Kind kind = schema.get_field_entry(field).field_type().kind();
  // Integers beyond 64 bits reach us as floating-point numbers.
  if (value.is_number_float() && kind != EngineType::Kind::F64) {
    return kx::Err(invalid("Invalid numeric value"));
  }
  switch (kind) {
    case EngineType::Kind::Str:
      if (value.is_string()) {
        return Term::from_field_text(field, value.get_ref<const std::string&>());
      }
      break;
    case EngineType::Kind::U64:
      if (value.is_number_unsigned()) return Term::from_field_u64(field, value.get<uint64_t>());
      if (value.is_number_integer()) {
        const auto number = value.get<int64_t>();
        if (number < 0) return kx::Err(invalid("Invalid numeric value"));
        return Term::from_field_u64(field, static_cast<uint64_t>(number));
      }
      break;
    case EngineType::Kind::I64:
      if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return kx::Err(invalid("Invalid numeric value"));
        }
        return Term::from_field_i64(field, static_cast<int64_t>(number));
      }
      if (value.is_number_integer()) return Term::from_field_i64(field, value.get<int64_t>());
      break;
    case EngineType::Kind::F64:
      if (value.is_number()) return Term::from_field_f64(field, value.get<double>());
      break;
    default: break;
  }
  return kx::Err(invalid("Value does not match the type of field: " + std::string(field_name)));
}

}  // namespace velk::indexer
