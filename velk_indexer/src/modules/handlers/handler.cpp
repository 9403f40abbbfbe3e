#include "velk_indexer/handlers/handler.h"

#include <string_view>

#include "velk_indexer/rpc/discover.h"

namespace velk_indexer {

namespace {

struct MethodEntry {
  std::string_view name;
  RpcHandler::Method handler;
};

// The method table, beside rpc.discover that call() answers itself, and
// server.ping and search.query, whose text handle() sends as it is. Each
// group keeps its rows in its own block, one row a line.
// clang-format off
const MethodEntry METHODS[] = {
    // Server and database methods (server_methods.cpp, db_methods.cpp).
    {"server.stats", &RpcHandler::handle_stats},
    {"db.list", &RpcHandler::handle_db_list},
    {"db.create", &RpcHandler::handle_db_create},
    {"db.delete", &RpcHandler::handle_db_delete},
    {"db.close", &RpcHandler::handle_db_close},
    {"db.select", &RpcHandler::handle_db_select},
    {"db.info", &RpcHandler::handle_db_info},
    {"schema.get", &RpcHandler::handle_schema_get},

    // Document, index and search methods (doc_methods.cpp, index_methods.cpp,
    // search_methods.cpp).
    {"doc.add", &RpcHandler::handle_doc_add},
    {"doc.add_batch", &RpcHandler::handle_doc_add_batch},
    {"doc.delete", &RpcHandler::handle_doc_delete},
    {"index.commit", &RpcHandler::handle_index_commit},
    {"index.reload", &RpcHandler::handle_index_reload},
    {"search.count", &RpcHandler::handle_search_count},
};
// clang-format on

}  // namespace

boost::asio::awaitable<RpcResponse> RpcHandler::handle(RpcRequest request) const {
  if (request.method == "server.ping") {
    // The result {"status":"ok","version":SERVICE_VERSION}, written as the
    // JSON writer writes it.
    std::string text(SUCCESS_TEXT_START);
    text += R"({"status":"ok","version":)";
    append_json_string(text, SERVICE_VERSION);
    text += '}';
    co_return RpcResponse::success_text(std::move(request.id), std::move(text));
  }
  if (request.method == "search.query") {
    kx::Result<std::string, RpcError> text =
        co_await handle_search_query(std::move(request.params));
    if (text.is_err()) co_return RpcResponse::error(std::move(request.id), std::move(text).error());
    co_return RpcResponse::success_text(std::move(request.id), std::move(text).value());
  }
  kx::Result<Json, RpcError> answer = co_await call(request.method, std::move(request.params));
  if (answer.is_err())
    co_return RpcResponse::error(std::move(request.id), std::move(answer).error());
  co_return RpcResponse::success(std::move(request.id), std::move(answer).value());
}

RpcHandler::MethodResult RpcHandler::call(const std::string& method, Json params) const {
  // Names are compared whole and byte for byte.
  if (method == "rpc.discover") co_return openrpc_discover();
  for (const MethodEntry& entry : METHODS) {
    if (entry.name == method) co_return co_await (this->*entry.handler)(std::move(params));
  }
  co_return kx::Err(RpcError(METHOD_NOT_FOUND, "Method not found: " + method));
}

boost::asio::awaitable<AppResult<std::shared_ptr<IndexHandle>>> RpcHandler::get_selected_index()
    const {
  // The read side stays held while the manager opens the database, on the
  // pool for blocking work if it is not cached: a db.select, db.close or
  // db.delete waits for that open before it changes the selection.
  // Taken at once when nobody holds or waits for the write side: a grant
  // through the lock's line resumes this task by a post to its loop, a
  // wake-up when the loop's thread sleeps.
  std::optional<ConnectionStateLock::ReadGuard> selection = connection_state_->try_read();
  if (!selection) selection = co_await connection_state_->read();
  if (!(*selection)->selected.has_value())
    co_return kx::Err(AppError(AppError::NoDatabaseSelected{}));
  const std::string& name = *(*selection)->selected;
  // A cached database is taken at once, without the manager's own wait.
  if (SharedIndexHandle cached = index_manager_->find_cached(name)) co_return cached;
  co_return co_await index_manager_->open(name);
}

}  // namespace velk_indexer
