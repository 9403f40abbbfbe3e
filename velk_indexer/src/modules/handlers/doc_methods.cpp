#include "doc_methods_impl.h"
#include "params_impl.h"
#include "velk_indexer/document.h"
#include "velk_indexer/error_response.h"
#include "velk_indexer/handler.h"
#include "velk_indexer/query/query_translation.h"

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
  // The number kinds left are integers; the query translation's
  // conversions then refuse only those outside the field's range.
  switch (kind) {
    case EngineType::Kind::Str:
      if (value.is_string()) {
        return Term::from_field_text(field, value.get_ref<const std::string&>());
      }
      break;
    case EngineType::Kind::U64:
      if (value.is_number()) {
        AppResult<uint64_t> number = json_to_u64(value);
        if (number.is_err()) return kx::Err(invalid("Invalid numeric value"));
        return Term::from_field_u64(field, *number);
      }
      break;
    case EngineType::Kind::I64:
      if (value.is_number()) {
        AppResult<int64_t> number = json_to_i64(value);
        if (number.is_err()) return kx::Err(invalid("Invalid numeric value"));
        return Term::from_field_i64(field, *number);
      }
      break;
    case EngineType::Kind::F64:
      if (value.is_number()) {
        AppResult<double> number = json_to_f64(value);
        if (number.is_ok()) return Term::from_field_f64(field, *number);
      }
      break;
    default: break;
  }
  return kx::Err(invalid("Value does not match the type of field: " + std::string(field_name)));
}

// doc.add, doc.add_batch, doc.delete: each writer call under the handle's
// writer lock, held for that one call.

boost::asio::awaitable<RpcResponse> RpcHandler::handle_doc_add(Json id, Json params) const {
  auto read = DocAddParams::from_json(params);
  if (read.is_err()) co_return invalid_params(std::move(id), read.error().message());
  AppResult<SharedIndexHandle> handle = co_await get_selected_index();
  if (handle.is_err()) co_return app_error_to_response(std::move(id), std::move(handle).error());
  AppResult<kestrix::Opstamp> added = co_await add_document(*handle, read->document);
  if (added.is_err()) co_return app_error_to_response(std::move(id), std::move(added).error());
  Json result = Json::object();
  result["opstamp"] = *added;
  result["success"] = true;
  co_return RpcResponse::success(std::move(id), std::move(result));
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle_doc_add_batch(Json id, Json params) const {
  auto read = DocAddBatchParams::from_json(params);
  if (read.is_err()) co_return invalid_params(std::move(id), read.error().message());
  AppResult<SharedIndexHandle> handle = co_await get_selected_index();
  if (handle.is_err()) co_return app_error_to_response(std::move(id), std::move(handle).error());
  // Documents before a failure stay queued; those after it are not looked at.
  kestrix::Opstamp last = 0;
  for (const Json& document : read->documents) {
    AppResult<kestrix::Opstamp> added = co_await add_document(*handle, document);
    if (added.is_err()) co_return app_error_to_response(std::move(id), std::move(added).error());
    last = *added;
  }
  Json result = Json::object();
  result["count"] = read->documents.size();
  result["opstamp"] = last;
  result["success"] = true;
  co_return RpcResponse::success(std::move(id), std::move(result));
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle_doc_delete(Json id, Json params) const {
  auto read = DocDeleteParams::from_json(params);
  if (read.is_err()) co_return invalid_params(std::move(id), read.error().message());
  AppResult<SharedIndexHandle> handle = co_await get_selected_index();
  if (handle.is_err()) co_return app_error_to_response(std::move(id), std::move(handle).error());
  auto term = delete_term_for((*handle)->schema(), read->field, read->value);
  if (term.is_err()) {
    RpcError error = std::move(term).error();
    co_return RpcResponse::error(std::move(id), error.code, std::move(error.message));
  }
  AppResult<IndexHandle::WriterGuard> writer = co_await (*handle)->writer();
  if (writer.is_err()) co_return app_error_to_response(std::move(id), std::move(writer).error());
  kestrix::KestrixResult<kestrix::Opstamp> deleted = (*writer)->delete_term(*term);
  writer->unlock();
  if (deleted.is_err()) {
    co_return app_error_to_response(std::move(id), AppError(std::move(deleted).error()));
  }
  Json result = Json::object();
  result["success"] = true;
  co_return RpcResponse::success(std::move(id), std::move(result));
}

}  // namespace velk::indexer
