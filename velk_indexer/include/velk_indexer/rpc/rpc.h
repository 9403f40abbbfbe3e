// The JSON-RPC 2.0 envelopes: the request read from the body of a POST to
// "/rpc", and the response written back as compact JSON with its members in
// the order jsonrpc, result or error, id. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velk_indexer/error/error.h"
#include "velk_indexer/rpc/json.h"

namespace velk_indexer {

// The JSON-RPC 2.0 codes answered outside AppError.
inline constexpr int32_t PARSE_ERROR = -32700;
inline constexpr int32_t METHOD_NOT_FOUND = -32601;
inline constexpr int32_t INVALID_PARAMS = -32602;

// How deep a request body may nest arrays and objects, the envelope object
// counted as the first level; a deeper body is unreadable, so every later
// walk of a request's values meets at most this depth.
inline constexpr int MAX_REQUEST_DEPTH = 1024;

struct RpcRequest {
  std::string jsonrpc;  // read, never compared
  std::string method;
  Json params;  // null when the member is missing
  Json id;

  // Reads a request from a held value: an object by member name (unknown
  // members ignored) or an array [jsonrpc, method, params, id].
  [[nodiscard]] static JsonResult<RpcRequest> from_json(Json value);
  // Parses a request body. A member of the envelope object written twice
  // makes the request unreadable; inside `params` and `id` the last one
  // counts, as for every held value. A body nesting deeper than
  // MAX_REQUEST_DEPTH is refused while it is parsed, before it is built.
  [[nodiscard]] static JsonResult<RpcRequest> parse(std::string_view text);
};

// The error member of a response; what a method answers when it fails.
struct RpcError {
  RpcError(int32_t error_code, std::string error_message)
      : code(error_code), message(std::move(error_message)) {}
  // The error's code and its display text: where a method's failure leaves
  // the service's errors, so KX_CO_TRY passes an AppError up as it is.
  RpcError(const AppError& error);  // NOLINT: converts at the method's edge
  // A record reader's failure is an invalid parameter (invalid_params), never
  // the -32603 Parse error that converting it through AppError would give.
  RpcError(const JsonError&) = delete;

  int32_t code = 0;
  std::string message;
  std::optional<Json> data;  // written when present; the service never sets it
};

// How the text of every success begins, up to its result.
inline constexpr std::string_view SUCCESS_TEXT_START = R"({"jsonrpc":"2.0","result":)";

class RpcResponse {
 public:
  // jsonrpc "2.0", the result and the id, no error.
  static RpcResponse success(Json id, Json result);
  // The same with the response begun as text by the method: `text` holds
  // SUCCESS_TEXT_START and then the result as compact JSON, which is sent as
  // it is; the id is appended to it, so the result is never copied.
  static RpcResponse success_text(Json id, std::string text);
  // jsonrpc "2.0", an error with the code and the message and no data, the
  // id, no result.
  static RpcResponse error(Json id, int32_t code, std::string message);
  static RpcResponse error(Json id, RpcError rpc_error);

  // Views into this response: not on a temporary.
  const std::string& jsonrpc() const& { return jsonrpc_; }
  const std::string& jsonrpc() const&& = delete;
  const std::optional<Json>& result() const& { return result_; }
  const std::optional<Json>& result() const&& = delete;
  // The result of success_text, after SUCCESS_TEXT_START (result() is empty
  // then).
  std::optional<std::string_view> result_text() const&;
  std::optional<std::string_view> result_text() const&& = delete;
  const std::optional<RpcError>& error() const& { return error_; }
  const std::optional<RpcError>& error() const&& = delete;
  const Json& id() const& { return id_; }
  const Json& id() const&& = delete;

  // The compact text {"jsonrpc":"2.0","result":...,"id":...}, or with
  // "error":{"code":...,"message":...} in place of result; id always, null
  // included. Never fails. The rvalue form takes the text of success_text
  // over instead of copying it.
  std::string to_json_text() const&;
  std::string to_json_text() &&;

 private:
  RpcResponse(std::optional<Json> result, std::optional<RpcError> error, Json id)
      : result_(std::move(result)), error_(std::move(error)), id_(std::move(id)) {}

  // Appends everything after the result (or from the start, for a response
  // without text): the error and the id.
  void append_json_text(std::string& out) const;

  std::string jsonrpc_ = "2.0";
  std::optional<Json> result_;
  std::optional<std::string> text_;  // of success_text: begins with SUCCESS_TEXT_START
  std::optional<RpcError> error_;
  Json id_;
};

}  // namespace velk_indexer
