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
const fs::path README = EXAMPLES.parent_path().parent_path() / "README.md";

// What differs from one run to the next: the time a search took, and how the
// indexing threads happened to split the documents into segments.
std::string steady_part(std::string text) {
  // An opstamp depends on how many segments the indexing threads wrote, and
  // so on the number of processors: the writer takes one each time it plans
  // merges, after every new segment.
  for (const std::string_view key :
       {"\"took_ms\":", "\"segment_count\":", "\"size_bytes\":", "\"opstamp\":"}) {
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
  const std::string readme = read_file(README);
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

// Hits of equal score come in the order of their segments, which depends on
// how the indexing threads split the documents: each answer's hits sorted
// by score, then by their text.
std::string hits_in_steady_order(const std::string& text) {
  std::string out;
  size_t from = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
    json answer = json::parse(text.substr(from, end - from), nullptr, false);
    if (answer.is_object() && answer.contains("result") && answer["result"].contains("hits")) {
      json& hits = answer["result"]["hits"];
      std::stable_sort(hits.begin(), hits.end(), [](const json& a, const json& b) {
        const double sa = a.value("score", 0.0);
        const double sb = b.value("score", 0.0);
        return sa != sb ? sa > sb : a.dump() < b.dump();
      });
      out += answer.dump();
    } else {
      out += text.substr(from, end - from);
    }
    out += '\n';
    from = end + 1;
  }
  return out + text.substr(from);
}

// One search of every query kind, and what a repeated "id" does: the README
// shows the script and its answers whole, and the script answers so.
TEST(ReadmeExamplesTest, QueryKindsAnswerAsShown) {
  const std::string readme = read_file(README);
  for (const char* shown : {"queries.sh", "queries.out"}) {
    SCOPED_TRACE(shown);
    EXPECT_NE(readme.find(read_file(EXAMPLES / shown)), std::string::npos)
        << "README.md does not show " << shown << " as it is";
  }
  ServerRun server;
  ASSERT_TRUE(server.start()) << server.err();
  kx::testkit::TempDir output("vk-client");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run, over the first one's database");
    Child queries({(EXAMPLES / "queries.sh").string(), server.socket().string()},
                  {{"PATH", std::string(CLIENT_PATH)}, {"HOME", server.root().string()}},
                  output.path(), find_program("bash"));
    ASSERT_EQ(queries.wait(), 0) << queries.err();
    EXPECT_EQ(queries.err(), "");
    std::string expected = read_file(EXAMPLES / "queries.out");
    if (run == 1) {
      // "films" is there now, so deleting it succeeds.
      const size_t end = expected.find('\n');
      expected.replace(0, end, R"({"jsonrpc":"2.0","result":{"success":true},"id":1})");
    }
    EXPECT_EQ(steady_part(hits_in_steady_order(queries.out())),
              steady_part(hits_in_steady_order(expected)));
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

// The cells of the rows of the README's table under the heading.
std::vector<std::vector<std::string>> table_rows(const std::string& readme,
                                                 const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  size_t at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return rows;
  at = readme.find("\n|", at);
  at = readme.find("\n|---", at);
  if (at == std::string::npos) return rows;
  at = readme.find('\n', at + 1);
  while (at != std::string::npos && readme.compare(at + 1, 2, "| ") == 0) {
    const size_t end = readme.find('\n', at + 1);
    const std::string line = readme.substr(at + 3, end - at - 5);  // inside "| " and " |"
    std::vector<std::string> cells;
    for (size_t from = 0;;) {
      const size_t bar = line.find(" | ", from);
      cells.push_back(line.substr(from, bar - from));
      if (bar == std::string::npos) break;
      from = bar + 3;
    }
    rows.push_back(std::move(cells));
    at = end;
  }
  return rows;
}

// The README's table of methods lists what rpc.discover describes: the same
// methods in the same order, each with its parameters (name, type, whether
// optional), its result's name and its description.
TEST(ReadmeExamplesTest, MethodTableIsTheDiscoveryDocument) {
  const auto rows = table_rows(read_file(README), "### Methods");
  ServerRun server;
  ASSERT_TRUE(server.start()) << server.err();
  RpcClient client(server.socket());
  const json methods = client.result("rpc.discover")["methods"];
  EXPECT_EQ(server.stop(), 0);
  ASSERT_EQ(rows.size(), methods.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& method = methods[i];
    const std::string name = method["name"];
    SCOPED_TRACE(name);
    ASSERT_EQ(rows[i].size(), 4u);
    EXPECT_EQ(rows[i][0], "`" + name + "`");
    std::vector<std::string> described;
    for (const json& param : method["params"]) {
      described.push_back(param["name"].get<std::string>() + " " +
                          param["schema"]["type"].get<std::string>() +
                          (param.value("required", false) ? "" : " optional"));
    }
    std::vector<std::string> listed;
    // "`name` type", then " (optional, default)" when the parameter may be left out.
    const std::string& cell = rows[i][1];
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
      const size_t name_end = cell.find('`', at + 1);
      const size_t type_end = std::min(cell.find_first_of(" ,", name_end + 2), cell.size());
      std::string entry = cell.substr(at + 1, name_end - at - 1) + " " +
                          cell.substr(name_end + 2, type_end - name_end - 2);
      if (cell.compare(type_end, 10, " (optional") == 0) entry += " optional";
      listed.push_back(std::move(entry));
      at = type_end;
    }
    EXPECT_EQ(listed, described) << rows[i][1];
    if (described.empty()) {
      EXPECT_THAT(rows[i][1], ::testing::StartsWith("none"));
    }
    EXPECT_THAT(rows[i][2],
                ::testing::StartsWith("`" + method["result"]["name"].get<std::string>() + "`"));
    EXPECT_EQ(rows[i][3], method["description"]);
  }
}

// The README shows the help whole, and the line make run's script prints
// once the server answers, for a HOME of /home/you.
TEST(ReadmeExamplesTest, HelpAndTheReadyLineAreAsShown) {
  const std::string readme = read_file(README);
  kx::testkit::TempDir output("vk-help");
  Child help({"--help"}, {{"PATH", std::string(CLIENT_PATH)}}, output.path());
  ASSERT_EQ(help.wait(), 0);
  EXPECT_NE(readme.find("```\n" + help.out() + "```\n"), std::string::npos)
      << "README.md does not show the help as it is:\n"
      << help.out();

  ServerRun server;
  testutil::Env env = server.env();
  Child run({(README.parent_path() / "scripts" / "run_foreground.py").string(),
             testutil::server_binary().string()},
            env, output.path(), find_program("python3"));
  const std::string home = server.root().string();
  const std::string line = "velk_indexer_server 0.1.3 ready: socket " + home +
                           "/velk/var/sockets/velk_indexer/rpc.sock, databases in " + home +
                           "/velk/var/index\n";
  ASSERT_TRUE(testutil::wait_for_text(output / "stdout.txt", "ready:", run)) << run.err();
  EXPECT_EQ(run.out(), line);
  std::string shown = line;
  for (size_t at = shown.find(home); at != std::string::npos; at = shown.find(home, at)) {
    shown.replace(at, home.size(), "/home/you");
  }
  EXPECT_NE(readme.find(shown), std::string::npos) << "README.md does not show " << shown;
  run.signal(SIGTERM);  // passed on to the server
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(run.err(), "");
  EXPECT_FALSE(
      fs::exists(fs::symlink_status(server.root() / "velk/var/sockets/velk_indexer/rpc.sock")));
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
