// The HTTP face of the service: the router with its four routes and the CORS
// layer around them, the JSON-RPC endpoint behind POST "/rpc", and the
// serving of one HTTP/1.1 connection (keep-alive, pipelining, no timers).
// The router is immutable once built and shared by every connection task.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// clang-format off
#include "openrpc/asio.h"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include "openrpc/runtime/event_loops.h"
#include "velk_indexer/handlers/handler.h"
#include "velk_indexer/rpc/rpc.h"

namespace velk_indexer_server {

// The router's state: the shared server state, one per process.
using AppState = std::shared_ptr<const velk_indexer::RpcHandlerState>;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
using UnixSocket = boost::asio::local::stream_protocol::socket;

// A request body may hold up to this many bytes, on every route.
inline constexpr std::size_t MAX_BODY_BYTES = 2 * 1024 * 1024;
// A request head (request line and header fields) may hold this many bytes.
inline constexpr std::size_t MAX_HEAD_BYTES = 8 * 1024;

// Constant texts, sent byte for byte with their members in this order.
inline constexpr std::string_view HEALTH_DOCUMENT =
    R"({"status":"ok","service":"velk_indexer_server","version":"0.1.3"})";
inline constexpr std::string_view SERVICE_DESCRIPTION =
    R"({"protocol":"openrpc","name":"velk_indexer","title":"Velk Indexer Server",)"
    R"("version":"0.1.3","description":"Kestrix full-text search server","socket":"rpc"})";

inline constexpr std::string_view BODY_REFUSED = "Failed to buffer the request body: ";
inline constexpr std::string_view SERVER_EXIT_WARNING =
    "server.exit received \u2014 ignored in HTTP mode";

// The GET routes: status 200, "application/json", the document.
HttpResponse health();
HttpResponse service_description();
HttpResponse openrpc_json();

// Status 200, "application/json", the response as compact JSON, whatever it
// holds.
HttpResponse json_response(velk_indexer::RpcResponse response);

// The JSON-RPC steps of POST "/rpc" on a body already read whole: decoding
// (-32700 with id null when it fails), server.exit and rpc.health answered
// here, every other method by the dispatcher.
boost::asio::awaitable<HttpResponse> rpc_dispatch(AppState state, std::string body);

class Router {
 public:
  explicit Router(AppState state) : state_(std::move(state)) {}

  // Answers one request whose body was read: CORS preflights by the layer,
  // then the route by whole path (the query is not part of it) and method,
  // 404 or 405 (with `allow`) otherwise; the layer's headers on every answer.
  boost::asio::awaitable<HttpResponse> serve(HttpRequest request) const;

  // A body that could not be read: 413 for one past the limit, 400 for any
  // other failure, as plain text carrying the reason; the layer's headers.
  HttpResponse refuse_body(const HttpRequest& head, const boost::system::error_code& error) const;

  const AppState& state() const { return state_; }

 private:
  AppState state_;
};

// Answers a connection past the cap with 503 and closes it.
boost::asio::awaitable<void> refuse_connection(UnixSocket socket);

// Serves the connection until the peer closes it, asks to close, or it fails;
// errors end it without output. The serving of each request is a step of
// the connection's lease on its loop (EventLoops::Lease::step), when it has
// one: a request that runs long gets the loop's other connections rescued.
boost::asio::awaitable<void> serve_connection(UnixSocket socket,
                                              std::shared_ptr<const Router> router,
                                              const openrpc::EventLoops::Lease* lease = nullptr);

}  // namespace velk_indexer_server
