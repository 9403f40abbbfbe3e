#include "velk_indexer/handlers/handler.h"

#include <string>
#include <string_view>
#include <utility>

namespace velk_indexer {

namespace {

// Every method of the service, in the order the discovery document lists
// them, one row a line.
// clang-format off
const MethodEntry METHODS[] = {
    {"rpc.discover", &RpcHandler::handle_discover},
    {"rpc.health", nullptr, nullptr, EndpointMethod::Health},
    {"server.ping", nullptr, &RpcHandler::handle_ping},
    {"server.stats", &RpcHandler::handle_stats},
    {"server.exit", nullptr, nullptr, EndpointMethod::Exit},
    {"db.list", &RpcHandler::handle_db_list},
    {"db.create", &RpcHandler::handle_db_create},
    {"db.delete", &RpcHandler::handle_db_delete},
    {"db.close", &RpcHandler::handle_db_close},
    {"db.select", &RpcHandler::handle_db_select},
    {"db.info", &RpcHandler::handle_db_info},
    {"schema.get", &RpcHandler::handle_schema_get},
    {"doc.add", &RpcHandler::handle_doc_add},
    {"doc.add_batch", &RpcHandler::handle_doc_add_batch},
    {"doc.delete", &RpcHandler::handle_doc_delete},
    {"index.commit", &RpcHandler::handle_index_commit},
    {"index.reload", &RpcHandler::handle_index_reload},
    {"search.query", nullptr, &RpcHandler::handle_search_query},
    {"search.count", &RpcHandler::handle_search_count},
};
// clang-format on

}  // namespace

const MethodEntry* find_method(std::string_view name) {
  for (const MethodEntry& entry : METHODS) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle(RpcRequest request) const {
  // Not a coroutine itself: the answer runs in the one frame of the other form.
  const MethodEntry* method = find_method(request.method);
  return handle(method, std::move(request));
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle(const MethodEntry* method,
                                                       RpcRequest request) const {
  if (method == nullptr || method->endpoint != EndpointMethod::None) {
    co_return RpcResponse::error(std::move(request.id), METHOD_NOT_FOUND,
                                 "Method not found: " + request.method);
  }
  if (method->text_method != nullptr) {
    std::string text(SUCCESS_TEXT_START);
    kx::Result<void, RpcError> written =
        co_await (this->*method->text_method)(std::move(request.params), text);
    if (written.is_err())
      co_return RpcResponse::error(std::move(request.id), std::move(written).error());
    co_return RpcResponse::success_text(std::move(request.id), std::move(text));
  }
  kx::Result<Json, RpcError> answer = co_await (this->*method->method)(std::move(request.params));
  if (answer.is_err())
    co_return RpcResponse::error(std::move(request.id), std::move(answer).error());
  co_return RpcResponse::success(std::move(request.id), std::move(answer).value());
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
