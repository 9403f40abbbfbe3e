// Routing and the JSON-RPC endpoint. The CORS layer follows the Fetch
// standard with any origin allowed: a preflight (OPTIONS with Origin and
// Access-Control-Request-Method) is answered by the layer itself with the
// allowed methods and headers; every other answer gets
// access-control-allow-origin "*" when the request names an origin, and a
// vary header always, so caches keep answers to different origins and
// preflights apart.
#include "velk_indexer_server/http.h"

#include <array>

#include "kx/log.h"
#include "velk_indexer/rpc/discover.h"

namespace velk_indexer_server {

namespace {

namespace http = boost::beast::http;
using velk_indexer::Json;
using velk_indexer::RpcResponse;

constexpr std::string_view LOG_TARGET = "velk::server::http";
constexpr std::string_view ALLOWED_METHODS = "GET,POST,OPTIONS";
constexpr std::string_view ALLOWED_HEADERS = "content-type,accept";
// One value serves preflights and other answers alike: serve sets it on the preflight branch and
// add_cors_headers on the rest.
constexpr std::string_view VARY =
    "origin, access-control-request-method, access-control-request-headers";

// Wraps the same characters in Beast's own view type without copying them, so the text must
// outlive the call that takes the view.
boost::beast::string_view view(std::string_view text) { return {text.data(), text.size()}; }

// The 11 is Beast's number for HTTP/1.1. No Content-Length is set here.
HttpResponse with_body(http::status status, std::string_view content_type, std::string body) {
  HttpResponse response(status, 11);
  response.set(http::field::content_type, view(content_type));
  response.body() = std::move(body);
  return response;
}

HttpResponse json_ok(std::string body) {
  return with_body(http::status::ok, "application/json", std::move(body));
}

enum class Route { Health, ServiceDescription, OpenRpc, Rpc };

// allow is the text of the Allow header in a 405 answer, so it has to name the same method as the
// method field.
struct RouteEntry {
  std::string_view path;
  http::verb method;
  std::string_view allow;
  Route route;
};

// One row for each path. The lookup in serve keeps the last row that matches, so a second row for
// a path would hide the first one.
constexpr std::array<RouteEntry, 4> ROUTES = {{
    {"/health", http::verb::get, "GET", Route::Health},
    {"/.well-known/velkservice.json", http::verb::get, "GET", Route::ServiceDescription},
    {"/openrpc.json", http::verb::get, "GET", Route::OpenRpc},
    {"/rpc", http::verb::post, "POST", Route::Rpc},
}};

// An OPTIONS request that lacks either header is no preflight. It goes on to the route table,
// where no row takes OPTIONS, and ends as 405 or 404.
bool is_preflight(const HttpRequest& request) {
  return request.method() == http::verb::options && request.count(http::field::origin) > 0 &&
         request.count(http::field::access_control_request_method) > 0;
}

// The layer's headers on an answer that a route or the router gave.
void add_cors_headers(const http::request_header<>& request, HttpResponse& response) {
  if (request.count(http::field::origin) > 0) {
    response.set(http::field::access_control_allow_origin, "*");
  }
  response.set(http::field::vary, view(VARY));
}

}  // namespace

HttpResponse health() { return json_ok(std::string(HEALTH_DOCUMENT)); }

HttpResponse service_description() { return json_ok(std::string(SERVICE_DESCRIPTION)); }

// The document is built and written out anew for each request.
HttpResponse openrpc_json() {
  return json_ok(velk_indexer::write_json(velk_indexer::openrpc_discover()));
}

// A JSON-RPC error also travels with status 200; the failure shows only in the body.
HttpResponse json_response(RpcResponse response) {
  return json_ok(std::move(response).to_json_text());
}

// Both parameters are taken by value because a coroutine keeps them in its frame, where they
// outlive the suspension at the co_await below.
boost::asio::awaitable<HttpResponse> rpc_dispatch(AppState state, std::string body) {
  auto decoded = velk_indexer::RpcRequest::parse(body);
  if (decoded.is_err()) {
    // The id is null because no request was decoded to take one from.
    co_return json_response(RpcResponse::error(Json(), velk_indexer::PARSE_ERROR,
                                               "Parse error: " + decoded.error().message()));
  }
  velk_indexer::RpcRequest request = std::move(*decoded);
  // The method's row in the dispatcher's table says whether it is one of the
  // two answered here.
  const velk_indexer::MethodEntry* method = velk_indexer::find_method(request.method);
  // An unknown method has no row and counts as None, so it reaches the handler with a null entry
  // and is answered there with "Method not found".
  switch (method != nullptr ? method->endpoint : velk_indexer::EndpointMethod::None) {
    case velk_indexer::EndpointMethod::Exit: {
      // Nothing is stopped here: the call is logged, if there is a logger, and answered with
      // success.
      if (state->logger) state->logger->warn("rpc", std::string(SERVER_EXIT_WARNING));
      Json result = Json::object();
      result["message"] = "exit not supported in HTTP mode";
      result["success"] = true;
      co_return json_response(RpcResponse::success(std::move(request.id), std::move(result)));
    }
    case velk_indexer::EndpointMethod::Health: {
      Json result = Json::object();
      result["status"] = "ok";
      co_return json_response(RpcResponse::success(std::move(request.id), std::move(result)));
    }
    case velk_indexer::EndpointMethod::None: break;
  }
  const velk_indexer::RpcHandler handler = velk_indexer::RpcHandler::from_state(*state);
  RpcResponse response = co_await handler.handle(method, std::move(request));
  co_return json_response(std::move(response));
}

boost::asio::awaitable<HttpResponse> Router::serve(HttpRequest request) const {
  // This comes before the route lookup, so a preflight gets 200 whatever its path, even one that
  // is not in the table.
  if (is_preflight(request)) {
    HttpResponse response(http::status::ok, 11);
    response.set(http::field::access_control_allow_origin, "*");
    response.set(http::field::access_control_allow_methods, view(ALLOWED_METHODS));
    response.set(http::field::access_control_allow_headers, view(ALLOWED_HEADERS));
    response.set(http::field::vary, view(VARY));
    co_return response;
  }
  std::string_view path(request.target().data(), request.target().size());
  // Drops the query: "/health?verbose=1" becomes "/health". Without a '?' find gives npos and
  // substr keeps the whole target.
  path = path.substr(0, path.find('?'));
  const RouteEntry* found = nullptr;
  for (const RouteEntry& entry : ROUTES) {
    if (entry.path == path) found = &entry;
  }
  HttpResponse response;
  if (found == nullptr) {
    response = HttpResponse(http::status::not_found, 11);
  } else if (request.method() != found->method) {
    response = HttpResponse(http::status::method_not_allowed, 11);
    response.set(http::field::allow, view(found->allow));
  } else {
    switch (found->route) {
      case Route::Health: response = health(); break;
      case Route::ServiceDescription: response = service_description(); break;
      case Route::OpenRpc: response = openrpc_json(); break;
      case Route::Rpc: {
        // Only the body is moved out. The header fields stay in request, since add_cors_headers
        // still reads them after the co_await.
        std::string body = std::move(request.body());
        response = co_await rpc_dispatch(state_, std::move(body));
        break;
      }
    }
  }
  // Placed after all branches so that 404 and 405 answers carry the CORS headers too.
  add_cors_headers(request, response);
  co_return response;
}

HttpResponse Router::refuse_body(const HttpRequest& head,
                                 const boost::system::error_code& error) const {
  // A body over the limit becomes 413 with a fixed text; any other read error becomes 400 with the
  // error's own message.
  const bool too_long = error == http::error::body_limit;
  std::string text(BODY_REFUSED);
  text += too_long ? std::string("length limit exceeded") : error.message();
  // Logged before the text is moved into the response below.
  KX_LOG(kx::log::Level::Trace, LOG_TARGET, "refused a request body: {}", text);
  HttpResponse response =
      with_body(too_long ? http::status::payload_too_large : http::status::bad_request,
                "text/plain; charset=utf-8", std::move(text));
  add_cors_headers(head, response);
  return response;
}

}  // namespace velk_indexer_server
