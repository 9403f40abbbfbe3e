/*
 * Runs a small HTTP server on a Unix socket inside the test process, with one io_context driven by
 * one thread. The constructor binds, listens and starts that thread; accept_loop counts each
 * connection and spawns serve, which reads one request, asks the current responder for a Reply,
 * records the request and then carries the reply out. The test thread shares only the
 * mutex-guarded responder, request list and connection count, and the waits sleep on the condition
 * variable that accept_loop and serve notify.
 */
#include "openrpc/rpc_standin_testing.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "kx/thread.h"

namespace openrpc::testutil {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Socket = asio::local::stream_protocol::socket;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters because std::tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

nlohmann::json RecordedRequest::json() const {
  // With exceptions off, a failed parse gives a discarded value, turned here into plain null; an
  // empty body ends up the same way.
  return nlohmann::json::parse(body, nullptr, false).is_discarded()
             ? nlohmann::json()
             : nlohmann::json::parse(body, nullptr, false);
}

nlohmann::json RecordedRequest::id() const {
  nlohmann::json j = json();
  // The object check comes first, so an array (a batch) or a non-JSON body gives null.
  return j.is_object() && j.contains("id") ? j["id"] : nlohmann::json();
}

Reply Reply::http(unsigned status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

Reply Reply::result(const nlohmann::json& result, const nlohmann::json& id) {
  // ordered_json keeps the members in the order written, so the text is predictable.
  nlohmann::ordered_json envelope = {{"jsonrpc", "2.0"}, {"result", result}, {"id", id}};
  return http(200, envelope.dump());
}

Reply Reply::error(std::int64_t code, std::string message, const nlohmann::json& id,
                   std::optional<nlohmann::json> data) {
  nlohmann::ordered_json error = {{"code", code}, {"message", std::move(message)}};
  // A data value that is given but null is still written, as "data":null; only nullopt leaves the
  // member out.
  if (data) error["data"] = *data;
  nlohmann::ordered_json envelope = {{"jsonrpc", "2.0"}, {"error", error}, {"id", id}};
  return http(200, envelope.dump());
}

Reply Reply::raw(std::string bytes) {
  Reply reply;
  reply.kind = Kind::Raw;
  reply.body = std::move(bytes);
  return reply;
}

Reply Reply::close() {
  Reply reply;
  reply.kind = Kind::Close;
  return reply;
}

Reply Reply::hang() {
  Reply reply;
  reply.kind = Kind::Hang;
  return reply;
}

Reply RpcStandIn::logid_result(const RecordedRequest& request, std::size_t index) {
  return Reply::result({{"logid", index + 1}}, request.id());
}

RpcStandIn::RpcStandIn(std::filesystem::path socket_path)
    : path_(std::move(socket_path)), acceptor_(io_), responder_(&RpcStandIn::logid_result) {
  std::error_code ignored;
  // bind fails when the path already exists, so a leftover socket file has to go first.
  std::filesystem::remove(path_, ignored);
  asio::local::stream_protocol::endpoint endpoint(path_.string());
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  // Started last, once the socket listens and the first accept is queued: a client may connect as
  // soon as the constructor returns.
  thread_ = kx::spawn_named("rpc-standin", [this] { io_.run(); });
}

RpcStandIn::~RpcStandIn() {
  io_.stop();
  // held_ belongs to the server thread, so it may be cleared only after the join.
  thread_.join();
  held_.clear();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  std::error_code ignored_fs;
  std::filesystem::remove(path_, ignored_fs);
}

void RpcStandIn::respond_with(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<RecordedRequest> RpcStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t RpcStandIn::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool RpcStandIn::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping and after each wake-up, so a count already reached
  // returns at once.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

bool RpcStandIn::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return connections_ >= count; });
}

asio::awaitable<void> RpcStandIn::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    Socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Any accept error ends the loop, and no further connection is taken.
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
      changed_.notify_all();
    }
    // Each connection gets its own coroutine, so a client that sends nothing does not hold up the
    // next accept.
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> RpcStandIn::serve(Socket socket) {
  boost::system::error_code ec;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;  // a test connection, or a client that gave up

  RecordedRequest recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  recorded.version = request.version();
  for (const auto& field : request) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  recorded.body = request.body();

  Responder responder;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    responder = responder_;
    index = requests_.size();
  }
  // Called without the lock, so a responder may itself call respond_with or requests. The index
  // stays right because nothing suspends between reading the size and the push_back: with two
  // requests recorded, this one gets index 2.
  Reply reply = responder(recorded, index);
  {
    std::lock_guard lock(mutex_);
    // Recorded before any answer is written, so a client holding its reply can rely on the request
    // being in the list.
    requests_.push_back(std::move(recorded));
    changed_.notify_all();
  }

  switch (reply.kind) {
    case Reply::Kind::Http: {
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      if (!reply.content_type.empty()) response.set(http::field::content_type, reply.content_type);
      response.keep_alive(false);
      response.body() = std::move(reply.body);
      // Must follow the body assignment, since it derives Content-Length from it: a body of "abc"
      // gives 3.
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    case Reply::Kind::Raw:
      co_await asio::async_write(socket, asio::buffer(reply.body),
                                 asio::redirect_error(asio::use_awaitable, ec));
      break;
    case Reply::Kind::Close: break;
    // Moving the socket into held_ keeps it open, so the client waits instead of seeing end of
    // file; returning here skips the shutdown below.
    case Reply::Kind::Hang: held_.push_back(std::make_unique<Socket>(std::move(socket))); co_return;
  }
  socket.shutdown(Socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace openrpc::testutil
