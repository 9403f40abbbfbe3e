// The server methods the dispatcher answers: rpc.discover, the discovery
// document; server.ping, the fixed status and version; server.stats, the
// uptime and what the index manager's listing counts (it opens every
// database under the base directory).
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "velk_indexer/handlers/handler.h"
#include "velk_indexer/index_manager/index_manager.h"
#include "velk_indexer/rpc/discover.h"

namespace velk_indexer {

RpcHandler::MethodResult RpcHandler::handle_discover(Json /*params*/) const {
  co_return openrpc_discover();
}

// The result {"status":"ok","version":SERVICE_VERSION}, written as the JSON
// writer writes it.
RpcHandler::TextMethodResult RpcHandler::handle_ping(Json /*params*/, std::string& out) const {
  out += R"({"status":"ok","version":)";
  append_json_string(out, SERVICE_VERSION);
  out += '}';
  co_return kx::Result<void, RpcError>();
}

RpcHandler::MethodResult RpcHandler::handle_stats(Json /*params*/) const {
  const auto uptime = std::chrono::steady_clock::now() - start_time_;
  const auto uptime_secs = std::chrono::duration_cast<std::chrono::seconds>(uptime).count();
  KX_CO_TRY(const std::vector<IndexInfo> rows, co_await index_manager_->list());
  uint64_t total_docs = 0;
  for (const IndexInfo& row : rows) total_docs += row.doc_count;
  Json result = Json::object();
  result["databases"] = static_cast<uint64_t>(rows.size());
  result["total_docs"] = total_docs;
  result["uptime_secs"] = static_cast<uint64_t>(uptime_secs);
  co_return result;
}

}  // namespace velk_indexer
