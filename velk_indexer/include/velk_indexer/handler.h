// The JSON-RPC method dispatcher: RpcHandler::handle turns one decoded
// request into exactly one response, never failing. A handler is built per
// request from the shared server state and holds nothing between requests.
// Thread-safe through the state's locks; lock order: the selection lock
// before the index manager's handle cache, the selection's write side only
// with no other lock of the service held.
#pragma once

#include <chrono>
#include <memory>

#include "openrpc/asio.h"
#include "velk_indexer/connection_state.h"
#include "velk_indexer/index_manager.h"
#include "velk_indexer/rpc.h"
#include "velk_proc_sdk/logger.h"

namespace velk::indexer {

// The shared server state, built once at start-up and never replaced.
struct RpcHandlerState {
  std::shared_ptr<IndexManager> index_manager;
  SharedConnectionState connection_state;
  std::shared_ptr<proc::VelkLogger> logger;
  std::chrono::steady_clock::time_point start_time;
};

class RpcHandler {
 public:
  RpcHandler(SharedConnectionState connection_state, std::chrono::steady_clock::time_point start)
      : connection_state_(std::move(connection_state)), start_time_(start) {}
  static RpcHandler from_state(const RpcHandlerState& state) {
    return RpcHandler(state.connection_state, state.start_time);
  }

  // Answers the request: the method chosen by its whole name, byte for byte;
  // every error is a response carrying the request's id and jsonrpc "2.0".
  boost::asio::awaitable<RpcResponse> handle(RpcRequest request) const;

  const SharedConnectionState& connection_state() const { return connection_state_; }
  std::chrono::steady_clock::time_point start_time() const { return start_time_; }

 private:
  SharedConnectionState connection_state_;
  std::chrono::steady_clock::time_point start_time_;
};

}  // namespace velk::indexer
