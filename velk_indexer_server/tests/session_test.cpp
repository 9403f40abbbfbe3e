// The service as a new user meets it: the README's curl session and Python
// client run against the real program, and one session through every method
// over the socket, with a stop and a restart in the middle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "velk_indexer_server/http.h"
#include "velk_indexer_server/server_process_testing.h"

namespace velk_indexer_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::body_of;
using testutil::Child;
using testutil::http_exchange;
using testutil::read_file;
using testutil::RpcClient;
using testutil::ServerRun;
using testutil::status_of;

const fs::path EXAMPLES = VELK_EXAMPLES_DIR;

// What differs from one run to the next: the time a search took, and how the
// indexing threads happened to split the documents into segments.
std::string steady_part(std::string text) {
  for (const std::string_view key : {"\"took_ms\":", "\"segment_count\":", "\"size_bytes\":"}) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const size_t digits = at + key.size();
      const size_t end = text.find_first_not_of("0123456789", digits);
      text.replace(digits, end - digits, "N");
    }
  }
  return text;
}

// The program of that name in the folders a user's PATH holds first (not the
// test's own PATH, which may lead to a wrapper that needs more of the
// environment than the child gets).
constexpr std::string_view CLIENT_PATH = "/usr/local/bin:/usr/bin:/bin";

fs::path find_program(const std::string& name) {
  std::string_view rest = CLIENT_PATH;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find(':'), rest.size());
    const fs::path candidate = fs::path(rest.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return name;
}

TEST(ReadmeExamplesTest, CurlSessionAndPythonClientAnswerAsShown) {
  const std::string readme = read_file(EXAMPLES.parent_path().parent_path() / "README.md");
  const std::string expected = read_file(EXAMPLES / "session.out");
  ASSERT_FALSE(expected.empty());
  for (const char* shown : {"session.sh", "client.py", "session.out"}) {
    SCOPED_TRACE(shown);
    // The README shows each file whole, so neither can change alone.
    EXPECT_NE(readme.find(read_file(EXAMPLES / shown)), std::string::npos)
        << "README.md does not show " << shown << " as it is";
  }
  struct Client {
    std::string program;
    std::string script;
  };
  for (const Client& client : {Client{"bash", "session.sh"}, Client{"python3", "client.py"}}) {
    SCOPED_TRACE(client.script);
    ServerRun server;
    ASSERT_TRUE(server.start()) << server.err();
    kx::testkit::TempDir output("vk-client");
    Child run({(EXAMPLES / client.script).string(), server.socket().string()},
              {{"PATH", std::string(CLIENT_PATH)}, {"HOME", server.root().string()}}, output.path(),
              find_program(client.program));
    ASSERT_EQ(run.wait(), 0) << run.err();
    EXPECT_EQ(run.err(), "");
    EXPECT_EQ(steady_part(run.out()), steady_part(expected));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.err(), "");
  }
}

// The stored documents of the hits, ordered by their "id".
std::vector<json> hit_docs(const json& result) {
  std::vector<json> docs;
  for (const json& hit : result.value("hits", json::array())) docs.push_back(hit["doc"]);
  std::sort(docs.begin(), docs.end(),
            [](const json& a, const json& b) { return a.dump() < b.dump(); });
  return docs;
}

TEST(SessionTest, EveryMethodThroughTheSocket) {
  ServerRun server;
  ASSERT_TRUE(server.start()) << server.err();
  {
    const std::string health =
        http_exchange(server.socket(), "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(health), 200);
    EXPECT_EQ(body_of(health), HEALTH_DOCUMENT);
    EXPECT_EQ(body_of(http_exchange(server.socket(),
                                    "GET /.well-known/velkservice.json HTTP/1.1"
                                    "\r\nConnection: close\r\n\r\n")),
              SERVICE_DESCRIPTION);
    const json document = json::parse(body_of(
        http_exchange(server.socket(), "GET /openrpc.json HTTP/1.1\r\nConnection: close\r\n\r\n")));
    std::set<std::string> described;
    for (const json& method : document["methods"]) described.insert(method["name"]);
    EXPECT_EQ(described,
              (std::set<std::string>{"rpc.discover", "rpc.health", "server.ping", "server.stats",
                                     "server.exit", "db.list", "db.create", "db.delete", "db.close",
                                     "db.select", "db.info", "schema.get", "doc.add",
                                     "doc.add_batch", "doc.delete", "index.commit", "index.reload",
                                     "search.query", "search.count"}));
  }

  RpcClient client(server.socket());
  ASSERT_TRUE(client.is_open());
  EXPECT_EQ(client.result("rpc.discover")["methods"].size(), 19u);
  EXPECT_EQ(client.result("rpc.health"), json({{"status", "ok"}}));
  EXPECT_EQ(client.result("server.ping"), json({{"status", "ok"}, {"version", "0.1.3"}}));

  // A fresh base folder: the demonstration database, selected.
  json stats = client.result("server.stats");
  EXPECT_EQ(stats["databases"], 1);
  EXPECT_EQ(stats["total_docs"], 5);
  EXPECT_EQ(client.result("db.list")["databases"][0]["name"], "demo");
  EXPECT_EQ(client.result("db.info")["doc_count"], 5);
  EXPECT_EQ(client.result("schema.get")["fields"].size(), 3u);
  json found = client.result("search.query",
                             {{"query", {{"type", "term"}, {"field", "id"}, {"value", "3"}}}});
  ASSERT_EQ(found["total_hits"], 1);
  EXPECT_EQ(found["hits"][0]["doc"]["title"], "Schema Design Guide");

  // A database of one's own.
  const json schema = {{"fields",
                        {{{"name", "id"}, {"type", "str"}},
                         {{"name", "body"}, {"type", "text"}},
                         {{"name", "n"}, {"type", "i64"}, {"fast", true}}}}};
  EXPECT_EQ(client.result("db.create", {{"name", "notes"}, {"schema", schema}}),
            json({{"name", "notes"}, {"success", true}}));
  EXPECT_EQ(client.result("db.info")["name"], "demo") << "creating does not select";
  EXPECT_EQ(client.result("db.select", {{"name", "notes"}})["doc_count"], 0);
  EXPECT_EQ(client.result("schema.get")["fields"][2]["name"], "n");
  const json one = {{"id", "1"}, {"body", "red apples and green pears"}, {"n", -4}};
  const json two = {{"id", "2"}, {"body", "green tea"}, {"n", 7}};
  const json three = {{"id", "3"}, {"body", "ripe red cherries"}, {"n", 12}};
  EXPECT_TRUE(client.result("doc.add", {{"document", one}})["success"]);
  EXPECT_EQ(client.result("doc.add_batch", {{"documents", {two, three}}})["count"], 2);
  const json all = {{"query", {{"type", "all"}}}};
  EXPECT_EQ(client.result("search.count", all)["count"], 0) << "nothing committed yet";
  EXPECT_GT(client.result("index.commit")["opstamp"], 0);
  EXPECT_TRUE(client.result("index.reload")["success"]);
  EXPECT_EQ(client.result("search.count", all)["count"], 3);
  found = client.result("search.query",
                        {{"query", {{"type", "match"}, {"field", "body"}, {"value", "red"}}}});
  EXPECT_EQ(found["total_hits"], 2);
  EXPECT_EQ(hit_docs(found), (std::vector<json>{one, three}));
  found = client.result(
      "search.query",
      {{"query", {{"type", "range"}, {"field", "n"}, {"gte", 0}}}, {"limit", 1}, {"offset", 1}});
  EXPECT_EQ(found["total_hits"], 2);
  EXPECT_EQ(found["hits"].size(), 1u);

  EXPECT_TRUE(client.result("doc.delete", {{"field", "id"}, {"value", "2"}})["success"]);
  client.result("index.commit");
  client.result("index.reload");
  EXPECT_EQ(client.result("db.info")["doc_count"], 2);
  EXPECT_EQ(client.result("db.list")["databases"].size(), 2u);

  // server.exit is answered and changes nothing.
  EXPECT_EQ(client.result("server.exit"),
            json({{"message", "exit not supported in HTTP mode"}, {"success", true}}));
  EXPECT_EQ(client.result("server.ping")["status"], "ok");

  EXPECT_EQ(client.result("db.close", {{"name", "notes"}}),
            json({{"success", true}, {"was_open", true}}));
  EXPECT_EQ(client.call("db.info")["error"]["code"], -32003) << "closing deselects";
  EXPECT_EQ(client.result("db.select", {{"name", "notes"}})["doc_count"], 2);
  // Added but never committed: gone after the stop.
  client.result("doc.add", {{"document", {{"id", "4"}, {"body", "lost"}, {"n", 0}}}});

  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(server.socket())));
  bool warned = false;
  for (const auto& request : server.standin().requests()) {
    const json params = request.json()["params"];
    warned |= params.value("src", "") == "velk_indexer_server.rpc" &&
              params.value("content", "") == std::string(SERVER_EXIT_WARNING);
  }
  EXPECT_TRUE(warned) << "the ignored server.exit reaches the process manager";

  ASSERT_TRUE(server.start()) << server.err();
  RpcClient again(server.socket());
  EXPECT_EQ(again.result("db.info")["name"], "demo") << "every start selects demo";
  EXPECT_EQ(again.result("db.select", {{"name", "notes"}})["doc_count"], 2);
  found = again.result("search.query", {{"query", {{"type", "all"}}}});
  EXPECT_EQ(hit_docs(found), (std::vector<json>{one, three}));
  EXPECT_TRUE(again.result("db.delete", {{"name", "notes"}})["success"]);
  EXPECT_EQ(again.call("db.info")["error"]["code"], -32003);
  EXPECT_FALSE(fs::exists(server.base() / "notes"));
  EXPECT_EQ(again.result("db.list")["databases"].size(), 1u);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace velk_indexer_server
