// Bad input through the socket, one table per group: each case gets its
// answer, and after each group the server still answers, a committed control
// database still holds its documents, and nothing outside the base folder
// has changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velk_indexer_server/http.h"
#include "velk_indexer_server/server.h"
#include "velk_indexer_server/server_process_testing.h"

namespace velk_indexer_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::body_of;
using testutil::http_exchange;
using testutil::listing;
using testutil::rpc_request_text;
using testutil::RpcClient;
using testutil::ServerRun;
using testutil::status_of;

// Must stay within the limit of 100 that expect_unharmed asks for. Above 10, the order by id
// differs from the order of creation: "c10" sorts before "c2".
constexpr int CONTROL_DOCS = 12;

// The error code of an answer; 0 for a success or no answer at all.
int code_of(const json& response) {
  return response.is_object() ? response.value("/error/code"_json_pointer, 0) : 0;
}

json schema_of_notes() {
  return {{"fields", {{{"name", "id"}, {"type", "str"}}, {{"name", "body"}, {"type", "text"}}}}};
}

std::vector<json> control_docs() {
  std::vector<json> docs;
  for (int i = 0; i < CONTROL_DOCS; ++i) {
    docs.push_back({{"body", "control document number " + std::to_string(i)},
                    {"id", "c" + std::to_string(i)}});
  }
  return docs;
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.err();
    RpcClient client(server_.socket());
    client.result("db.create", {{"name", "control"}, {"schema", schema_of_notes()}});
    client.result("db.select", {{"name", "control"}});
    client.result("doc.add_batch", {{"documents", control_docs()}});
    client.result("index.commit");
    client.result("index.reload");
    client.result("db.create", {{"name", "scratch"}, {"schema", schema_of_notes()}});
    // The tests open connections of their own and mostly do not select again, so they rely on this
    // selection outlasting the connection that made it.
    client.result("db.select", {{"name", "scratch"}});
    // Taken after the start, so files the server makes outside the base while starting are part of
    // the reference. An empty list is refused because it is also what listing gives for a folder
    // it cannot open, and two such lists would compare equal.
    before_ = listing(server_.root(), "base");
    ASSERT_FALSE(before_.empty());
  }
  void TearDown() override {
    // Exit code 0 means the server handled SIGTERM and left by itself. Together with the empty
    // stderr this holds for the whole test, so a request that makes the server print there fails
    // it too.
    EXPECT_EQ(server_.stop(), 0);
    EXPECT_EQ(server_.err(), "");
  }

  // What must hold after a group of bad requests.
  void expect_unharmed() {
    ASSERT_TRUE(server_.is_running()) << server_.err();
    RpcClient client(server_.socket());
    EXPECT_EQ(client.result("server.ping")["status"], "ok");
    EXPECT_EQ(client.result("db.select", {{"name", "control"}})["doc_count"], CONTROL_DOCS);
    const json found =
        client.result("search.query", {{"query", {{"type", "all"}}}, {"limit", 100}});
    std::vector<json> docs;
    for (const json& hit : found.value("hits", json::array())) docs.push_back(hit["doc"]);
    // Hits come in the order of the search, so both sides are sorted by id before the comparison.
    // The expected list needs it as well, since its ids are not in string order.
    std::sort(docs.begin(), docs.end(),
              [](const json& a, const json& b) { return a["id"] < b["id"]; });
    std::vector<json> expected = control_docs();
    std::sort(expected.begin(), expected.end(),
              [](const json& a, const json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(docs, expected);
    EXPECT_EQ(listing(server_.root(), "base"), before_) << "something changed outside the base";
    // Puts the selection back, so that requests after this check do not reach the control
    // database.
    client.result("db.select", {{"name", "scratch"}});
  }

  ServerRun server_;
  std::vector<std::string> before_;
};

// A body answered with a JSON-RPC error of this code and id.
struct EnvelopeCase {
  std::string name;
  std::string body;
  int code;
  // Null is what an answer carries when the request's own id was not accepted, so malformed cases
  // leave this out.
  json id = nullptr;
};

TEST_F(BadInputTest, Envelopes) {
  // Two groups. Malformed envelopes expect -32700 with a null id, even where the text holds a
  // readable id of 1. Well-formed requests for a method that does not exist expect -32601 and
  // their own id back, whether number, string or array. The case without an id asks to delete the
  // control database: if the server carried it out, expect_unharmed would find the documents gone.
  const EnvelopeCase cases[] = {
      {"empty body", "", -32700},
      {"not JSON", "ping", -32700},
      {"a second value after the request", R"({"jsonrpc":"2.0","method":"server.ping","id":1} {})",
       -32700},
      {"a character after the request", R"({"jsonrpc":"2.0","method":"server.ping","id":1}x)",
       -32700},
      {"no id (a notification)",
       R"({"jsonrpc":"2.0","method":"db.delete","params":{"name":)"
       R"("control"}})",
       -32700},
      {"method twice", R"({"jsonrpc":"2.0","method":"db.info","method":"db.info","id":1})", -32700},
      {"id twice", R"({"jsonrpc":"2.0","method":"db.info","id":1,"id":2})", -32700},
      {"no jsonrpc", R"({"method":"server.ping","id":1})", -32700},
      {"method not a string", R"({"jsonrpc":"2.0","method":7,"id":1})", -32700},
      {"an array too short", R"(["2.0","server.ping"])", -32700},
      {"a bare string", R"("server.ping")", -32700},
      {"null", "null", -32700},
      {"invalid UTF-8 in the method", "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\xfe\",\"id\":1}",
       -32700},
      {"a NUL byte", std::string("{\"jsonrpc\":\"2.0\",\0\"method\":\"x\",\"id\":1}", 37), -32700},
      {"an unterminated string", R"({"jsonrpc":"2.0","method":"server.ping)", -32700},
      {"an unknown method", R"({"jsonrpc":"2.0","method":"db.drop","id":3})", -32601, 3},
      {"a method in other case", R"({"jsonrpc":"2.0","method":"Server.Ping","id":"a"})", -32601,
       "a"},
      {"a method with a trailing blank", R"({"jsonrpc":"2.0","method":"rpc.health ","id":[1]})",
       -32601, json::array({1})},
      {"an empty method", R"({"jsonrpc":"2.0","method":"","id":4})", -32601, 4},
  };
  // One connection serves the whole table, so each error answer must also leave the connection
  // usable for the next case.
  RpcClient client(server_.socket());
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The bodies go out through post, as call would wrap them in a valid envelope.
    const std::optional<std::string> answer = client.post(c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(status_of(*answer), 200);
    const json response = json::parse(body_of(*answer), nullptr, false);
    EXPECT_EQ(code_of(response), c.code) << *answer;
    ASSERT_TRUE(response.is_object()) << *answer;
    // The default "missing" tells an absent id from one that is present and null.
    EXPECT_EQ(response.value("id", json("missing")), c.id) << *answer;
    EXPECT_FALSE(response.contains("result"));
  }
  expect_unharmed();
}

// A call answered with an error of this code.
struct CallCase {
  std::string method;
  // Null here means that rpc_body leaves params out of the request.
  json params;
  int code;
};

TEST_F(BadInputTest, Parameters) {
  const json notes = schema_of_notes();
  // Brace depth decides what is sent. {{"id", "x"}} is one object, so that batch is refused with
  // -32602 for not being an array. {{{"id", "x"}}, "not a document"} is an array whose first
  // document is good and whose second is refused with -32006. "Match" is refused while "match"
  // gets as far as its field, so query types are case-sensitive. Cases for other faults use
  // otherwise complete parameters, so that the code points at one cause.
  const CallCase cases[] = {
      {"db.create", nullptr, -32602},
      {"db.create", {{"name", "x"}}, -32602},
      {"db.create", {{"schema", notes}}, -32602},
      {"db.create",
       {{"name", "x"}, {"schema", {{"fields", {{{"name", "a"}, {"type", "nope"}}}}}}},
       -32602},
      {"db.create", {{"name", "x"}, {"schema", {{"fields", "a"}}}}, -32602},
      {"db.create",
       {{"name", "x"},
        {"schema",
         {{"fields", {{{"name", "a"}, {"type", "text"}}, {{"name", "a"}, {"type", "u64"}}}}}}},
       -32602},
      {"db.create",
       {{"name", "x"},
        {"schema", {{"fields", {{{"name", "a"}, {"type", "text"}, {"tokenizer", "nope"}}}}}}},
       -32602},
      {"db.create", {{"name", "control"}, {"schema", notes}}, -32002},
      {"db.create", {{"name", 5}, {"schema", notes}}, -32602},
      {"db.select", {{"name", "absent"}}, -32001},
      {"db.select", json::array(), -32602},
      {"db.delete", {{"name", "absent"}}, -32001},
      {"db.close", {{"name", true}}, -32602},
      {"doc.add", nullptr, -32602},
      {"doc.add", {{"document", json::array({1, 2})}}, -32006},
      {"doc.add", {{"document", {{"zzz", 1}, {"aaa", 2}}}}, -32007},
      {"doc.add_batch", {{"documents", {{"id", "x"}}}}, -32602},
      {"doc.add_batch", {{"documents", {{{"id", "x"}}, "not a document"}}}, -32006},
      {"doc.delete", {{"field", "nope"}, {"value", "x"}}, -32007},
      {"doc.delete", {{"field", "id"}, {"value", true}}, -32602},
      {"doc.delete", {{"field", "id"}, {"value", 1.5}}, -32602},
      {"doc.delete", {{"field", "id"}}, -32602},
      {"search.query", nullptr, -32602},
      {"search.query", {{"query", {{"type", "Match"}}}}, -32602},
      {"search.query", {{"query", {{"type", "match"}, {"field", "nope"}, {"value", "x"}}}}, -32007},
      {"search.query", {{"query", {{"type", "range"}, {"field", "body"}, {"gt", 1}}}}, -32005},
      {"search.query",
       {{"query", {{"type", "regex"}, {"field", "body"}, {"value", "(("}}}},
       -32603},
      {"search.query",
       {{"query", {{"type", "fuzzy"}, {"field", "body"}, {"value", "x"}, {"distance", 3}}}},
       -32603},
      {"search.query",
       {{"query", {{"type", "phrase"}, {"field", "body"}, {"value", " "}}}},
       -32005},
      {"search.count", {{"query", "all"}}, -32602},
      {"search.count", {{"query", {{"type", "term"}, {"field", "id"}}}}, -32602},
  };
  RpcClient client(server_.socket());
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    // call is used because result would report each expected error as a failure. If no answer
    // comes, code_of gives 0, which no case here expects.
    const json response = client.call(c.method, c.params);
    EXPECT_EQ(code_of(response), c.code) << response.dump();
  }
  // Nothing above was committed into the scratch database either: one
  // document before the bad one of a batch stays queued, and a commit now
  // shows what a partly refused batch left behind.
  client.result("index.commit");
  client.result("index.reload");
  // The one document is {"id": "x"} from the mixed batch. A higher count would mean a refused
  // document was stored, and 0 that the good one was dropped.
  EXPECT_EQ(client.result("search.count", {{"query", {{"type", "all"}}}})["count"], 1);
  expect_unharmed();
}

TEST_F(BadInputTest, DatabaseNames) {
  const json notes = schema_of_notes();
  const std::string too_long(300, 'n');
  // Each of these must be refused by all four methods. The name with a NUL is built with its
  // length of 5, since a plain C string would end after "nul".
  const std::vector<std::string> refused = {
      "", ".", "..", "../escape", "a/b", "/tmp/escape", "./x", std::string("nul\0x", 5), "x/",
  };
  RpcClient client(server_.socket());
  for (const std::string& name : refused) {
    SCOPED_TRACE("\"" + name + "\"");
    for (const char* method : {"db.create", "db.select", "db.close", "db.delete"}) {
      SCOPED_TRACE(method);
      json params = {{"name", name}};
      // The schema is added so that a refused create can only be due to the name.
      if (std::string_view(method) == "db.create") params["schema"] = notes;
      EXPECT_EQ(code_of(client.call(method, params)), -32602);
    }
  }
  // Names that are one path component are the base folder's to judge: an
  // overlong one fails as the system refuses it, one with blanks or a dot
  // in front is a database like any other.
  struct Case {
    std::string name;
    int code;  // 0: created
  };
  // The long name has 300 bytes, more than the 255 that common Linux file systems allow for one
  // component. Three dots are an ordinary name, unlike "." and "..".
  const Case allowed[] = {
      {too_long, -32603}, {"with blanks and \u00e9", 0}, {".hidden", 0}, {"...", 0}, {"-dash", 0},
  };
  for (const Case& c : allowed) {
    SCOPED_TRACE(c.name);
    const json response = client.call("db.create", {{"name", c.name}, {"schema", notes}});
    if (c.code != 0) {
      EXPECT_EQ(code_of(response), c.code) << response.dump();
      std::error_code ec;
      // The overlong name makes the lookup itself fail. With ec that gives false; without it
      // exists would throw.
      EXPECT_FALSE(fs::exists(server_.base() / c.name, ec));
      continue;
    }
    EXPECT_TRUE(response.contains("result")) << response.dump();
    EXPECT_TRUE(fs::is_directory(server_.base() / c.name));
    EXPECT_TRUE(client.result("db.delete", {{"name", c.name}})["success"]);
    EXPECT_FALSE(fs::exists(server_.base() / c.name));
  }
  // A file in the base folder is no database, and stays.
  std::ofstream(server_.base() / "plain") << "keep";
  // The temporary stream was closed at the end of its statement, so the content is on disk by now.
  // Select fails because the entry is not a database, while create finds the name taken.
  EXPECT_EQ(code_of(client.call("db.select", {{"name", "plain"}})), -32603);
  EXPECT_EQ(code_of(client.call("db.create", {{"name", "plain"}, {"schema", notes}})), -32002);
  EXPECT_EQ(testutil::read_file(server_.base() / "plain"), "keep");
  expect_unharmed();
}

// A request as raw bytes answered with this HTTP status (0: the connection
// closes without an answer).
struct FramingCase {
  std::string name;
  std::string request;
  int status;
};

TEST_F(BadInputTest, HttpFraming) {
  const std::string ping = R"({"jsonrpc":"2.0","method":"server.ping","id":1})";
  // The wrong paths and methods, and the valid chunked request, ask for the connection to be
  // closed, since the loop below reads to its end. Malformed requests use paths that exist
  // elsewhere in the tests, so a 400 rather than a 404 shows that framing was judged. The idle
  // client sends nothing, and its empty answer gives status 0.
  const FramingCase cases[] = {
      {"not HTTP", "hello there\r\n\r\n", 400},
      {"a bad request line", "GET\r\n\r\n", 400},
      {"no version on the request line", "GET /health\r\n\r\n", 400},
      {"a header without a colon", "GET /health HTTP/1.1\r\nbroken header\r\n\r\n", 400},
      {"an unknown path", "GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n", 404},
      {"a trailing slash", "POST /rpc/ HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       404},
      {"GET on /rpc", "GET /rpc HTTP/1.1\r\nConnection: close\r\n\r\n", 405},
      {"POST on /health", "POST /health HTTP/1.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
       405},
      {"a bad content length", "POST /rpc HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"a negative content length", "POST /rpc HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"two different content lengths",
       "POST /rpc HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"a bad chunk size",
       "POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"a body cut short by the client", "POST /rpc HTTP/1.1\r\nContent-Length: 100\r\n\r\n{", 400},
      {"an idle client that hangs up", "", 0},
      {"a chunked request",
       "POST /rpc HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           [&] {
             // Chunk sizes are hexadecimal: the 47 bytes of ping become "2f". The chunk of size 0
             // ends the body.
             char size[16];
             std::snprintf(size, sizeof(size), "%zx", ping.size());
             return std::string(size) + "\r\n" + ping + "\r\n0\r\n\r\n";
           }(),
       200},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    kx::UniqueFd fd(testutil::connect_to(server_.socket()));
    ASSERT_TRUE(fd.is_open());
    ASSERT_EQ(::send(fd.get(), c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    // The client says it is done sending: a body cut short ends there.
    ::shutdown(fd.get(), SHUT_WR);
    std::string answer;
    char buffer[4096];
    // Declared outside the loop because its last value is checked: 0 is an orderly close, while -1
    // is an error, among them the receive limit set by connect_to.
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof(buffer))) > 0) answer.append(buffer, n);
    ASSERT_EQ(n, 0) << "no end of the answer in time";
    EXPECT_EQ(status_of(answer), c.status) << answer;
  }
  expect_unharmed();
}

TEST_F(BadInputTest, Limits) {
  RpcClient client(server_.socket());
  // Body size: the limit itself is read (and refused as JSON), one byte more
  // is not read at all.
  for (const auto& [size, status] : {std::pair<size_t, int>{MAX_BODY_BYTES, 200},
                                     std::pair<size_t, int>{MAX_BODY_BYTES + 1, 413}}) {
    SCOPED_TRACE(size);
    // Blanks alone are not JSON, so at the limit the error sits in the body of a 200 answer. One
    // byte more is refused by HTTP itself with 413.
    const std::string answer =
        http_exchange(server_.socket(), rpc_request_text(std::string(size, ' '), true));
    EXPECT_EQ(status_of(answer), status) << answer.substr(0, 200);
  }
  {
    // A valid request padded with blanks up to the limit is served.
    const std::string ping = R"({"jsonrpc":"2.0","method":"server.ping","id":1})";
    // The padding makes the body exactly MAX_BODY_BYTES long; JSON allows blanks after the value.
    const std::string answer = http_exchange(
        server_.socket(),
        rpc_request_text(ping + std::string(MAX_BODY_BYTES - ping.size(), ' '), true));
    EXPECT_THAT(body_of(answer), ::testing::HasSubstr("\"status\":\"ok\""));
  }

  // Nesting depth: in the envelope and inside a query definition.
  struct DepthCase {
    std::string name;
    std::string body;
    int code;
  };
  // nested(3) gives "[[[]]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Each level opens one brace, closed by the run of depth braces after the innermost query. The
  // last two close params and the envelope.
  auto boosts = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"type":"boost","boost":1,"query":)";
    return R"({"jsonrpc":"2.0","method":"search.count","id":1,"params":{"query":)" + text +
           R"({"type":"all"})" + std::string(depth, '}') + "}}";
  };
  // Each pair brackets a limit without fixing it: params pass at 1000 levels and fail at 2000,
  // queries pass at 1000 and fail at 1100. The million brackets are never closed, so they are
  // invalid at any depth; what counts is that the server answers and lives on.
  const DepthCase depths[] = {
      {"params 1000 arrays deep",
       R"({"jsonrpc":"2.0","method":"server.ping","id":1,"params":)" + nested(1000) + "}", 0},
      {"params 2000 arrays deep",
       R"({"jsonrpc":"2.0","method":"server.ping","id":1,"params":)" + nested(2000) + "}", -32700},
      {"a million arrays deep", std::string(1'000'000, '['), -32700},
      {"a query 1000 boosts deep", boosts(1000), 0},
      {"a query 1100 boosts deep", boosts(1100), -32700},
  };
  for (const DepthCase& c : depths) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> answer = client.post(c.body);
    ASSERT_TRUE(answer.has_value());
    const json response = json::parse(body_of(*answer), nullptr, false);
    EXPECT_EQ(code_of(response), c.code) << answer->substr(0, 300);
  }

  // The hit window: limit and offset.
  struct WindowCase {
    json limit;
    json offset;
    int code;
  };
  // limit must be an integer from 1 to 100000, and limit plus offset may reach 100000: 1 + 99999
  // passes, while 1 + 100000 and 50000 + 50001 do not. The UINT64_MAX cases guard the sum: adding
  // 1 wraps to 0 in 64 bits, which a plain comparison would accept.
  const WindowCase windows[] = {
      {0, nullptr, -32602},
      {-1, nullptr, -32602},
      {1.5, nullptr, -32602},
      {"10", nullptr, -32602},
      {100001, nullptr, -32602},
      {1, -1, -32602},
      {1, 100000, -32602},
      {50000, 50001, -32602},
      {json(UINT64_MAX), 1, -32602},
      {1, json(UINT64_MAX), -32602},
      {100000, 0, 0},
      {1, 99999, 0},
  };
  for (const WindowCase& c : windows) {
    SCOPED_TRACE("limit " + c.limit.dump() + " offset " + c.offset.dump());
    json params = {{"query", {{"type", "all"}}}, {"limit", c.limit}};
    if (!c.offset.is_null()) params["offset"] = c.offset;
    const json response = client.call("search.query", params);
    EXPECT_EQ(code_of(response), c.code) << response.dump();
  }

  // Head size: within the limit served, past it refused.
  for (const auto& [size, status] :
       {std::pair<size_t, int>{MAX_HEAD_BYTES / 2, 200},
        std::pair<size_t, int>{MAX_HEAD_BYTES + 1, 431}, std::pair<size_t, int>{1'000'000, 431}}) {
    // Half the limit leaves room for the request line and the other headers. In the refused cases
    // the padding alone is over it.
    SCOPED_TRACE("head of " + std::to_string(size) + " bytes");
    const std::string answer =
        http_exchange(server_.socket(), "GET /health HTTP/1.1\r\nConnection: close\r\nX-Pad: " +
                                            std::string(size, 'p') + "\r\n\r\n");
    EXPECT_EQ(status_of(answer), status) << answer.substr(0, 200);
  }

  // Connections: the cap served at once, each one answered, and the next one
  // turned away while they stay open.
  client = RpcClient(server_.socket());  // the only one open before
  {
    std::vector<RpcClient> held;
    held.reserve(MAX_CONNECTIONS + 1);
    json answer;
    // client already holds one connection, so the refused one is number MAX_CONNECTIONS in held:
    // with a cap of 4, three more are served and the fourth is turned away. If none is refused,
    // the loop stops at one above the cap and the size check fails.
    while (held.size() <= MAX_CONNECTIONS) {
      held.emplace_back(server_.socket());
      // Waiting for the answer makes sure the server has taken this connection before the next one
      // is opened.
      answer = held.back().call("rpc.health");
      if (!answer.is_object()) break;
    }
    EXPECT_EQ(held.size(), MAX_CONNECTIONS) << "the first one refused";
    EXPECT_EQ(answer, "HTTP status 503");
  }
  // The server sees the held connections close in its own time.
  const auto deadline = std::chrono::steady_clock::now() + testutil::WAIT_LIMIT;
  // held was destroyed with its block, which closed the connections. Until the server has noticed,
  // a new one may still get 503, and expect_unharmed would fail for that reason alone.
  while (status_of(http_exchange(server_.socket(),
                                 "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n")) != 200 &&
         std::chrono::steady_clock::now() < deadline) {
  }
  expect_unharmed();
}

}  // namespace
}  // namespace velk_indexer_server
