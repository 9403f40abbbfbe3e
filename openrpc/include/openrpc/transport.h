// A JSON-RPC 2.0 client transport: every call is one HTTP/1.1 POST over a new
// connection to a Unix-domain socket, answered by a typed result or an
// OpenRpcError. Connecting and each exchange are bounded in time, answers in
// size. A transport holds no connection; calls may run concurrently on one
// transport (only the id counter changes, atomically). Calls run inside the
// runtime and the transport must outlive them.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kx/result.h"
#include "kx/utf8.h"
#include "openrpc/asio.h"
#include "openrpc/error.h"
#include "openrpc/json_reader.h"

namespace openrpc {

// Bounds on the waits and the answer of one call.
struct TransportLimits {
  std::chrono::milliseconds connect_timeout{2000};
  // Sending the request and reading the whole answer.
  std::chrono::milliseconds exchange_timeout{2000};
  std::size_t max_body_bytes = 1 << 20;
};

// Where and how calls go.
struct TransportType {
  // HTTP/1.1 over the Unix-domain socket at socket_path, POST to http_path.
  struct Unix {
    std::string socket_path;
    std::string http_path;
  };
  // HTTP to url through an HTTP client; no such client exists in this system.
  struct Http {
    std::string url;
  };
  std::variant<Unix, Http> kind;
};

// The HTTP client of the Http kind. Nothing implements it: the kind exists,
// but its calls answer "HTTP client not initialized".
class HttpClient;

// A record that the transport can send as parameters: written through
// nlohmann's to_json, keeping its member order.
template <class P>
concept JsonRpcParams = requires(const P& params, nlohmann::ordered_json& out) {
  to_json(out, params);
};

// A record that the transport can read as a result.
template <class R>
concept JsonRpcResult = requires(const JsonView& view) {
  { R::read(view) } -> std::same_as<kx::Result<R, std::string>>;
};

template <class P>
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::string method;
  P params;
  std::uint64_t id = 0;
};

template <class P>
void to_json(nlohmann::ordered_json& out, const JsonRpcRequest<P>& request) {
  out = nlohmann::ordered_json::object();
  out["jsonrpc"] = request.jsonrpc;
  out["method"] = request.method;
  to_json(out["params"], request.params);
  out["id"] = request.id;
}

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;

  static kx::Result<JsonRpcError, std::string> read(const JsonView& view);
};

struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<JsonView> result;
  std::optional<JsonRpcError> error;
  std::uint64_t id = 0;

  static kx::Result<JsonRpcResponse, std::string> read(const JsonView& view);
};

class OpenRpcTransport {
 public:
  template <class T>
  using Task = boost::asio::awaitable<kx::Result<T, OpenRpcError>>;

  // The Unix kind, posting to "/rpc"; makes one test connection first and
  // closes it at once (Connection or Timeout when that fails).
  static Task<OpenRpcTransport> unix(std::string socket_path, TransportLimits limits = {});
  // The Http kind, without an HTTP client.
  static OpenRpcTransport http(std::string url);

  OpenRpcTransport(OpenRpcTransport&& other) noexcept;
  OpenRpcTransport& operator=(OpenRpcTransport&&) = delete;
  OpenRpcTransport(const OpenRpcTransport&) = delete;
  OpenRpcTransport& operator=(const OpenRpcTransport&) = delete;
  ~OpenRpcTransport();

  const TransportType& transport_type() const { return transport_type_; }
  // The id the next call will carry.
  std::uint64_t next_id() const { return next_id_.load(); }

  // Calls `method` with `params`; the id is taken before anything can fail.
  template <JsonRpcResult R, JsonRpcParams P>
  Task<R> call(std::string method, P params) const {
    JsonRpcRequest<P> request{"2.0", std::move(method), std::move(params), next_id_.fetch_add(1)};
    if (const auto* unix_kind = std::get_if<TransportType::Unix>(&transport_type_.kind)) {
      return call_unix_http<R>(unix_kind->socket_path, unix_kind->http_path, request);
    }
    return call_http<R>(std::get<TransportType::Http>(transport_type_.kind).url, request);
  }

  // Writes the request (compact, members in order) and posts it.
  template <JsonRpcResult R, JsonRpcParams P>
  Task<R> call_unix_http(std::string socket_path, std::string http_path,
                         const JsonRpcRequest<P>& request) const {
    try {
      nlohmann::ordered_json envelope;
      to_json(envelope, request);
      return exchange<R>(std::move(socket_path), std::move(http_path), envelope.dump(), "");
    } catch (const nlohmann::json::exception& error) {
      return exchange<R>("", "", "", error.what());
    }
  }

  // The Http kind: no HTTP client is ever set, so every call fails here.
  template <JsonRpcResult R, class P>
  Task<R> call_http(const std::string& url, const JsonRpcRequest<P>& request) const {
    (void)url;
    (void)request;
    return exchange<R>("", "", "", "", "HTTP client not initialized");
  }

  // One POST over a new connection; the body of a 2xx answer.
  Task<std::string> http_post_unix(std::string socket_path, std::string http_path,
                                   std::string body) const;

  // Reads an answer: error before result, null as absent, the id unchecked.
  template <JsonRpcResult R>
  static kx::Result<R, OpenRpcError> parse_rpc_response(std::string_view text) {
    auto invalid = [](std::string prefix, std::string message) {
      return kx::Err(OpenRpcError(OpenRpcError::InvalidResponse{prefix + message}));
    };
    auto document = JsonDocument::parse(text);
    if (!document) return invalid("Failed to parse response: ", std::move(document).error());
    auto response = JsonRpcResponse::read(document->root());
    if (!response) return invalid("Failed to parse response: ", std::move(response).error());
    if (response->error) {
      JsonRpcError& e = *response->error;
      return kx::Err(
          OpenRpcError(OpenRpcError::Rpc{e.code, std::move(e.message), std::move(e.data)}));
    }
    if (response->result) {
      auto result = R::read(*response->result);
      if (!result) return invalid("Failed to deserialize result: ", std::move(result).error());
      return std::move(result).value();
    }
    return kx::Err(
        OpenRpcError(OpenRpcError::Protocol{"Response contains neither result nor error"}));
  }

  // The decoder's message for the first invalid sequence, or nothing.
  static std::optional<std::string> utf8_problem(std::string_view bytes);

 private:
  OpenRpcTransport(TransportType type, TransportLimits limits);

  // The asynchronous part of a call, over texts only (the request is written
  // before it starts). A serialization or transport error given here ends the
  // call at once.
  template <JsonRpcResult R>
  Task<R> exchange(std::string socket_path, std::string http_path, std::string body,
                   std::string serialization_error, std::string transport_error = "") const {
    if (!serialization_error.empty()) {
      co_return kx::Err(OpenRpcError(OpenRpcError::Serialization{std::move(serialization_error)}));
    }
    if (!transport_error.empty()) {
      co_return kx::Err(OpenRpcError(OpenRpcError::Transport{std::move(transport_error)}));
    }
    auto answer =
        co_await http_post_unix(std::move(socket_path), std::move(http_path), std::move(body));
    if (!answer) co_return kx::Err(std::move(answer).error());
    if (auto problem = utf8_problem(*answer)) {
      co_return kx::Err(
          OpenRpcError(OpenRpcError::InvalidResponse{"Response is not valid UTF-8: " + *problem}));
    }
    co_return parse_rpc_response<R>(*answer);
  }

  TransportType transport_type_;
  std::shared_ptr<HttpClient> client_;  // used only by the Http kind; never set
  mutable std::atomic<std::uint64_t> next_id_{1};
  TransportLimits limits_;
};

}  // namespace openrpc
