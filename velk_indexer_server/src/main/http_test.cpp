// labels: threaded
// The router and the endpoint over a real Unix socket: the test binds the
// listener and runs the accept loop on a runtime, as start-up does, and
// talks to it with a Beast client of its own.
#include "velk_indexer_server/http.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kx/log.h"
#include "kx/testkit/temp_dir.h"
#include "openrpc/rpc_standin_testing.h"
#include "openrpc/runtime/runtime.h"
#include "velk_indexer/index_manager/index_manager.h"
#include "velk_indexer/rpc/discover.h"
#include "velk_indexer_server/server.h"

namespace velk_indexer_server {
namespace http_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A blocking HTTP/1.1 client on one connection.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket) : socket_(io_) {
    socket_.connect(asio::local::stream_protocol::endpoint(socket.string()));
  }

  // Works on a copy, because prepare_payload adds the length header to the message. A failed write
  // is not reported here and shows up in the next read.
  void send(const http::request<http::string_body>& request) {
    auto copy = request;
    copy.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, copy, ec);
  }
  // Raw bytes; a failed write (the server closed) is left to the read.
  void send_raw(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Closes only the sending half: the server sees the end of the stream, while its answer can
  // still be read.
  void shutdown_send() { socket_.shutdown(asio::socket_base::shutdown_send); }
  // The bytes of one answer, its head and the content-length bytes after it.
  std::string read_raw() {
    // Reads until the head is complete, takes the body length from it, then reads until that many
    // bytes follow. Bytes of a second answer that arrive in the same chunk would be returned as
    // well, so callers send one request and read its answer before the next. It bypasses buffer_
    // and so must not follow a read() that has buffered more than its own answer.
    std::string bytes;
    size_t head_end = std::string::npos;
    size_t length = 0;
    for (;;) {
      if (head_end == std::string::npos && (head_end = bytes.find("\r\n\r\n")) != bytes.npos) {
        // The offset 16 is the length of "Content-Length: ". The search is for this exact
        // spelling, and a match counts only inside the head: one in the body, or npos when there
        // is none, is not below head_end and gives length 0.
        const size_t at = bytes.find("Content-Length: ");
        length = at < head_end ? std::stoul(bytes.substr(at + 16)) : 0;
      }
      if (head_end != std::string::npos && bytes.size() >= head_end + 4 + length) return bytes;
      char chunk[4096];
      boost::system::error_code ec;
      const size_t n = socket_.read_some(asio::buffer(chunk), ec);
      if (ec) {
        ADD_FAILURE() << ec.message();
        return bytes;
      }
      bytes.append(chunk, n);
    }
  }

  // Bytes that arrive beyond this answer stay in buffer_ for the next call, which is what lets
  // pipelined answers be read one by one.
  HttpResponse read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    boost::system::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    return parser.release();
  }
  HttpResponse exchange(const http::request<http::string_body>& request) {
    send(request);
    return read();
  }
  // True when the server has closed the connection (and nothing is left).
  bool is_closed_by_server() {
    // Blocks until a byte arrives or the connection ends. A reset counts as closed too, since a
    // server that closes with unread input can cause one. It looks at the socket alone, not at
    // bytes already held in buffer_.
    char byte;
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

 private:
  // Declared before socket_, which is built on it and must be destroyed first.
  asio::io_context io_;
  UnixSocket socket_;
  beast::flat_buffer buffer_;
};

// Sets no length header; Client::send and EndpointTest::serve add it through prepare_payload.
http::request<http::string_body> request(http::verb method, std::string_view target,
                                         std::string body = {}) {
  http::request<http::string_body> r(method, beast::string_view(target.data(), target.size()), 11);
  r.body() = std::move(body);
  return r;
}

http::request<http::string_body> rpc(std::string body) {
  auto r = request(http::verb::post, "/rpc", std::move(body));
  r.set(http::field::content_type, "application/json");
  return r;
}

std::string header(const HttpResponse& response, http::field field) {
  auto it = response.find(field);
  return it == response.end() ? std::string("<none>") : std::string(it->value());
}

// Starts a server on a socket in a fresh folder for each test and stops it afterwards. Members are
// destroyed in reverse order, so the acceptor, the logger and the strand go before the runtime
// they run on, and the folder goes last.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELK_PROC_SOCKET", (dir_ / "proc.sock").c_str(), 1);
    logger_ = velk_proc_sdk::VelkLogger::create("velk_indexer_server", runtime_.executor(),
                                                velk_proc_sdk::LoggerOptions{std::nullopt});
    // No index manager is handed over, so tests that create or delete data belong in EndpointTest,
    // which has one.
    auto state =
        std::make_shared<const velk_indexer::RpcHandlerState>(velk_indexer::RpcHandlerState{
            nullptr,
            std::make_shared<velk_indexer::ConnectionStateLock>(
                velk_indexer::ConnectionState{std::string(velk_indexer::INITIAL_SELECTION)}),
            logger_, std::chrono::steady_clock::now()});
    // The listener is bound before SetUp returns, so a Client can connect at once even if the
    // accept loop has not run yet.
    auto bound = bind_listener(socket_path_, strand_);
    ASSERT_TRUE(bound.is_ok()) << bound.error();
    acceptor_.emplace(std::move(bound).value());
    // Created only after the bind has succeeded: a failed ASSERT above leaves it null, and
    // TearDown then knows that no loop was started.
    stop_ = std::make_shared<StopNotification>(strand_);
    // The loop is given the acceptor that lives in this fixture, so the fixture must stay alive
    // until the completion handler has fulfilled loop_ended_. TearDown waits for that.
    asio::co_spawn(
        strand_,
        accept_loop(*acceptor_, runtime_.loops(), std::make_shared<const Router>(std::move(state)),
                    stop_, admission()),
        [this](std::exception_ptr, kx::Result<void, kx::IoError> r) {
          loop_ended_.set_value(r.is_ok());
        });
  }
  // Derived fixtures override this to change who may connect and how many. SetUp calls it, not the
  // constructor, so the override takes effect.
  virtual Admission admission() const { return {}; }
  void TearDown() override {
    if (!stop_) return;
    stop_->raise();
    // Waits for the loop to end before any member is destroyed, and checks that it ended without
    // an error.
    EXPECT_TRUE(loop_ended_.get_future().get());
    ::unsetenv("VELK_PROC_SOCKET");
  }

  kx::testkit::TempDir dir_{"velk-http"};
  std::filesystem::path socket_path_ = dir_ / "rpc.sock";
  // Declared before the strand, the logger and the acceptor, which all use its executor.
  openrpc::Runtime runtime_{4, "http-test", openrpc::Runtime::DEFAULT_BLOCKING_THREADS, 4};
  asio::strand<asio::any_io_executor> strand_ =
      asio::make_strand(asio::any_io_executor(runtime_.executor()));
  std::shared_ptr<velk_proc_sdk::VelkLogger> logger_;
  std::optional<Acceptor> acceptor_;
  std::shared_ptr<StopNotification> stop_;
  std::promise<bool> loop_ended_;
};

// All cases share one connection, so each answer also shows that the one before it, a 404 or 405
// included, left the connection usable and the stream in step.
TEST_F(HttpTest, RoutesAnswerOverOneKeptAliveConnection) {
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
    std::string content_type;
    std::string allow;
    std::string body;
  };
  const std::string json = "application/json";
  const std::string none = "<none>";
  const std::string ping = R"({"jsonrpc":"2.0","result":{"status":"ok","version":"0.1.3"},"id":1})";
  const std::string ping_request = R"({"jsonrpc":"2.0","method":"server.ping","id":1})";
  // Paths match exactly: a trailing slash, another case or a longer path gives 404, while a query
  // is ignored. OPTIONS on /health carries no Origin here, so it is not a preflight and gets 405.
  const Case cases[] = {
      {http::verb::get, "/health", 200, json, none, std::string(HEALTH_DOCUMENT)},
      {http::verb::get, "/health?verbose=1", 200, json, none, std::string(HEALTH_DOCUMENT)},
      {http::verb::get, "/.well-known/velkservice.json", 200, json, none,
       std::string(SERVICE_DESCRIPTION)},
      {http::verb::get, "/openrpc.json", 200, json, none,
       velk_indexer::write_json(velk_indexer::openrpc_discover())},
      {http::verb::post, "/rpc", 200, json, none, ping},
      {http::verb::post, "/health", 405, none, "GET", ""},
      {http::verb::options, "/health", 405, none, "GET", ""},
      {http::verb::get, "/rpc", 405, none, "POST", ""},
      {http::verb::put, "/openrpc.json", 405, none, "GET", ""},
      {http::verb::get, "/rpc/", 404, none, none, ""},
      {http::verb::get, "/Health", 404, none, none, ""},
      {http::verb::get, "/", 404, none, none, ""},
      {http::verb::get, "/health/x", 404, none, none, ""},
  };
  Client client(socket_path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
    // The ping is sent with GET /rpc as well, so the server has to get past the body of a request
    // it answers with 405 before it can parse the next one.
    auto r = request(c.method, c.target, c.target == "/rpc" ? ping_request : "");
    const HttpResponse response = client.exchange(r);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(header(response, http::field::content_type), c.content_type);
    EXPECT_EQ(header(response, http::field::allow), c.allow);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_TRUE(response.keep_alive());
  }
  // Pins the sizes of the fixed documents; AnswersAreWrittenByteForByte writes the 65 out as a
  // Content-Length.
  EXPECT_EQ(HEALTH_DOCUMENT.size(), 65u);
  EXPECT_EQ(SERVICE_DESCRIPTION.size(), 155u);
  EXPECT_THAT(velk_indexer::write_json(velk_indexer::openrpc_discover()),
              StartsWith(R"({"info":)"));
}

// An answer's bytes read as a response and written again by the HTTP
// library's own serializer.
std::string reserialized(const std::string& bytes) {
  http::response_parser<http::string_body> parser;
  // Lets the parser go on from the head into the body instead of stopping after the head.
  parser.eager(true);
  boost::system::error_code ec;
  // A window on the unread bytes: put returns how many it consumed, and adding that number moves
  // the start forward. The loop ends on an error, a complete answer or no more input.
  asio::const_buffer rest = asio::buffer(bytes);
  while (!ec && !parser.is_done() && rest.size() > 0) rest += parser.put(rest, ec);
  // An answer cut short leaves the parser unfinished, so a Content-Length larger than the body
  // fails here.
  EXPECT_TRUE(parser.is_done()) << ec.message();
  std::ostringstream out;
  out << parser.get();
  return out.str();
}

// The bytes of answers, head and body: the status line, the fields in the
// order they were set, a blank line; the head written by hand is what the
// HTTP library's serializer writes for the same answer.
TEST_F(HttpTest, AnswersAreWrittenByteForByte) {
  const std::string vary =
      "Vary: origin, access-control-request-method, access-control-request-headers\r\n";
  // The id is an array to show that a structured id comes back as it was sent.
  const std::string ping = R"({"jsonrpc":"2.0","method":"server.ping","id":[1,"x"]})";
  const std::string ping_answer =
      R"({"jsonrpc":"2.0","result":{"status":"ok","version":"0.1.3"},"id":[1,"x"]})";
  struct Case {
    std::string request;
    std::string answer;
  };
  // The order of the fields is part of the check: those of the route come first, then the CORS
  // origin if the request named one, then Vary, and Content-Length last.
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nOrigin: http://a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n" +
           vary + "Content-Length: 65\r\n\r\n" + std::string(HEALTH_DOCUMENT)},
      {"GET /nothing HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + vary + "Content-Length: 0\r\n\r\n"},
      {"POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n" + vary + "Content-Length: 0\r\n\r\n"},
      {"POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + vary +
           "Content-Length: " + std::to_string(ping_answer.size()) + "\r\n\r\n" + ping_answer},
  };
  // Kept open through all the cases and used once more at the end for the request that closes it.
  Client client(socket_path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    client.send_raw(c.request);
    const std::string answer = client.read_raw();
    EXPECT_EQ(answer, c.answer);
    // Comparing with the library's own output catches differences in spelling, spacing or order
    // that a parser would accept.
    EXPECT_EQ(reserialized(answer), answer);
  }
  // Answers whose fields the router or the reader set: a preflight, a body
  // refused for its length, a head that is not HTTP.
  const std::string more[] = {
      "OPTIONS /rpc HTTP/1.1\r\nOrigin: http://a\r\nAccess-Control-Request-Method: POST\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n",
  };
  for (const std::string& request : more) {
    SCOPED_TRACE(request);
    // Each request gets its own connection, because a refused body ends the one it came on. The
    // POST announces 3,000,000 bytes and sends none: the length alone is over the limit of
    // 2,097,152, so the answer comes without waiting for the body.
    Client one(socket_path_);
    one.send_raw(request);
    const std::string answer = one.read_raw();
    EXPECT_EQ(reserialized(answer), answer);
  }
  Client bad(socket_path_);
  bad.send_raw("NOT HTTP\r\n\r\n");
  const std::string refused = bad.read_raw();
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_EQ(reserialized(refused), refused);
  // The last answer of a connection asked to close says so.
  client.send_raw("GET /nothing HTTP/1.0\r\n\r\n");
  // HTTP/1.0 without a keep-alive header means one request per connection. The answer is still
  // written as HTTP/1.1, with Connection: close placed before Content-Length.
  const std::string closing = client.read_raw();
  EXPECT_EQ(closing,
            "HTTP/1.1 404 Not Found\r\n" + vary + "Connection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(reserialized(closing), closing);
}

TEST_F(HttpTest, JsonRpcAnswersAreAlwaysStatus200) {
  struct Case {
    std::string body;
    std::string answer;  // a trailing "*" matches any rest
  };
  const std::string parse_error =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )";
  // The envelope object is the first level, so 1024 arrays inside it make 1025 levels, one more
  // than the limit.
  std::string too_deep = R"({"jsonrpc":"2.0","method":"server.ping","id":)";
  too_deep += std::string(1024, '[') + std::string(1024, ']') + "}";
  const Case cases[] = {
      {"", parse_error + "parse error at line 1, column 1: *"},
      {"  \t\r\n", parse_error + "parse error at line 2, column 1: *"},
      {R"({"jsonrpc":"2.0","method":"server.ping","id":1} {})", parse_error + "*"},
      {R"({"jsonrpc":"2.0","method":"server.ping","id":1}x)", parse_error + "*"},
      {R"({"jsonrpc":"2.0","method":"server.ping","method":"server.ping","id":1})",
       parse_error + R"(request: member \"method\" given twice"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"server.ping"})",
       parse_error + R"(request: missing member \"id\""},"id":null})"},
      {too_deep,
       parse_error + R"(request: arrays and objects nested deeper than 1024 levels"},"id":null})"},
      // Other members are skipped however often they occur; white space around is fine.
      {" \n{\"x\":1,\"jsonrpc\":\"2.0\",\"x\":2,\"method\":\"server.ping\",\"id\":3}\r\n\t",
       R"({"jsonrpc":"2.0","result":{"status":"ok","version":"0.1.3"},"id":3})"},
      {R"(["2.0","server.ping",null,[5]])",
       R"({"jsonrpc":"2.0","result":{"status":"ok","version":"0.1.3"},"id":[5]})"},
      {R"({"jsonrpc":"2.0","method":"server.ping","id":null})",
       R"({"jsonrpc":"2.0","result":{"status":"ok","version":"0.1.3"},"id":null})"},
      {R"({"jsonrpc":"1.0","method":"rpc.health","params":[1,2],"id":7})",
       R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":7})"},
      {R"({"jsonrpc":"2.0","method":"rpc.health ","id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: rpc.health "},"id":8})"},
      {R"({"jsonrpc":"2.0","method":"Server.Exit","id":9})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Server.Exit"},"id":9})"},
      {R"({"jsonrpc":"2.0","method":"db.nope","id":{"b":1,"a":2}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: db.nope"},"id":{"a":2,"b":1}})"},
  };
  Client client(socket_path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 100));
    const HttpResponse response = client.exchange(rpc(c.body));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(header(response, http::field::content_type), "application/json");
    // For a pattern the star is cut off and the rest must be a prefix. The ending is checked as
    // well, so the body must still close as an error with a null id. The exact answers end in a
    // brace and never take this branch.
    if (c.answer.ends_with('*')) {
      EXPECT_THAT(response.body(), StartsWith(c.answer.substr(0, c.answer.size() - 1)));
      EXPECT_THAT(response.body(), ::testing::EndsWith(R"("},"id":null})"));
    } else {
      EXPECT_EQ(response.body(), c.answer);
    }
  }
}

TEST_F(HttpTest, ContentTypeIsNotLookedAt) {
  Client client(socket_path_);
  const std::string body = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  // The empty string stands for a request without the header, which the condition below leaves
  // out.
  for (const char* type : {"application/json", "text/plain", ""}) {
    SCOPED_TRACE(type);
    auto r = request(http::verb::post, "/rpc", body);
    if (*type != '\0') r.set(http::field::content_type, type);
    // These extra headers must not change the answer either.
    r.set("x-velk-context", "c");
    r.set("x-velk-claims", "a,b");
    r.set("x-forwarded-prefix", "/p");
    EXPECT_EQ(client.exchange(r).body(), R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})");
  }
}

TEST_F(HttpTest, ServerExitIsAnsweredAndOnlyLogged) {
  // Listens at the path that SetUp put into VELK_PROC_SOCKET, so the logger's message arrives
  // here. It has to be up before the exit call is made.
  openrpc::testutil::RpcStandIn standin(dir_ / "proc.sock");
  Client client(socket_path_);
  // The params are a bare number, which is neither an object nor an array. The call is still
  // answered, as the exit branch never reads them.
  EXPECT_EQ(client.exchange(rpc(R"({"jsonrpc":"2.0","method":"server.exit","params":5,"id":"x"})"))
                .body(),
            R"({"jsonrpc":"2.0","result":{"message":"exit not supported in HTTP mode",)"
            R"("success":true},"id":"x"})");
  // Still serving.
  EXPECT_EQ(client.exchange(request(http::verb::get, "/health")).body(), HEALTH_DOCUMENT);
  // The message is sent apart from the HTTP answer. Without the flush the count below could be
  // taken before it has arrived.
  runtime_.block_on(logger_->flush());
  auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 1u);
  const nlohmann::json params = requests[0].json()["params"];
  // The source is the name given to the logger in SetUp, joined by a dot to the "rpc" that
  // rpc_dispatch passes.
  EXPECT_EQ(params["src"], "velk_indexer_server.rpc");
  EXPECT_EQ(params["content"], "server.exit received \u2014 ignored in HTTP mode");
  EXPECT_EQ(params["loglevel"], 3);
  EXPECT_EQ(params["error"], false);
}

TEST_F(HttpTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(socket_path_);
  const std::string one = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  const std::string two = R"({"jsonrpc":"2.0","method":"nope","id":2})";
  // Four requests go out in one write, with a chunked one among those with a length or no body.
  // The server must find the end of each one exactly, or the next would start in the wrong place.
  client.send_raw("POST /rpc HTTP/1.1\r\nContent-Length: " + std::to_string(one.size()) +
                  "\r\n\r\n" + one +
                  "GET /health HTTP/1.1\r\n\r\n"
                  "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" +
                  two.substr(0, 5) + "\r\n" +
                  [&] {
                    // Chunk sizes are hexadecimal. The second body has 40 bytes, 5 of which went
                    // in the first chunk, so the remaining 35 are announced as 23.
                    std::ostringstream size;
                    size << std::hex << two.size() - 5;
                    return size.str();
                  }() +
                  "\r\n" + two.substr(5) + "\r\n0\r\n\r\n" +
                  "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read().body(), R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})");
  EXPECT_EQ(client.read().body(), HEALTH_DOCUMENT);
  EXPECT_EQ(
      client.read().body(),
      R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},"id":2})");
  // The last request asked to close, so its answer must say so and the end of the connection must
  // follow.
  const HttpResponse last = client.read();
  EXPECT_EQ(last.body(), HEALTH_DOCUMENT);
  EXPECT_FALSE(last.keep_alive());
  EXPECT_TRUE(client.is_closed_by_server());
}

TEST_F(HttpTest, BodyLimitIsTwoMebibytesOnEveryRoute) {
  const std::string envelope = R"({"jsonrpc":"2.0","method":"rpc.health","id":1})";
  // Padded with trailing spaces, which JSON allows, so the body is exactly at the limit and still
  // a valid request: 46 bytes of envelope and 2,097,106 spaces make 2,097,152.
  const std::string at_limit = envelope + std::string(MAX_BODY_BYTES - envelope.size(), ' ');
  ASSERT_EQ(at_limit.size(), 2'097'152u);
  {
    Client client(socket_path_);
    const HttpResponse response = client.exchange(rpc(at_limit));
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response.body(), R"({"jsonrpc":"2.0","result":{"status":"ok"},"id":1})");
    // The connection goes on after a body at the limit.
    EXPECT_EQ(client.exchange(request(http::verb::get, "/health")).body(), HEALTH_DOCUMENT);
  }
  const std::string refused = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    std::string name;
    std::string raw;
  };
  // One byte more, 2,097,153, which is the length that the raw requests below announce.
  const std::string over = at_limit + " ";
  std::string chunked = "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk holds 0x100000 = 1,048,576 bytes. Two reach the limit exactly and the third goes
  // past it. No length is announced, so the server can notice this only while it reads.
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  // The GET case shows that the limit applies before routing: /health takes no body, yet the
  // answer is 413 and not the document.
  const Case cases[] = {
      {"announced length one byte over",
       "POST /rpc HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n" + over},
      {"chunked past the limit", chunked},
      {"a GET route with a large body",
       "GET /health HTTP/1.1\r\nContent-Length: 2097153\r\n\r\n" + over},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(socket_path_);
    // The server may answer and close before it has taken all these bytes, so a failed write is no
    // error here.
    client.send_raw(c.raw);
    const HttpResponse response = client.read();
    EXPECT_EQ(response.result_int(), 413u);
    EXPECT_EQ(header(response, http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body(), refused);
    // The connection cannot be reused, as the rest of the refused body could still be on its way.
    EXPECT_FALSE(response.keep_alive());
  }
}

TEST_F(HttpTest, BrokenRequestsGetTheirAnswerAndTheConnectionCloses) {
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;
    std::string body;
  };
  // Failures in a body carry the prefix that Router::refuse_body puts in front. Failures in the
  // head have short texts of their own, because there is no complete head to hand to the router.
  // The long header value alone is MAX_HEAD_BYTES, so the head as a whole is over its limit.
  const Case cases[] = {
      {"body cut off mid-way", "POST /rpc HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"", 400,
       "Failed to buffer the request body: partial message"},
      {"bad chunk", "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "Failed to buffer the request body: bad chunk"},
      {"head past its limit",
       "GET /health HTTP/1.1\r\nX-Big: " + std::string(MAX_HEAD_BYTES, 'a') + "\r\n\r\n", 431,
       "Request header fields too large"},
      {"not HTTP", "HELLO\r\n\r\n", 400, "Bad request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(socket_path_);
    client.send_raw(c.raw);
    // Ends the stream so that the first case fails: 100 bytes are announced and 10 sent, and
    // without the end the server would go on waiting for the other 90.
    client.shutdown_send();
    const HttpResponse response = client.read();
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(header(response, http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body(), c.body);
    EXPECT_TRUE(client.is_closed_by_server());
  }
}

TEST_F(HttpTest, RefusedBodyIsATraceEvent) {
  // The sink is called from the server's threads while the test runs on its own, so the list needs
  // a lock.
  std::mutex mutex;
  std::vector<std::string> events;
  // Lets trace events through to the sink.
  kx::log::set_filter([](kx::log::Level, std::string_view) { return true; });
  kx::log::Sink previous =
      kx::log::set_sink([&](kx::log::Level level, std::string_view target, std::string_view text) {
        std::lock_guard lock(mutex);
        if (level == kx::log::Level::Trace)
          events.push_back(std::string(target) + ": " + std::string(text));
      });
  {
    Client client(socket_path_);
    client.send_raw("POST /rpc HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n");
    // refuse_body logs before it returns its response, so once the 413 has been read the event is
    // in the list.
    EXPECT_EQ(client.read().result_int(), 413u);
  }
  // The sink refers to locals of this test, so it has to be replaced before they go out of scope.
  kx::log::set_sink(previous);
  kx::log::set_filter(
      [](kx::log::Level level, std::string_view) { return level <= kx::log::Level::Warn; });
  std::lock_guard lock(mutex);
  // Asks for exactly one trace event, so any other trace line logged while the sink was in place
  // would fail the test.
  EXPECT_THAT(events, ::testing::ElementsAre(
                          "velk::server::http: refused a request body: Failed to buffer the "
                          "request body: length limit exceeded"));
}

TEST_F(HttpTest, CorsPreflightAndSimpleRequests) {
  Client client(socket_path_);
  // The three headers that a browser sends ahead of a cross-origin POST with a JSON body. The
  // router needs the first two to take this for a preflight.
  auto preflight = request(http::verb::options, "/rpc");
  preflight.set(http::field::origin, "http://example.test");
  preflight.set(http::field::access_control_request_method, "POST");
  preflight.set(http::field::access_control_request_headers, "content-type");
  const HttpResponse answer = client.exchange(preflight);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(header(answer, http::field::access_control_allow_origin), "*");
  EXPECT_EQ(header(answer, http::field::access_control_allow_methods), "GET,POST,OPTIONS");
  EXPECT_EQ(header(answer, http::field::access_control_allow_headers), "content-type,accept");
  EXPECT_THAT(header(answer, http::field::vary), HasSubstr("origin"));
  // The preflight is answered before routing, so nothing of /rpc runs and the body stays empty.
  EXPECT_EQ(answer.body(), "");

  auto simple = request(http::verb::get, "/health");
  simple.set(http::field::origin, "http://example.test");
  const HttpResponse health_answer = client.exchange(simple);
  EXPECT_EQ(health_answer.body(), HEALTH_DOCUMENT);
  EXPECT_EQ(header(health_answer, http::field::access_control_allow_origin), "*");
  EXPECT_THAT(header(health_answer, http::field::vary), HasSubstr("origin"));

  // Without an origin, no CORS answer; the vary header stays.
  const HttpResponse plain = client.exchange(request(http::verb::get, "/health"));
  EXPECT_EQ(header(plain, http::field::access_control_allow_origin), "<none>");
  EXPECT_THAT(header(plain, http::field::vary), HasSubstr("origin"));
  // Errors of the router pass the layer too.
  auto missing = request(http::verb::get, "/nowhere");
  missing.set(http::field::origin, "http://example.test");
  const HttpResponse not_found = client.exchange(missing);
  EXPECT_EQ(not_found.result_int(), 404u);
  EXPECT_EQ(header(not_found, http::field::access_control_allow_origin), "*");
}

// The endpoint driven in process, over a real base folder: requests built in
// the test go straight to the router.
class EndpointTest : public ::testing::Test {
 protected:
  // Initializing base_dir_ from temp_ works because temp_ is declared first.
  EndpointTest() : base_dir_(temp_ / "base") {
    std::filesystem::create_directory(base_dir_);
    // No logger is set; rpc_dispatch checks for one before it logs.
    auto state = std::make_shared<velk_indexer::RpcHandlerState>();
    state->index_manager =
        std::make_shared<velk_indexer::IndexManager>(base_dir_, runtime_.blocking());
    state->connection_state = std::make_shared<velk_indexer::ConnectionStateLock>(
        velk_indexer::ConnectionState{std::string(velk_indexer::INITIAL_SELECTION)});
    state->start_time = std::chrono::steady_clock::now();
    router_.emplace(std::move(state));
  }

  // Runs the coroutine to its end before returning, so the effects of a call on the base folder
  // can be checked straight afterwards. No connection is involved, so the limits on head and body
  // size play no part.
  HttpResponse serve(http::request<http::string_body> r) {
    r.prepare_payload();
    return runtime_.block_on(router_->serve(std::move(r)));
  }
  // Expects 200 for refused requests too, since a JSON-RPC error shows only in the body.
  std::string post(std::string body) {
    const HttpResponse response = serve(rpc(std::move(body)));
    EXPECT_EQ(response.result_int(), 200u);
    return response.body();
  }

  kx::testkit::TempDir temp_{"velk-endpoint"};
  std::filesystem::path base_dir_;
  openrpc::Runtime runtime_{2};
  // Destroyed before the runtime whose pool the manager uses.
  std::optional<Router> router_;
};

TEST_F(EndpointTest, OnlyADecodedRequestIsExecuted) {
  const std::string create =
      R"({"jsonrpc":"2.0","method":"db.create","params":{"name":"keep","schema":)"
      R"({"fields":[{"name":"title","type":"text"}]}},"id":1})";
  ASSERT_EQ(post(create), R"({"jsonrpc":"2.0","result":{"name":"keep","success":true},"id":1})");
  // Left without its closing brace, so that each case can add an id, or none, and finish the
  // object itself.
  const std::string call = R"({"jsonrpc":"2.0","method":"db.delete","params":{"name":"keep"})";
  const std::string parse_error =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )";
  // Gives that many arrays inside each other: nested(2) is "[[]]".
  auto nested = [](int levels) {
    return std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']');
  };
  // Each of these would delete "keep" if it were run.
  const std::string refused[] = {
      // A notification: no id.
      call + "}",
      R"(["2.0","db.delete",{"name":"keep"}])",
      // Something after the request.
      call + R"(,"id":1}})",
      call + R"(,"id":1} {"jsonrpc":"2.0","method":"server.ping","id":2})",
      // The envelope member written twice, even with equal values.
      call + R"(,"id":1,"id":1})",
      // The envelope is the first level: an id of 1024 arrays is one too deep.
      call + R"(,"id":)" + nested(1024) + "}",
  };
  for (const std::string& body : refused) {
    SCOPED_TRACE(body.substr(0, 120));
    const std::string answer = post(body);
    EXPECT_THAT(answer, StartsWith(parse_error));
    EXPECT_THAT(answer, ::testing::EndsWith(R"("},"id":null})"));
    // The folder is the proof: a request that was answered with an error but run all the same
    // would have removed it.
    EXPECT_TRUE(std::filesystem::exists(base_dir_ / "keep"));
  }
  // A null id is an id: the request runs and its answer carries null.
  EXPECT_EQ(post(call + R"(,"id":null})"),
            R"({"jsonrpc":"2.0","result":{"success":true},"id":null})");
  // Shows that the call does delete when its envelope is whole, so the checks above were not
  // passing for some other reason.
  EXPECT_FALSE(std::filesystem::exists(base_dir_ / "keep"));
  // At the depth limit the request runs and its id comes back whole.
  ASSERT_EQ(post(create), R"({"jsonrpc":"2.0","result":{"name":"keep","success":true},"id":1})");
  // The envelope and 1023 arrays make 1024 levels, exactly the limit. "keep" had to be created
  // again because the call before this one deleted it.
  EXPECT_EQ(post(call + R"(,"id":)" + nested(1023) + "}"),
            R"({"jsonrpc":"2.0","result":{"success":true},"id":)" + nested(1023) + "}");
  EXPECT_FALSE(std::filesystem::exists(base_dir_ / "keep"));
}

TEST_F(EndpointTest, RouterAnswersInProcess) {
  const std::string ping = R"({"jsonrpc":"2.0","method":"server.ping","id":1})";
  struct Case {
    http::verb method;
    std::string target;
    std::string content_type;  // of the request; empty: none
    unsigned status;
    std::string body;
  };
  const std::string pong = R"({"jsonrpc":"2.0","result":{"status":"ok","version":"0.1.3"},"id":1})";
  // The content type of the request makes no difference, and a query after /rpc is dropped before
  // the lookup.
  const Case cases[] = {
      {http::verb::post, "/rpc", "application/json", 200, pong},
      {http::verb::post, "/rpc", "text/plain", 200, pong},
      {http::verb::post, "/rpc", "", 200, pong},
      {http::verb::post, "/rpc?x=1", "application/xml", 200, pong},
      {http::verb::post, "/RPC", "application/json", 404, ""},
      {http::verb::post, "/rpc/", "application/json", 404, ""},
      {http::verb::get, "/health", "", 200, std::string(HEALTH_DOCUMENT)},
      {http::verb::delete_, "/health", "", 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.content_type);
    // The ping goes along with every case, so /health must answer with its document although the
    // request has a body.
    auto r = request(c.method, c.target, ping);
    if (!c.content_type.empty()) r.set(http::field::content_type, c.content_type);
    const HttpResponse response = serve(std::move(r));
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_EQ(response.body(), c.body);
  }
}

class CappedHttpTest : public HttpTest {
 protected:
  // The second member is the cap, here two connections at a time.
  Admission admission() const override { return {{}, 2}; }
};

TEST_F(CappedHttpTest, OneConnectionPastTheCapGets503WhileTheOthersAreServed) {
  Client first(socket_path_);
  Client second(socket_path_);
  // An answer on each shows both were taken and counted.
  EXPECT_EQ(first.exchange(request(http::verb::get, "/health")).result_int(), 200u);
  EXPECT_EQ(second.exchange(request(http::verb::get, "/health")).result_int(), 200u);

  // Sends nothing: the refusal comes as soon as the connection is taken, without a request.
  Client third(socket_path_);
  const HttpResponse refused = third.read();
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(header(refused, http::field::content_type), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body(), "Too many connections");
  EXPECT_TRUE(third.is_closed_by_server());

  // The refusal of the third must not disturb the two connections already open.
  EXPECT_EQ(first.exchange(request(http::verb::get, "/health")).body(), HEALTH_DOCUMENT);
  EXPECT_EQ(second.exchange(request(http::verb::get, "/health")).body(), HEALTH_DOCUMENT);
}

// The server takes another user for its own, so the test's connections come
// from a user it does not know: the check runs as any user, root or not.
class PeerCheckTest : public HttpTest {
 protected:
  // The third member is the user id that the server takes for its own. One more than the real id
  // can never equal that of the test's connections, and the empty list admits nobody else.
  Admission admission() const override { return {{}, MAX_CONNECTIONS, ::geteuid() + 1}; }
};

TEST_F(PeerCheckTest, APeerOfAnotherUserIsClosedUnanswered) {
  std::mutex mutex;
  std::vector<std::string> warnings;
  // Set before the client connects, because the warning may be logged as soon as the connection is
  // taken.
  kx::log::Sink previous =
      kx::log::set_sink([&](kx::log::Level level, std::string_view, std::string_view text) {
        std::lock_guard lock(mutex);
        if (level == kx::log::Level::Warn) warnings.emplace_back(text);
      });
  Client stranger(socket_path_);
  // The server may have closed it already: the send's failure is left to the read.
  stranger.send_raw("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The warning comes before the close.
  EXPECT_TRUE(stranger.is_closed_by_server());
  kx::log::set_sink(previous);
  std::lock_guard lock(mutex);
  ASSERT_EQ(warnings.size(), 1u);
  // Client and server run in one process, so the peer's ids in the message are the test's own.
  EXPECT_EQ(warnings[0],
            fmt::format("refused a connection from uid {} (pid {})", ::geteuid(), ::getpid()));
}

class AllowedPeerTest : public HttpTest {
 protected:
  // The server's own id is again a different one, so it is the entry in the list that lets the
  // test's user in. That entry comes second, so the whole list has to be searched and not just its
  // head.
  Admission admission() const override {
    return {{1, ::geteuid()}, MAX_CONNECTIONS, ::geteuid() + 1};
  }
};

TEST_F(AllowedPeerTest, AListedUserIsServed) {
  Client listed(socket_path_);
  EXPECT_EQ(listed.exchange(request(http::verb::get, "/health")).result_int(), 200u);
}

}  // namespace
}  // namespace http_test
}  // namespace velk_indexer_server
