#include "velk_indexer/handler.h"

#include "velk_indexer/discover.h"

namespace velk::indexer {

boost::asio::awaitable<RpcResponse> RpcHandler::handle(RpcRequest request) const {
  Json id = std::move(request.id);
  const std::string& method = request.method;
  // The method table, compared whole and byte for byte. The methods over
  // databases join it with the index manager; until then they are unknown.
  if (method == "rpc.discover") {
    Json document = openrpc_discover();
    co_return RpcResponse::success(std::move(id), std::move(document));
  }
  if (method == "server.ping") {
    Json result = Json::object();
    result["status"] = "ok";
    result["version"] = SERVICE_VERSION;
    co_return RpcResponse::success(std::move(id), std::move(result));
  }
  co_return RpcResponse::error(std::move(id), METHOD_NOT_FOUND, "Method not found: " + method);
}

}  // namespace velk::indexer
