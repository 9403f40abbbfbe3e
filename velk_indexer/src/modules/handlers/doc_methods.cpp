#include <utility>
#include <vector>

#include "doc_methods_impl.h"
#include "params_impl.h"
#include "velk_indexer/handlers/document.h"
#include "velk_indexer/handlers/handler.h"
#include "velk_indexer/schema/field_value.h"

namespace velk_indexer {

namespace {

using EngineType = kestrix::schema::FieldType;
using kestrix::schema::Term;

RpcError invalid(std::string message) { return RpcError(INVALID_PARAMS, std::move(message)); }

}  // namespace

kx::Result<Term, RpcError> delete_term_for(const kestrix::schema::Schema& schema,
                                           std::string_view field_name, const Json& value) {
  auto found = schema.get_field(field_name);
  if (found.is_err()) return kx::Err(AppError(AppError::FieldNotFound{std::string(field_name)}));
  const kestrix::schema::Field field = found.value();
  if (!value.is_string() && !value.is_number()) {
    return kx::Err(invalid("Value must be string or number"));
  }
  const EngineType::Kind kind = schema.get_field_entry(field).field_type().kind();
  // Integers beyond 64 bits reach us as floating-point numbers.
  if (value.is_number_float() && kind != EngineType::Kind::F64) {
    return kx::Err(invalid("Invalid numeric value"));
  }
  const bool takes_deletes = kind == EngineType::Kind::Str || kind == EngineType::Kind::U64 ||
                             kind == EngineType::Kind::I64 || kind == EngineType::Kind::F64;
  auto leaf = json_to_leaf(kind, value);
  if (takes_deletes && leaf.is_ok()) return leaf_term(field, *leaf);
  if (takes_deletes && leaf.error() == FieldValueError::OutOfRange) {
    return kx::Err(invalid("Invalid numeric value"));
  }
  return kx::Err(invalid("Value does not match the type of field: " + std::string(field_name)));
}

// doc.add, doc.add_batch, doc.delete: each writer call under the handle's
// writer lock, held for that one call, on the handle's writer strand (the
// conversions before it run where the request runs).

RpcHandler::MethodResult RpcHandler::handle_doc_add(Json params) const {
  KX_CO_TRY(const DocAddParams read, DocAddParams::from_json(params), invalid_params);
  KX_CO_TRY(const SharedIndexHandle handle, co_await get_selected_index());
  KX_CO_TRY(const kestrix::Opstamp added, co_await add_document(handle, read.document));
  Json result = Json::object();
  result["opstamp"] = added;
  result["success"] = true;
  co_return result;
}

RpcHandler::MethodResult RpcHandler::handle_doc_add_batch(Json params) const {
  KX_CO_TRY(const DocAddBatchParams read, DocAddBatchParams::from_json(params), invalid_params);
  KX_CO_TRY(const SharedIndexHandle handle, co_await get_selected_index());
  // Documents before a failure stay queued; those after it are not looked
  // at. The documents up to the first that does not convert are handed to
  // the writer strand together, each added under a hold of its own, and that
  // one's error is the answer when they were all added.
  std::vector<kestrix::schema::document::CompactDoc> converted;
  converted.reserve(read.documents.size());
  AppResult<void> refused;
  for (const Json& document : read.documents) {
    AppResult<kestrix::schema::document::CompactDoc> doc =
        json_to_document(handle->schema(), document);
    if (doc.is_err()) {
      refused = kx::Err(std::move(doc).error());
      break;
    }
    converted.push_back(std::move(doc).value());
  }
  kestrix::Opstamp last = 0;
  if (!converted.empty()) {
    KX_CO_TRY(last, co_await handle->add_documents(std::move(converted)));
  }
  KX_CO_TRY(std::move(refused));
  Json result = Json::object();
  result["count"] = read.documents.size();
  result["opstamp"] = last;
  result["success"] = true;
  co_return result;
}

RpcHandler::MethodResult RpcHandler::handle_doc_delete(Json params) const {
  KX_CO_TRY(const DocDeleteParams read, DocDeleteParams::from_json(params), invalid_params);
  KX_CO_TRY(const SharedIndexHandle handle, co_await get_selected_index());
  KX_CO_TRY(Term term, delete_term_for(handle->schema(), read.field, read.value));
  KX_CO_TRY(co_await handle->delete_term(std::move(term)));
  Json result = Json::object();
  result["success"] = true;
  co_return result;
}

}  // namespace velk_indexer
