// index.commit and index.reload. A commit holds the writer lock, and the
// thread of the pool for blocking work that it runs on, until the engine is
// done; it does not reload. A reload reads the folder on that pool too.
#include "velk_indexer/handlers/handler.h"
#include "velk_indexer/index_manager/index_manager.h"

namespace velk_indexer {

RpcHandler::MethodResult RpcHandler::handle_index_commit(Json /*params*/) const {
  KX_CO_TRY(const SharedIndexHandle handle, co_await get_selected_index());
  KX_CO_TRY(const kestrix::Opstamp committed, co_await handle->commit());
  Json result = Json::object();
  result["opstamp"] = committed;
  result["success"] = true;
  co_return result;
}

RpcHandler::MethodResult RpcHandler::handle_index_reload(Json /*params*/) const {
  KX_CO_TRY(const SharedIndexHandle handle, co_await get_selected_index());
  auto reload = [handle] { return handle->reload(); };
  KX_CO_TRY(co_await on_blocking_pool(index_manager_->blocking(), std::move(reload)));
  Json result = Json::object();
  result["success"] = true;
  co_return result;
}

}  // namespace velk_indexer
