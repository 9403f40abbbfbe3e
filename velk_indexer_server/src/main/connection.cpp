// One HTTP/1.1 connection: requests are read one after another from one
// buffer (so pipelined requests simply wait their turn), each body whole and
// bounded, each answered before the next is read. There is no timer: a
// client may keep an idle connection open as long as it likes. A head past
// its limit, a malformed head or a refused body gets its answer and ends the
// connection, since the rest of the stream can no longer be framed.
#include <boost/beast/core/string.hpp>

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

asio::awaitable<void> serve_connection(UnixSocket socket, std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(MAX_HEAD_BYTES);
    parser.body_limit(MAX_BODY_BYTES);
    co_await http::async_read_header(socket, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      // The announced length is already past the limit.
      co_await answer_and_close(socket, router->refuse_body(parser.get(), ec));
      co_return;
    }
    if (ec == http::error::header_limit) {
      co_await answer_and_close(socket, plain_text(http::status::request_header_fields_too_large,
                                                   "Request header fields too large"));
      co_return;
    }
    if (ec) {
      // A closed connection ends quietly; a head that is not HTTP/1.1 gets 400.
      if (is_http_error(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        co_await answer_and_close(socket, plain_text(http::status::bad_request, "Bad request"));
      }
      co_return;
    }
    if (!parser.is_done()) {
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on(http::status::continue_, 11);
        co_await http::async_write(socket, go_on, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      co_await http::async_read(socket, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_await answer_and_close(socket, router->refuse_body(parser.get(), ec));
        co_return;
      }
    }
    HttpRequest request = parser.release();
    const bool keep_alive = request.keep_alive();
    HttpResponse response = co_await router->serve(std::move(request));
    response.keep_alive(keep_alive);
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!keep_alive) {
      socket.shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
  }
}

}  // namespace velk_indexer_server
