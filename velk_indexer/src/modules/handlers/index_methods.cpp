// index.commit and index.reload. A commit holds the writer lock, and the
// worker it runs on, until the engine is done; it does not reload.
#include "velk_indexer/error_response.h"
#include "velk_indexer/handler.h"
#include "velk_indexer/index_manager.h"

namespace velk::indexer {

boost::asio::awaitable<RpcResponse> RpcHandler::handle_index_commit(Json id, Json params) const {
  (void)params;
  AppResult<SharedIndexHandle> handle = co_await get_selected_index();
  if (handle.is_err()) co_return app_error_to_response(std::move(id), std::move(handle).error());
  AppResult<kestrix::Opstamp> committed = co_await (*handle)->commit();
  if (committed.is_err()) {
    co_return app_error_to_response(std::move(id), std::move(committed).error());
  }
  Json result = Json::object();
  result["opstamp"] = *committed;
  result["success"] = true;
  co_return RpcResponse::success(std::move(id), std::move(result));
}

boost::asio::awaitable<RpcResponse> RpcHandler::handle_index_reload(Json id, Json params) const {
  (void)params;
  AppResult<SharedIndexHandle> handle = co_await get_selected_index();
  if (handle.is_err()) co_return app_error_to_response(std::move(id), std::move(handle).error());
  AppResult<void> reloaded = (*handle)->reload();
  if (reloaded.is_err()) {
    co_return app_error_to_response(std::move(id), std::move(reloaded).error());
  }
  Json result = Json::object();
  result["success"] = true;
  co_return RpcResponse::success(std::move(id), std::move(result));
}

}  // namespace velk::indexer
