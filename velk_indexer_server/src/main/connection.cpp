// One HTTP/1.1 connection: requests are read one after another from one
// buffer (so pipelined requests simply wait their turn), each body whole and
// bounded, each answered before the next is read. There is no timer: a
// client may keep an idle connection open as long as it likes. A head past
// its limit, a malformed head or a refused body gets its answer and ends the
// connection, since the rest of the stream can no longer be framed.
#include <fmt/format.h>

#include <array>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <iterator>
#include <optional>
#include <string>

#include "velk_indexer_server/http.h"

namespace velk_indexer_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

bool is_http_error(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category();
}

asio::awaitable<void> answer_and_close(UnixSocket& socket, HttpResponse response) {
  response.keep_alive(false);
  response.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  socket.close(ec);
}

HttpResponse plain_text(http::status status, std::string_view text) {
  HttpResponse response(status, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(text);
  return response;
}

}  // namespace

asio::awaitable<void> refuse_connection(UnixSocket socket) {
  co_await answer_and_close(socket,
                            plain_text(http::status::service_unavailable, "Too many connections"));
}

namespace {

// Bytes asked of the socket by one read: a request of the usual size comes
// in whole with the first read.
constexpr std::size_t READ_SIZE = 64 * 1024;

// How the reading of one request ended.
enum class ReadOutcome {
  Request,   // the parser holds a whole request
  Closed,    // the peer closed between requests, or the connection failed
  Answered,  // the request was refused with an answer; the connection is closed
};

// Reads one request into the parser from what the buffer holds and then
// from the socket, as many bytes as the socket has at each read: the parser
// takes bytes straight from the buffer, so a request that came in with one
// read costs one read (and the bytes of a pipelined request after it stay
// in the buffer). A head that ends the stream early, or a stream that
// ends between requests, closes quietly; the answers to a refused head or
// body are those of beast's own read of a head and then a body.
asio::awaitable<ReadOutcome> read_request(UnixSocket& socket, beast::flat_buffer& buffer,
                                          http::request_parser<http::string_body>& parser,
                                          const Router& router) {
  boost::system::error_code ec;
  bool continue_sent = false;
  for (;;) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        break;
      } else if (parser.is_done()) {
        co_return ReadOutcome::Request;
      } else if (used > 0) {
        // Bytes were taken: the rest of the buffer may hold more of the
        // request, or nothing.
        if (parser.is_header_done() && !continue_sent &&
            beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          continue_sent = true;
          http::response<http::empty_body> go_on(http::status::continue_, 11);
          co_await http::async_write(socket, go_on, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return ReadOutcome::Closed;
        }
        if (buffer.size() > 0) continue;
      }
    }
    const std::size_t read = co_await socket.async_read_some(
        buffer.prepare(READ_SIZE), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(read);
    if (ec == asio::error::eof) {
      if (parser.got_some()) {
        ec = {};
        parser.put_eof(ec);
        if (!ec && parser.is_done()) co_return ReadOutcome::Request;
        if (!ec) ec = http::error::partial_message;
      } else {
        ec = http::error::end_of_stream;
      }
      break;
    }
    if (ec) {
      // A failed connection is refused an answer only while a body is read.
      if (parser.is_header_done()) break;
      co_return ReadOutcome::Closed;
    }
  }
  if (ec == http::error::body_limit || parser.is_header_done()) {
    // A body past the limit (announced or read), or one that could not be
    // read to its end.
    co_await answer_and_close(socket, router.refuse_body(parser.get(), ec));
    co_return ReadOutcome::Answered;
  }
  if (ec == http::error::header_limit) {
    co_await answer_and_close(socket, plain_text(http::status::request_header_fields_too_large,
                                                 "Request header fields too large"));
    co_return ReadOutcome::Answered;
  }
  // A closed connection ends quietly; a head that is not HTTP/1.1 gets 400.
  if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
    co_await answer_and_close(socket, plain_text(http::status::bad_request, "Bad request"));
    co_return ReadOutcome::Answered;
  }
  co_return ReadOutcome::Closed;
}

// The head of the response as beast's serializer writes it: the status
// line (the status's standard reason unless one is set), the fields in their
// order, a blank line.
void append_head(std::string& out, const HttpResponse& response) {
  // Three digits of the code, as the serializer writes them.
  fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {:03} ", response.version() / 10,
                 response.version() % 10, response.result_int() % 1000);
  const beast::string_view reason = response.reason();
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& field : response) {
    out.append(field.name_string().data(), field.name_string().size());
    out += ": ";
    out.append(field.value().data(), field.value().size());
    out += "\r\n";
  }
  out += "\r\n";
}

// Writes the head (built into `head`, whose room is kept from one response to
// the next) and the body with one gathering write on the non-blocking socket,
// as far as the socket takes them, and waits for the socket only for what is
// left then.
asio::awaitable<boost::system::error_code> write_response(UnixSocket& socket,
                                                          const HttpResponse& response,
                                                          std::string& head) {
  head.clear();
  append_head(head, response);
  const std::array<asio::const_buffer, 2> parts = {asio::buffer(head),
                                                   asio::buffer(response.body())};
  boost::system::error_code ec;
  const std::size_t written = asio::write(socket, parts, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
    rest.consume(written);
    co_await asio::async_write(socket, rest, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

}  // namespace

asio::awaitable<void> serve_connection(UnixSocket socket, std::shared_ptr<const Router> router,
                                       const openrpc::EventLoops::Lease* lease) {
  beast::flat_buffer buffer;
  std::string head;
  boost::system::error_code ec;
  // Writes are tried at once and fall back to waiting; reads always go
  // through the loop, which knows whether the socket may hold more.
  socket.non_blocking(true, ec);
  if (ec) co_return;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(MAX_HEAD_BYTES);
    parser.body_limit(MAX_BODY_BYTES);
    if (co_await read_request(socket, buffer, parser, *router) != ReadOutcome::Request) co_return;
    HttpRequest request = parser.release();
    const bool keep_alive = request.keep_alive();
    std::optional<openrpc::EventLoops::Lease::Step> step;
    if (lease != nullptr) step.emplace(lease->step());
    HttpResponse response = co_await router->serve(std::move(request));
    step.reset();
    response.keep_alive(keep_alive);
    response.prepare_payload();
    if (co_await write_response(socket, response, head)) co_return;
    if (!keep_alive) {
      socket.shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace velk_indexer_server
