// The JSON-RPC method dispatcher: RpcHandler::handle turns one decoded
// request into exactly one response, never failing; every method is chosen
// from one table (find_method), answers its result or its error, and only
// handle() wraps it with the request's id. A handler is built per
// request from the shared server state and holds nothing between requests.
// Thread-safe through the state's locks; lock order: the selection lock
// before the index manager's (a database name's turn, then its handle
// cache), the selection's write side only with no other lock of the service
// held.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "openrpc/asio.h"
#include "velk_indexer/error/error.h"
#include "velk_indexer/handlers/connection_state.h"
#include "velk_indexer/index_manager/index_manager.h"
#include "velk_indexer/rpc/json.h"
#include "velk_indexer/rpc/rpc.h"
#include "velk_proc_sdk/logger.h"

namespace velk_indexer {

// The shared server state, built once at start-up and never replaced.
struct RpcHandlerState {
  std::shared_ptr<IndexManager> index_manager;
  SharedConnectionState connection_state;
  std::shared_ptr<velk_proc_sdk::VelkLogger> logger;
  std::chrono::steady_clock::time_point start_time;
};

struct MethodEntry;

class RpcHandler {
 public:
  // What a method answers: its result, or the error of the response.
  using MethodResult = boost::asio::awaitable<kx::Result<Json, RpcError>>;
  // A method's handler: reads its own parameters from `params`.
  using Method = MethodResult (RpcHandler::*)(Json params) const;
  // What a method that writes its result as JSON text answers.
  using TextMethodResult = boost::asio::awaitable<kx::Result<void, RpcError>>;
  // A method's handler that appends its result as compact JSON to `out`, the
  // response's text that handle() owns and has begun with SUCCESS_TEXT_START;
  // on an error what it appended is dropped.
  using TextMethod = TextMethodResult (RpcHandler::*)(Json params, std::string& out) const;

  RpcHandler(std::shared_ptr<IndexManager> index_manager, SharedConnectionState connection_state,
             std::chrono::steady_clock::time_point start)
      : index_manager_(std::move(index_manager)),
        connection_state_(std::move(connection_state)),
        start_time_(start) {}
  static RpcHandler from_state(const RpcHandlerState& state) {
    return RpcHandler(state.index_manager, state.connection_state, state.start_time);
  }

  // Answers the request: the method chosen by its whole name, byte for byte;
  // every error is a response carrying the request's id and jsonrpc "2.0".
  boost::asio::awaitable<RpcResponse> handle(RpcRequest request) const;
  // The same for the method's row already found by find_method (null: none);
  // a row the /rpc endpoint answers itself is not found here.
  boost::asio::awaitable<RpcResponse> handle(const MethodEntry* method, RpcRequest request) const;

  // The selected database's open handle, opened now if it is not cached.
  // Holds the selection's read side until the open has finished, so a change
  // of the selection waits for it. NoDatabaseSelected when nothing is
  // selected, else what IndexManager::open reports.
  boost::asio::awaitable<AppResult<std::shared_ptr<IndexHandle>>> get_selected_index() const;

  // Server and database methods (server_methods.cpp, db_methods.cpp).
  MethodResult handle_discover(Json params) const;
  TextMethodResult handle_ping(Json params, std::string& out) const;
  MethodResult handle_stats(Json params) const;
  MethodResult handle_db_list(Json params) const;
  MethodResult handle_db_create(Json params) const;
  MethodResult handle_db_delete(Json params) const;
  MethodResult handle_db_close(Json params) const;
  MethodResult handle_db_select(Json params) const;
  MethodResult handle_db_info(Json params) const;
  MethodResult handle_schema_get(Json params) const;

  // Document, index and search methods (doc_methods.cpp, index_methods.cpp,
  // search_methods.cpp).
  MethodResult handle_doc_add(Json params) const;
  MethodResult handle_doc_add_batch(Json params) const;
  MethodResult handle_doc_delete(Json params) const;
  MethodResult handle_index_commit(Json params) const;
  MethodResult handle_index_reload(Json params) const;
  TextMethodResult handle_search_query(Json params, std::string& out) const;
  MethodResult handle_search_count(Json params) const;

  const std::shared_ptr<IndexManager>& index_manager() const { return index_manager_; }
  const SharedConnectionState& connection_state() const { return connection_state_; }
  std::chrono::steady_clock::time_point start_time() const { return start_time_; }

 private:
  // Clears the selection when it names `name`, under the write side alone.
  boost::asio::awaitable<void> deselect(const std::string& name) const;

  std::shared_ptr<IndexManager> index_manager_;
  SharedConnectionState connection_state_;
  std::chrono::steady_clock::time_point start_time_;
};

// The methods the /rpc endpoint answers itself, before the dispatcher.
enum class EndpointMethod { None, Exit, Health };

// One row of the method table: a method answered by the dispatcher through
// one of its two handlers, or by the endpoint.
struct MethodEntry {
  std::string_view name;
  RpcHandler::Method method = nullptr;
  RpcHandler::TextMethod text_method = nullptr;
  EndpointMethod endpoint = EndpointMethod::None;
};

// The row of the method named `name`, compared whole and byte for byte; null
// when no method has that name.
const MethodEntry* find_method(std::string_view name);

}  // namespace velk_indexer
