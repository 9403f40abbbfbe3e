// The database methods: db.list, db.create, db.delete, db.close, db.select,
// db.info and schema.get. Each first reads its parameters and checks the
// database name (or resolves the selection), then works through the index
// manager. The selection's write side is taken alone: db.delete and db.close
// clear a matching selection before they touch the manager, db.select sets it
// only after the database has been opened.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "method_impl.h"
#include "velk_indexer/error_response.h"
#include "velk_indexer/handler.h"
#include "velk_indexer/index_manager.h"
#include "velk_indexer/schema.h"

namespace velk::indexer {

namespace {

// The documents that a searcher sees: committed, loaded and not deleted.
uint64_t live_docs(const kestrix::core::Searcher& searcher) {
  uint64_t count = 0;
  for (const kestrix::index::SegmentReader& reader : searcher.segment_readers()) {
    count += reader.num_docs();
  }
  return count;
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

boost::asio::awaitable<RpcResponse> RpcHandler::handle_db_list(Json id, Json /*params*/) const {
  AppResult<std::vector<IndexInfo>> rows = co_await index_manager_->list();
  if (rows.is_err()) co_return app_error_to_response(std::move(id), std::move(rows).error());
  Json databases = Json::array();
  for (const IndexInfo& row : *rows) databases.push_back(index_info_to_json(row));
  Json result = Json::object();
  result["databases"] = std::move(databases);
  co_return RpcResponse::success(std::move(id), std::move(result));
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle_db_create(Json id, Json params) const {
  JsonResult<CreateParams> read = CreateParams::from_json(params);
  if (read.is_err()) co_return invalid_params(std::move(id), read.error().message());
  CreateParams create = std::move(read).value();
  if (auto checked = check_name_param(id, create.name); checked.is_err()) {
    co_return std::move(checked).error();
  }
  AppResult<std::shared_ptr<IndexHandle>> created =
      co_await index_manager_->create(create.name, std::move(create.schema));
  if (created.is_err()) co_return app_error_to_response(std::move(id), std::move(created).error());
  Json result = Json::object();
  result["name"] = std::move(create.name);
  result["success"] = true;
  co_return RpcResponse::success(std::move(id), std::move(result));
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle_db_delete(Json id, Json params) const {
  kx::Result<std::string, RpcResponse> name = read_database_name(id, params);
  if (name.is_err()) co_return std::move(name).error();
  // Cleared first, so a failing deletion leaves nothing selected either.
  co_await deselect(*name);
  AppResult<void> deleted = co_await index_manager_->delete_database(*name);
  if (deleted.is_err()) co_return app_error_to_response(std::move(id), std::move(deleted).error());
  co_return RpcResponse::success(std::move(id), success_only());
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle_db_close(Json id, Json params) const {
  kx::Result<std::string, RpcResponse> name = read_database_name(id, params);
  if (name.is_err()) co_return std::move(name).error();
  co_await deselect(*name);
  AppResult<bool> was_open = co_await index_manager_->close(*name);
  if (was_open.is_err())
    co_return app_error_to_response(std::move(id), std::move(was_open).error());
  Json result = success_only();
  result["was_open"] = *was_open;
  co_return RpcResponse::success(std::move(id), std::move(result));
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle_db_select(Json id, Json params) const {
  kx::Result<std::string, RpcResponse> name = read_database_name(id, params);
  if (name.is_err()) co_return std::move(name).error();
  // Opened before the write side is asked for: a slow first open holds back
  // no other request's use of the selection.
  AppResult<std::shared_ptr<IndexHandle>> handle = co_await index_manager_->open(*name);
  if (handle.is_err()) co_return app_error_to_response(std::move(id), std::move(handle).error());
  const uint64_t doc_count = live_docs((*handle)->searcher());
  {
    auto selection = co_await connection_state_->write();
    selection->selected = *name;
  }
  Json result = Json::object();
  result["doc_count"] = doc_count;
  result["name"] = std::move(*name);
  result["success"] = true;
  co_return RpcResponse::success(std::move(id), std::move(result));
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle_db_info(Json id, Json /*params*/) const {
  AppResult<std::shared_ptr<IndexHandle>> handle = co_await get_selected_index();
  if (handle.is_err()) co_return app_error_to_response(std::move(id), std::move(handle).error());
  const IndexHandle& database = **handle;
  const kestrix::core::Searcher searcher = database.searcher();
  // A directory that cannot be measured reports 0; the failure is not an
  // answer of its own.
  const uint64_t size_bytes = dir_size(database.path()).value_or(0);
  Json result = Json::object();
  result["doc_count"] = live_docs(searcher);
  result["name"] = database.name();
  result["segment_count"] = static_cast<uint64_t>(searcher.segment_readers().size());
  result["size_bytes"] = size_bytes;
  co_return RpcResponse::success(std::move(id), std::move(result));
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle_schema_get(Json id, Json /*params*/) const {
  AppResult<std::shared_ptr<IndexHandle>> handle = co_await get_selected_index();
  if (handle.is_err()) co_return app_error_to_response(std::move(id), std::move(handle).error());
  Json result = Json::object();
  result["fields"] = describe_fields((*handle)->schema());
  co_return RpcResponse::success(std::move(id), std::move(result));
}

}  // namespace velk::indexer
