// One call: connect (bounded), write the request, read the head, read the
// whole body (bounded in time and size), then check the status. The exchange
// runs on the caller's executor over a Beast stream whose timer bounds each
// step; the connection is closed when the call ends, so none is ever reused.
// A stream that breaks after connecting also writes one line to standard
// error, as the connection's own report of what happened to it.
#include "openrpc/transport.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>

namespace openrpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = beast::basic_stream<asio::local::stream_protocol, asio::any_io_executor>;

// The most unparsed answer bytes held at once. The parser bounds the head and
// the body itself, but a chunk line or the trailer must be whole before it is
// parsed, and nothing else bounds those.
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

void report_connection_error(const boost::system::error_code& ec) {
  std::string line = "OpenRPC transport: connection error: " + ec.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The request target must be origin-form: "/" then visible ASCII only.
bool is_valid_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (char c : target) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::string local_host_name() {
  boost::system::error_code ec;
  std::string name = asio::ip::host_name(ec);
  return ec || name.empty() ? std::string("localhost") : name;
}

// Opens a stream to the socket within the limit; the error when it cannot.
asio::awaitable<kx::Result<void, OpenRpcError>> connect(Stream& stream,
                                                        const std::string& socket_path,
                                                        std::chrono::milliseconds limit) {
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(socket_path);
  } catch (const boost::system::system_error& error) {
    co_return kx::Err(OpenRpcError(OpenRpcError::Connection{"Failed to connect to " + socket_path +
                                                            ": " + error.code().message()}));
  }
  boost::system::error_code ec;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  stream.expires_after(limit);
  co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  // The stream reports its own expiry as timeout, or as a cancelled
  // operation when it fired between two steps: the clock decides.
  if (ec && (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline)) {
    co_return kx::Err(OpenRpcError(OpenRpcError::Timeout{"Connecting to " + socket_path +
                                                         " timed out after " + millis(limit)}));
  }
  // A listener whose backlog is full makes a non-blocking connect wait, and
  // the socket then looks writable without being connected: ask for the peer.
  if (!ec) stream.socket().remote_endpoint(ec);
  if (ec) {
    co_return kx::Err(OpenRpcError(
        OpenRpcError::Connection{"Failed to connect to " + socket_path + ": " + ec.message()}));
  }
  co_return kx::Result<void, OpenRpcError>();
}

// Runs the task on a strand of its own: a stream's timer fires on the
// stream's executor, which must not run beside the task's own steps.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<T> result =
      co_await asio::co_spawn(strand, as_optional(std::move(task)), asio::use_awaitable);
  co_return std::move(*result);
}

// A member the record must have, read by `read`; "missing field" when absent.
template <class Read>
auto read_required(const std::optional<JsonView>& member, std::string_view field, Read read)
    -> decltype(read(member->value(), field)) {
  if (!member) return kx::Err(missing_field(field));
  return read(member->value(), field);
}

void close(Stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  stream.socket().close(ignored);
}

}  // namespace

kx::Result<JsonRpcError, std::string> JsonRpcError::read(const JsonView& view) {
  static constexpr std::string_view FIELDS[] = {"code", "message", "data"};
  KX_TRY(auto members, read_record(view, FIELDS, "struct JsonRpcError"));
  JsonRpcError error;
  KX_TRY(error.code, read_required(members[0], "code", read_i64));
  KX_TRY(error.message, read_required(members[1], "message", read_string));
  if (members[2] && !members[2]->value().is_null()) error.data = members[2]->value();
  return error;
}

kx::Result<JsonRpcResponse, std::string> JsonRpcResponse::read(const JsonView& view) {
  static constexpr std::string_view FIELDS[] = {"jsonrpc", "result", "error", "id"};
  KX_TRY(auto members, read_record(view, FIELDS, "struct JsonRpcResponse"));
  JsonRpcResponse response;
  KX_TRY(response.jsonrpc, read_required(members[0], "jsonrpc", read_string));
  if (members[1] && !members[1]->value().is_null()) response.result = members[1];
  if (members[2] && !members[2]->value().is_null()) {
    KX_TRY(response.error, JsonRpcError::read(*members[2]));
  }
  KX_TRY(response.id, read_required(members[3], "id", read_u64));
  return response;
}

OpenRpcTransport::OpenRpcTransport(TransportType type, TransportLimits limits)
    : transport_type_(std::move(type)), limits_(limits) {}

OpenRpcTransport::OpenRpcTransport(OpenRpcTransport&& other) noexcept
    : transport_type_(std::move(other.transport_type_)),
      client_(std::move(other.client_)),
      next_id_(other.next_id_.load()),
      limits_(other.limits_) {}

OpenRpcTransport::~OpenRpcTransport() = default;

OpenRpcTransport::Task<OpenRpcTransport> OpenRpcTransport::unix(std::string socket_path,
                                                                TransportLimits limits) {
  auto probe =
      [](std::string path,
         std::chrono::milliseconds limit) -> asio::awaitable<kx::Result<void, OpenRpcError>> {
    Stream stream(co_await asio::this_coro::executor);
    auto connected = co_await connect(stream, path, limit);
    if (connected) close(stream);
    co_return connected;
  };
  auto task = probe(socket_path, limits.connect_timeout);
  auto connected = co_await on_own_strand(std::move(task));
  if (!connected) co_return kx::Err(std::move(connected).error());
  co_return OpenRpcTransport(TransportType{TransportType::Unix{std::move(socket_path), "/rpc"}},
                             limits);
}

OpenRpcTransport OpenRpcTransport::http(std::string url) {
  return OpenRpcTransport(TransportType{TransportType::Http{std::move(url)}}, TransportLimits{});
}

namespace {
asio::awaitable<kx::Result<std::string, OpenRpcError>> post_unix(std::string socket_path,
                                                                 std::string http_path,
                                                                 std::string body,
                                                                 TransportLimits limits);
}  // namespace

OpenRpcTransport::Task<std::string> OpenRpcTransport::http_post_unix(std::string socket_path,
                                                                     std::string http_path,
                                                                     std::string body) const {
  auto task = post_unix(std::move(socket_path), std::move(http_path), std::move(body), limits_);
  co_return co_await on_own_strand(std::move(task));
}

namespace {

asio::awaitable<kx::Result<std::string, OpenRpcError>> post_unix(std::string socket_path,
                                                                 std::string http_path,
                                                                 std::string body,
                                                                 TransportLimits limits) {
  Stream stream(co_await asio::this_coro::executor);
  auto connected = co_await connect(stream, socket_path, limits.connect_timeout);
  if (!connected) co_return kx::Err(std::move(connected).error());

  if (!is_valid_target(http_path)) {
    close(stream);
    co_return kx::Err(OpenRpcError(OpenRpcError::Transport{
        "Failed to build request: invalid request target \"" + kx::utf8_lossy(http_path) + "\""}));
  }
  http::request<http::string_body> request{http::verb::post, http_path, 11};
  request.set(http::field::host, local_host_name());
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();

  // Every step below counts against one limit for the whole exchange.
  const auto deadline = std::chrono::steady_clock::now() + limits.exchange_timeout;
  stream.expires_after(limits.exchange_timeout);
  auto failed = [&](const boost::system::error_code& ec,
                    std::string prefix) -> kx::Result<std::string, OpenRpcError> {
    report_connection_error(ec);
    close(stream);
    if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) {
      return kx::Err(OpenRpcError(OpenRpcError::Timeout{"Waiting for the answer from " +
                                                        socket_path + " timed out after " +
                                                        millis(limits.exchange_timeout)}));
    }
    return kx::Err(OpenRpcError(OpenRpcError::Transport{prefix + ec.message()}));
  };

  boost::system::error_code ec;
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(ec, "Request failed: ");

  beast::flat_buffer buffer(READ_BUFFER_BYTES);
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.max_body_bytes);
  auto too_large = [&]() -> kx::Result<std::string, OpenRpcError> {
    close(stream);
    return kx::Err(
        OpenRpcError(OpenRpcError::Transport{"Failed to read response body: the body exceeds " +
                                             std::to_string(limits.max_body_bytes) + " bytes"}));
  };
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  // An announced length over the limit is refused as soon as the head is read.
  if (ec == http::error::body_limit) co_return too_large();
  if (ec) co_return failed(ec, "Request failed: ");
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) co_return too_large();
  if (ec) co_return failed(ec, "Failed to read response body: ");
  close(stream);

  http::response<http::string_body> response = parser.release();
  unsigned status = response.result_int();
  if (status < 200 || status > 299) {
    std::string reason(http::obsolete_reason(response.result()));
    co_return kx::Err(OpenRpcError(OpenRpcError::Transport{"HTTP " + std::to_string(status) + " " +
                                                           reason + " from " + http_path + ": " +
                                                           kx::utf8_lossy(response.body())}));
  }
  co_return std::move(response.body());
}

}  // namespace

std::optional<std::string> OpenRpcTransport::utf8_problem(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = kx::utf8_sequence_len(bytes, i);
    if (len == 0) return "invalid UTF-8 sequence at byte " + std::to_string(i);
    i += len;
  }
  return std::nullopt;
}

}  // namespace openrpc
