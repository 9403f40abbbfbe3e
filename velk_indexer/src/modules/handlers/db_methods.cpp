// The database methods: db.list, db.create, db.delete, db.close, db.select,
// db.info and schema.get. Each first reads its parameters and checks the
// database name (or resolves the selection), then works through the index
// manager. The selection's write side is taken alone: db.delete and db.close
// clear a matching selection before they touch the manager, db.select sets it
// only after the database has been opened.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "method_impl.h"
#include "velk_indexer/handlers/handler.h"
#include "velk_indexer/index_manager/index_manager.h"
#include "velk_indexer/schema/schema_definition.h"

namespace velk_indexer {

namespace {

// The documents that a searcher sees: committed, loaded and not deleted.
uint64_t live_docs(const kestrix::core::Searcher& searcher) {
  uint64_t count = 0;
  for (const kestrix::index::SegmentReader& reader : searcher.segment_readers()) {
    count += reader.num_docs();
  }
  return count;
}

// A schema definition that the engine refuses is a bad parameter, as one
// that the JSON reader refuses is.
RpcError create_error(const AppError& error) {
  if (const auto* refused = std::get_if<AppError::InvalidSchema>(&error.kind())) {
    return invalid_params(refused->text);
  }
  return RpcError(error);
}

Json success_only() {
  Json result = Json::object();
  result["success"] = true;
  return result;
}

}  // namespace

boost::asio::awaitable<void> RpcHandler::deselect(const std::string& name) const {
  auto selection = co_await connection_state_->write();
  if (selection->selected == name) selection->selected.reset();
}

RpcHandler::MethodResult RpcHandler::handle_db_list(Json /*params*/) const {
  KX_CO_TRY(const std::vector<IndexInfo> rows, co_await index_manager_->list());
  Json databases = Json::array();
  for (const IndexInfo& row : rows) databases.push_back(index_info_to_json(row));
  Json result = Json::object();
  result["databases"] = std::move(databases);
  co_return result;
}

RpcHandler::MethodResult RpcHandler::handle_db_create(Json params) const {
  KX_CO_TRY(CreateParams create, CreateParams::from_json(params), invalid_params);
  KX_CO_TRY(check_name_param(create.name));
  KX_CO_TRY(, co_await index_manager_->create(create.name, std::move(create.schema)), create_error);
  Json result = Json::object();
  result["name"] = std::move(create.name);
  result["success"] = true;
  co_return result;
}

RpcHandler::MethodResult RpcHandler::handle_db_delete(Json params) const {
  KX_CO_TRY(const std::string name, read_database_name(params));
  // Cleared first, so a failing deletion leaves nothing selected either.
  co_await deselect(name);
  KX_CO_TRY(co_await index_manager_->delete_database(name));
  co_return success_only();
}

RpcHandler::MethodResult RpcHandler::handle_db_close(Json params) const {
  KX_CO_TRY(const std::string name, read_database_name(params));
  co_await deselect(name);
  KX_CO_TRY(const bool was_open, co_await index_manager_->close(name));
  Json result = success_only();
  result["was_open"] = was_open;
  co_return result;
}

RpcHandler::MethodResult RpcHandler::handle_db_select(Json params) const {
  KX_CO_TRY(std::string name, read_database_name(params));
  // Opened before the write side is asked for: a slow first open holds back
  // no other request's use of the selection.
  KX_CO_TRY(const SharedIndexHandle handle, co_await index_manager_->open(name));
  const uint64_t doc_count = live_docs(*handle->hold_searcher());
  {
    auto selection = co_await connection_state_->write();
    selection->selected = name;
  }
  Json result = Json::object();
  result["doc_count"] = doc_count;
  result["name"] = std::move(name);
  result["success"] = true;
  co_return result;
}

RpcHandler::MethodResult RpcHandler::handle_db_info(Json /*params*/) const {
  KX_CO_TRY(const SharedIndexHandle handle, co_await get_selected_index());
  const IndexHandle& database = *handle;
  // A directory that cannot be measured reports 0; the failure is not an
  // answer of its own. Measured on the pool for blocking work.
  auto measure = [path = database.path()] {
    return AppResult<uint64_t>(dir_size(path).value_or(0));
  };
  KX_CO_TRY(const uint64_t size_bytes,
            co_await on_blocking_pool(index_manager_->blocking(), std::move(measure)));
  const IndexHandle::HeldSearcher searcher = database.hold_searcher();
  Json result = Json::object();
  result["doc_count"] = live_docs(*searcher);
  result["name"] = database.name();
  result["segment_count"] = static_cast<uint64_t>(searcher->segment_readers().size());
  result["size_bytes"] = size_bytes;
  co_return result;
}

RpcHandler::MethodResult RpcHandler::handle_schema_get(Json /*params*/) const {
  KX_CO_TRY(const SharedIndexHandle handle, co_await get_selected_index());
  Json result = Json::object();
  result["fields"] = describe_fields(handle->schema());
  co_return result;
}

}  // namespace velk_indexer
