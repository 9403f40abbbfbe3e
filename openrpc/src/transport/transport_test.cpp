// labels: threaded
#include "openrpc/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "kx/testkit/matchers.h"
#include "kx/testkit/temp_dir.h"
#include "openrpc/rpc_standin_testing.h"
#include "openrpc/runtime/runtime.h"

namespace openrpc {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Reply;
using testutil::RpcStandIn;

struct Params {
  std::string text;
};
// A braced list holding a name and value pair becomes an object, here {"text":"hi"}, not an array.
// The ordered type keeps members as written, which the exact body comparison below relies on.
void to_json(nlohmann::ordered_json& out, const Params& p) { out = {{"text", p.text}}; }

// A result record like the process manager's: an optional logid.
struct LogId {
  std::optional<std::int64_t> logid;
  static kx::Result<LogId, std::string> read(const JsonView& view) {
    static constexpr std::string_view FIELDS[] = {"logid"};
    KX_TRY(auto members, read_record(view, FIELDS, "struct LogId"));
    LogId out;
    // An absent logid and a null one both leave the field empty, so {} is a valid result; a value
    // of the wrong type is still an error.
    if (members[0] && !members[0]->value().is_null()) {
      KX_TRY(out.logid, read_i64(members[0]->value(), "logid"));
    }
    return out;
  }
};

class TransportTest : public ::testing::Test {
 protected:
  kx::testkit::TempDir dir_{"openrpc-transport"};
  std::string path_ = (dir_ / "rpc.sock").string();
  // Two worker threads, so that coroutines can really run side by side.
  Runtime runtime_{2};

  OpenRpcTransport connect(TransportLimits limits = {}) {
    auto transport = runtime_.block_on(OpenRpcTransport::unix(path_, limits));
    KX_ASSERT(transport.is_ok());
    return std::move(transport).value();
  }
  // Blocks the test's thread until the answer or error is there. The transport is const, but each
  // call still uses up one of its ids.
  kx::Result<LogId, OpenRpcError> call(const OpenRpcTransport& transport, std::string text = "hi") {
    return runtime_.block_on(transport.call<LogId>("logs.insert", Params{std::move(text)}));
  }
};

TEST_F(TransportTest, SendsOneCompactPostPerCallWithIdsCountingFromOne) {
  RpcStandIn standin(path_);
  OpenRpcTransport transport = connect();
  EXPECT_TRUE(standin.wait_for_connections(1)) << "the test connection";
  EXPECT_TRUE(standin.requests().empty()) << "nothing is sent on the test connection";

  EXPECT_THAT(call(transport, "a \"quoted\" line"), kx::testkit::IsOk());
  EXPECT_THAT(call(transport, "second"), kx::testkit::IsOk());
  auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 2u);
  // One test connection from connect() and one for each of the two calls.
  EXPECT_EQ(standin.connections(), 3u) << "one new connection per call";
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/rpc");
  // Beast writes HTTP/1.1 as the number 11.
  EXPECT_EQ(first.version, 11u);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // The transport sends "localhost" when the machine has no name, so this expects a machine that
  // has one.
  EXPECT_EQ(first.header("Host"), asio::ip::host_name());
  EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()));
  EXPECT_FALSE(first.header("Transfer-Encoding").has_value());
  // Compared as text, not as parsed JSON, to pin the member order, the absence of spaces and the
  // escaped quotes.
  EXPECT_EQ(
      first.body,
      R"({"jsonrpc":"2.0","method":"logs.insert","params":{"text":"a \"quoted\" line"},"id":1})");
  EXPECT_EQ(requests[1].id(), 2);
}

TEST_F(TransportTest, FailedCallsStillUseUpTheirIdAndANewTransportStartsAtOne) {
  RpcStandIn standin(path_);
  standin.respond_with([](const testutil::RecordedRequest& request, std::size_t index) {
    // The index counts requests from 0: the first is cut off without an answer and the later ones
    // succeed.
    return index == 0 ? Reply::close() : RpcStandIn::logid_result(request, index);
  });
  OpenRpcTransport transport = connect();
  EXPECT_THAT(call(transport), kx::testkit::IsErr());
  // Not UTF-8: the writer refuses it, after the id was taken; nothing is sent.
  EXPECT_THAT(call(transport, "\xff"), kx::testkit::IsErr());
  // Gets id 3: the cut-off call used 1 and the refused text used 2.
  EXPECT_THAT(call(transport), kx::testkit::IsOk());
  OpenRpcTransport fresh = connect();
  EXPECT_THAT(call(fresh), kx::testkit::IsOk());

  auto requests = standin.requests();
  // Four calls, but three requests: the one with invalid UTF-8 never reached the socket.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].id(), 1);
  EXPECT_EQ(requests[1].id(), 3);
  EXPECT_EQ(requests[2].id(), 1);
}

TEST_F(TransportTest, ConcurrentCallsOnOneTransportGetDistinctIds) {
  constexpr int CALLS = 40;
  RpcStandIn standin(path_);
  OpenRpcTransport transport = connect();
  // The coroutine uses the closure's captures by reference. The closure is a temporary that lasts
  // until the end of this statement, and block_on returns before that, so the captures outlive the
  // coroutine.
  runtime_.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Atomic because calls can finish on either worker thread, and shared so that the counter
    // lasts as long as any call still holding it.
    auto left = std::make_shared<std::atomic<int>>(CALLS);
    // Used as a signal, not a clock: it is set to the end of time and wakes its waiter when the
    // last call cancels it.
    asio::steady_timer done(executor, asio::steady_timer::time_point::max());
    for (int i = 0; i < CALLS; ++i) {
      asio::co_spawn(
          executor,
          [&, left]() -> asio::awaitable<void> {
            // Named first: g++ 12 mis-copies an aggregate temporary made inside co_await.
            Params params{"x"};
            auto result = co_await transport.call<LogId>("logs.insert", std::move(params));
            EXPECT_TRUE(result.is_ok());
            if (--*left == 0) asio::post(done.get_executor(), [&] { done.cancel(); });
          },
          asio::detached);
    }
    boost::system::error_code ec;
    // The cancelled wait ends with an error, which goes into ec; without the redirect it would be
    // thrown from here.
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }());
  std::set<std::int64_t> ids;
  for (const auto& request : standin.requests()) ids.insert(request.id().get<std::int64_t>());
  // Together these three checks prove the ids are exactly 1 to 40: there are 40 distinct whole
  // numbers, the smallest is 1 and the largest is 40.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(CALLS));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), CALLS);
}

TEST_F(TransportTest, ConstructionFailsWithoutAPeerAndSendsNothing) {
  auto missing = runtime_.block_on(OpenRpcTransport::unix(path_));
  EXPECT_THAT(missing, kx::testkit::IsErrWithText("Failed to connect to " + path_ +
                                                  ": No such file or directory"));
  EXPECT_TRUE(missing.is_err() && missing.error().is<OpenRpcError::Connection>());

  // At 205 characters the path does not fit a Unix socket address. The endpoint's constructor
  // throws, and the transport turns that into a Connection error before any socket is used. The
  // system's own wording follows the prefix and is not compared.
  std::string too_long = "/tmp/" + std::string(200, 'x');
  auto long_path = runtime_.block_on(OpenRpcTransport::unix(too_long));
  ASSERT_TRUE(long_path.is_err());
  EXPECT_TRUE(long_path.error().is<OpenRpcError::Connection>());
  EXPECT_THAT(long_path.error().to_string(), StartsWith("Failed to connect to " + too_long + ": "));

  // A peer that went away after the transport was built: the call's own connect fails.
  auto standin = std::make_unique<RpcStandIn>(path_);
  OpenRpcTransport transport = connect();
  // The transport keeps no open connection, so it notices the loss only when the next call
  // connects.
  standin.reset();
  ::testing::internal::CaptureStderr();
  auto result = call(transport);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no line when connecting fails";
  // The same text as for a failed construction, since both go through the same connect step.
  EXPECT_THAT(result, kx::testkit::IsErrWithText("Failed to connect to " + path_ +
                                                 ": No such file or directory"));
}

TEST_F(TransportTest, APeerWhoseBacklogIsFullRefusesTheConnection) {
  // A listener that never accepts, its backlog filled by clients that wait.
  asio::io_context io;
  asio::local::stream_protocol::acceptor listener(io);
  asio::local::stream_protocol::endpoint endpoint(path_);
  // Opened, bound and set listening by hand because the acceptor's one-step constructor would ask
  // for the largest backlog, and this test needs a tiny one.
  listener.open(endpoint.protocol());
  listener.bind(endpoint);
  listener.listen(1);
  std::vector<std::unique_ptr<asio::local::stream_protocol::socket>> waiting;
  for (;;) {
    auto client = std::make_unique<asio::local::stream_protocol::socket>(io);
    client->open();
    // Without this, the connect that finds the backlog full would block the test forever instead
    // of returning an error.
    client->non_blocking(true);
    boost::system::error_code ec;
    client->connect(endpoint, ec);
    if (ec) break;  // the kernel refuses (or defers) one more
    waiting.push_back(std::move(client));
    // Ends the test if the system keeps on accepting clients, as the loop has no other bound.
    ASSERT_LT(waiting.size(), 1000u);
  }
  // The transport's connect can seem to succeed here without being connected; its question for the
  // peer's address is what exposes that. The error must be Connection, not Timeout.
  auto transport = runtime_.block_on(OpenRpcTransport::unix(path_));
  ASSERT_TRUE(transport.is_err());
  EXPECT_TRUE(transport.error().is<OpenRpcError::Connection>()) << transport.error().debug();
  EXPECT_THAT(transport.error().to_string(), StartsWith("Failed to connect to " + path_ + ": "));
}

// A 200 answer whose body comes in the given chunks.
std::string chunked(std::initializer_list<std::string_view> parts) {
  // The parts must not be empty: a chunk of size zero marks the end of the body, so an empty part
  // would cut off the ones after it.
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::string_view part : parts) {
    char size[32];
    // Chunk sizes are hexadecimal: a part of 70000 bytes is announced as 11170.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST_F(TransportTest, AnswersAndFailuresTable) {
  // There are three kinds of expectation. A set logid means success with that number, the prefix
  // "none" means success without a logid, and any other prefix must begin the error's debug text.
  struct Case {
    const char* name;
    Reply reply;
    // Expected: the logid of a success, or the error's debug form (prefix).
    std::optional<std::int64_t> logid;
    std::string error_prefix;
    // True where the exchange itself breaks: the peer closes, stalls, or sends something the HTTP
    // reader cannot finish. An answer refused for its status, size or content writes no line.
    bool connection_line = false;
  };
  const std::string big(300, 'x');
  // Over six times the 64 KiB read buffer, and without a line end, so the line it is part of never
  // becomes complete.
  const std::string endless(400 * 1024, 'a');
  // Some outcomes are easy to misread: an answer with a different id is accepted, a null result
  // counts as absent, and an error wins over a result. In the case of a 200 that is not UTF-8, the
  // bad byte is at offset 6 because six ASCII bytes come before it.
  const std::vector<Case> cases = {
      {"logid with another id",
       Reply::envelope(R"({"jsonrpc":"2.0","result":{"logid":7},"id":99})"), 7, ""},
      {"any jsonrpc text", Reply::envelope(R"({"jsonrpc":"1.0","id":1,"result":{"logid":8}})"), 8,
       ""},
      {"records as arrays", Reply::envelope(R"(["2.0",[9],null,1])"), 9, ""},
      {"unknown members ignored",
       Reply::envelope(
           R"({"x":[1,{"x":1,"x":2}],"jsonrpc":"2.0","result":{"logid":4,"more":1},"id":1})"),
       4, ""},
      {"chunked body",
       Reply::raw(chunked({R"({"jsonrpc":"2.0",)", R"("result":{"logid":5},"id":1})"})), 5, ""},
      {"result and error",
       Reply::envelope(
           R"({"jsonrpc":"2.0","result":{"logid":1},"error":{"code":-32000,"message":"boom","data":{"k":1,"k":2}},"id":1})"),
       std::nullopt, R"(Rpc{code: -32000, message: "boom", data: {"k":2}})"},
      {"error without data", Reply::error(-1, "no", 1), std::nullopt,
       R"(Rpc{code: -1, message: "no"})"},
      {"null result", Reply::envelope(R"({"jsonrpc":"2.0","result":null,"id":1})"), std::nullopt,
       R"(Protocol("Response contains neither result nor error"))"},
      {"neither", Reply::envelope(R"({"jsonrpc":"2.0","id":1})"), std::nullopt,
       R"(Protocol("Response contains neither result nor error"))"},
      {"empty result", Reply::envelope(R"({"jsonrpc":"2.0","result":{},"id":1})"), std::nullopt,
       "none"},
      {"null id", Reply::envelope(R"({"jsonrpc":"2.0","result":{},"id":null})"), std::nullopt,
       R"(InvalidResponse("Failed to parse response: )"},
      {"text id", Reply::envelope(R"({"jsonrpc":"2.0","result":{},"id":"1"})"), std::nullopt,
       R"(InvalidResponse("Failed to parse response: )"},
      {"negative id", Reply::envelope(R"({"jsonrpc":"2.0","result":{},"id":-1})"), std::nullopt,
       R"(InvalidResponse("Failed to parse response: )"},
      {"missing jsonrpc", Reply::envelope(R"({"result":{},"id":1})"), std::nullopt,
       R"(InvalidResponse("Failed to parse response: missing field `jsonrpc`"))"},
      {"member twice", Reply::envelope(R"({"jsonrpc":"2.0","id":1,"id":2,"result":{}})"),
       std::nullopt, R"(InvalidResponse("Failed to parse response: duplicate field `id`"))"},
      {"member twice behind an unknown one twice",
       Reply::envelope(R"({"x":1,"x":2,"jsonrpc":"2.0","id":1,"id":2,"result":{}})"), std::nullopt,
       R"(InvalidResponse("Failed to parse response: duplicate field `id`"))"},
      {"short array", Reply::envelope(R"(["2.0",{},null])"), std::nullopt,
       R"(InvalidResponse("Failed to parse response: invalid length 3)"},
      {"fractional code",
       Reply::envelope(R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"},"id":1})"),
       std::nullopt, R"(InvalidResponse("Failed to parse response: )"},
      {"trailing text", Reply::envelope(R"({"jsonrpc":"2.0","result":{},"id":1} x)"), std::nullopt,
       R"(InvalidResponse("Failed to parse response: )"},
      {"logid twice", Reply::envelope(R"({"jsonrpc":"2.0","result":{"logid":1,"logid":2},"id":1})"),
       std::nullopt, R"(InvalidResponse("Failed to deserialize result: duplicate field `logid`"))"},
      {"fractional logid", Reply::envelope(R"({"jsonrpc":"2.0","result":{"logid":1.5},"id":1})"),
       std::nullopt, R"(InvalidResponse("Failed to deserialize result: )"},
      {"logid 2^63",
       Reply::envelope(R"({"jsonrpc":"2.0","result":{"logid":9223372036854775808},"id":1})"),
       std::nullopt, R"(InvalidResponse("Failed to deserialize result: )"},
      {"result not a record", Reply::envelope(R"({"jsonrpc":"2.0","result":"s","id":1})"),
       std::nullopt, R"(InvalidResponse("Failed to deserialize result: )"},
      {"404", Reply::http(404, "nope", "text/plain"), std::nullopt,
       R"(Transport("HTTP 404 Not Found from /rpc: nope"))"},
      {"204", Reply::http(204, ""), std::nullopt, R"(InvalidResponse("Failed to parse response: )"},
      {"200 not UTF-8", Reply::http(200, "{\"a\":\"\xff\"}"), std::nullopt,
       R"(InvalidResponse("Response is not valid UTF-8: invalid UTF-8 sequence at byte 6"))"},
      {"500 not UTF-8", Reply::http(500, "bad \xff!"), std::nullopt,
       "Transport(\"HTTP 500 Internal Server Error from /rpc: bad \xEF\xBF\xBD!\")"},
      {"body too large", Reply::http(200, big), std::nullopt,
       R"(Transport("Failed to read response body: the body exceeds 160 bytes"))"},
      {"close without answer", Reply::close(), std::nullopt, R"(Transport("Request failed: )",
       true},
      {"garbage", Reply::raw("garbage\r\n\r\n"), std::nullopt, R"(Transport("Request failed: )",
       true},
      {"cut body", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""),
       std::nullopt, R"(Transport("Failed to read response body: )", true},
      {"no answer", Reply::hang(), std::nullopt, R"(Timeout("Waiting for the answer from )", true},
      // Lines the reader must hold whole are bounded too, not only the body.
      {"endless head", Reply::raw("HTTP/1.1 200 OK\r\nX-Pad: " + endless), std::nullopt,
       R"(Transport("Request failed: header limit exceeded"))", true},
      {"endless chunk extension",
       Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + endless),
       std::nullopt, R"(Transport("Failed to read response body: buffer overflow"))", true},
      {"endless trailer",
       Reply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Pad: " + endless),
       std::nullopt, R"(Transport("Failed to read response body: buffer overflow"))", true},
  };
  // Declared after the cases, and so destroyed before them: its handler refers to a case's reply
  // instead of copying the case.
  RpcStandIn standin(path_);
  TransportLimits limits;
  // The 300-byte body exceeds this. Any new case must keep its body within 160 bytes unless the
  // limit is what it tests.
  limits.max_body_bytes = 160;
  // The case without an answer waits this long in full, so a larger value slows the test, while a
  // much smaller one could time out the others on a busy machine.
  limits.exchange_timeout = std::chrono::milliseconds(300);
  OpenRpcTransport transport = connect(limits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin.respond_with([&c](const testutil::RecordedRequest&, std::size_t) { return c.reply; });
    ::testing::internal::CaptureStderr();
    // One transport serves all the cases. A broken exchange does not disturb the next, since each
    // call opens its own connection.
    auto result = call(transport);
    // Capturing has to end before the assertions: a failed ASSERT leaves the test at once and
    // would leave standard error redirected.
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.logid) {
      ASSERT_TRUE(result.is_ok()) << result.error().debug();
      EXPECT_EQ(result->logid, c.logid);
    } else if (c.error_prefix == "none") {
      ASSERT_TRUE(result.is_ok()) << result.error().debug();
      EXPECT_FALSE(result->logid.has_value());
    } else {
      ASSERT_TRUE(result.is_err());
      EXPECT_THAT(result.error().debug(), StartsWith(c.error_prefix));
    }
    if (c.connection_line) {
      EXPECT_THAT(err, StartsWith("OpenRPC transport: connection error: "));
      // The count catches a second report of the same failure, which the prefix check would miss.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

TEST_F(TransportTest, ReadsAnswersUpToTheBodyLimitWhateverTheirFraming) {
  // Far more than the reader holds unparsed at once, a little under the limit.
  const std::string pad(TransportLimits{}.max_body_bytes - 100, 'p');
  const std::string json =
      R"({"jsonrpc":"2.0","result":{"logid":3,"pad":")" + pad + R"("},"id":1})";
  // The same text is sent whole and in two chunks. The first chunk, at 70000 bytes, is already
  // larger than the 65536-byte read buffer, so the reader has to take in a chunk piece by piece.
  const Reply replies[] = {
      Reply::envelope(json),
      Reply::raw(chunked({json.substr(0, 70000), json.substr(70000)})),
  };
  RpcStandIn standin(path_);
  OpenRpcTransport transport = connect();
  for (const Reply& reply : replies) {
    standin.respond_with([&reply](const testutil::RecordedRequest&, std::size_t) { return reply; });
    auto result = call(transport);
    ASSERT_TRUE(result.is_ok()) << result.error().debug();
    EXPECT_EQ(result->logid, 3);
  }
}

TEST_F(TransportTest, RequestTargetAndHttpKind) {
  RpcStandIn standin(path_);
  OpenRpcTransport transport = connect();
  auto bad = runtime_.block_on(transport.http_post_unix(path_, "/r pc", "{}"));
  EXPECT_THAT(bad, kx::testkit::IsErrWithText(
                       R"(Failed to build request: invalid request target "/r pc")"));
  EXPECT_TRUE(standin.requests().empty());

  OpenRpcTransport http = OpenRpcTransport::http("http://localhost/rpc");
  auto result = runtime_.block_on(http.call<LogId>("logs.insert", Params{"x"}));
  EXPECT_THAT(result, kx::testkit::IsErrWithText("HTTP client not initialized"));
  // The failed call used id 1 although nothing could be sent, just as failed calls over a socket
  // do.
  EXPECT_EQ(http.next_id(), 2u);
}

TEST(JsonDocumentTest, RefusesDeepNestingAndKeepsTheLastOfRepeatedFreeFormMembers) {
  // One bracket more than allowed, so the builder refuses the last opening one and the closing
  // ones are never reached.
  std::string deep(MAX_JSON_DEPTH + 1, '[');
  deep += std::string(MAX_JSON_DEPTH + 1, ']');
  // The number is written out, so a change to MAX_JSON_DEPTH needs a change here too.
  EXPECT_THAT(JsonDocument::parse(deep),
              kx::testkit::IsErrWithText("nesting deeper than 512 levels"));
  std::string fits(MAX_JSON_DEPTH, '[');
  fits += std::string(MAX_JSON_DEPTH, ']');
  EXPECT_TRUE(JsonDocument::parse(fits).is_ok());

  using Names = std::vector<std::string>;
  auto names = [](const JsonView& view) {
    // Both calls give spans over the same stored list, or two empty ones, so the begin and end
    // belong together.
    return Names(view.duplicates().begin(), view.duplicates().end());
  };
  auto doc = JsonDocument::parse(
      R"({"a":{"b":1,"b":2,"x":0,"x":1,"b":3},"a/b":[{"c":0,"c":3}],"a~1b":{"d":0}})");
  ASSERT_TRUE(doc.is_ok());
  JsonView root = doc->root();
  EXPECT_EQ(names(root), Names{});
  // In document order the repeats are the second b, the second x and the third b; first
  // occurrences are not listed.
  EXPECT_EQ(names(root.member("a")), (Names{"b", "x", "b"}));
  EXPECT_EQ(root.member("a").value()["b"], 3);
  // Recorded under "/a~1b/0": the escaped name and then the index. The builder and the view must
  // form this path alike for the lookup to succeed.
  EXPECT_EQ(names(root.member("a/b").element(0)), Names{"c"});
  EXPECT_EQ(names(root.member("a~1b")), Names{}) << "escaped paths do not collide";
}

}  // namespace
}  // namespace openrpc
