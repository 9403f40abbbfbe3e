// labels: threaded
// Eight clients on connections of their own mixing searches, additions,
// commits and reloads on one database with db.list and db.info: every
// request answered, none with an error, and the server stops cleanly (in the
// ThreadSanitizer build, a race it reports ends the server and fails here).
// Eight writers stopped by SIGTERM while their requests wait for the
// writer lock on several connection loops: a clean stop every time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk_indexer_server/server_process_testing.h"

namespace velk_indexer_server {
namespace {

using nlohmann::json;
using testutil::RpcClient;
using testutil::ServerRun;
using testutil::Writers;

constexpr int CLIENTS = 8;
constexpr int REQUESTS_PER_CLIENT = 40;
constexpr int FIRST_DOCS = 20;

json doc(int client, int number) {
  const std::string id = std::to_string(client) + "-" + std::to_string(number);
  return {{"id", id}, {"body", "shared words and the number " + id}};
}

TEST(ConcurrencyTest, EightClientsMixingRequestsOnOneDatabase) {
  ServerRun server;
  ASSERT_TRUE(server.start()) << server.err();
  {
    RpcClient setup(server.socket());
    const json schema = {
        {"fields", {{{"name", "id"}, {"type", "str"}}, {{"name", "body"}, {"type", "text"}}}}};
    setup.result("db.create", {{"name", "shared"}, {"schema", schema}});
    setup.result("db.select", {{"name", "shared"}});
    json first = json::array();
    for (int i = 0; i < FIRST_DOCS; ++i) first.push_back(doc(CLIENTS, i));
    setup.result("doc.add_batch", {{"documents", first}});
    setup.result("index.commit");
    setup.result("index.reload");
  }

  std::mutex failures_lock;
  std::vector<std::string> failures;
  std::vector<int> added(CLIENTS, 0);
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        RpcClient client(server.socket());
        for (int i = 0; i < REQUESTS_PER_CLIENT; ++i) {
          json response;
          switch ((i * 7 + c * 3) % 10) {
            case 0:
            case 1:
              response = client.call("doc.add", {{"document", doc(c, added[c])}});
              if (response.contains("result")) ++added[c];
              break;
            case 2: response = client.call("index.commit"); break;
            case 3: response = client.call("index.reload"); break;
            case 4: response = client.call("db.list"); break;
            case 5: response = client.call("db.info"); break;
            case 6: response = client.call("search.count", {{"query", {{"type", "all"}}}}); break;
            default:
              response = client.call(
                  "search.query",
                  {{"query", {{"type", "match"}, {"field", "body"}, {"value", "shared number"}}},
                   {"limit", 5}});
              if (response.contains("result") && response["result"]["total_hits"] < FIRST_DOCS) {
                response = {{"error", "fewer hits than were committed first"}};
              }
          }
          if (!response.is_object() || !response.contains("result")) {
            const std::scoped_lock hold(failures_lock);
            failures.push_back("client " + std::to_string(c) + " request " + std::to_string(i) +
                               ": " + response.dump());
          }
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();

  RpcClient check(server.socket());
  check.result("index.commit");
  check.result("index.reload");
  int total = FIRST_DOCS;
  for (int n : added) total += n;
  EXPECT_EQ(check.result("search.count", {{"query", {{"type", "all"}}}})["count"], total);
  EXPECT_EQ(check.result("db.info")["doc_count"], total);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

// The server has a connection loop per processor and spreads the writers
// over them, so a writer's turn at the lock is handed from one loop to
// another; the stop drops the waiting requests. Each round stops it at a
// later point of the writers' work. A stop that touches freed memory shows
// on standard error under the sanitizers (or ends by a signal); the
// database then opens again with what was committed.
TEST(ConcurrencyTest, StopsCleanlyWhileEightWritersWaitForTheWriterLock) {
  constexpr int ROUNDS = 3;
  ServerRun server;
  ASSERT_TRUE(server.start()) << server.err();
  {
    RpcClient setup(server.socket());
    const json schema = {{"fields",
                          {{{"name", "id"}, {"type", "str"}},
                           {{"name", "title"}, {"type", "text"}},
                           {{"name", "body"}, {"type", "text"}},
                           {{"name", "n"}, {"type", "u64"}, {"fast", true}}}}};
    setup.result("db.create", {{"name", "writers"}, {"schema", schema}});
  }
  size_t committed = 0;
  size_t sent = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) {
      ASSERT_TRUE(server.start()) << server.err();
    }
    Writers writers(server.socket(), "writers", {}, [round](int client, int number) {
      const std::string id =
          std::to_string(round) + "-" + std::to_string(client) + "-" + std::to_string(number);
      return json{{"id", id},
                  {"title", "writer " + std::to_string(client)},
                  {"body", "words of document " + id},
                  {"n", number}};
    });
    ASSERT_TRUE(writers.wait_for_commits(round + 1)) << testing::PrintToString(writers.failures());
    EXPECT_EQ(server.stop(), 0);
    writers.join();
    EXPECT_EQ(server.err(), "");
    EXPECT_THAT(writers.failures(), testing::IsEmpty());
    committed += writers.committed().size();
    sent += writers.sent().size();
  }
  ASSERT_TRUE(server.start()) << server.err();
  RpcClient check(server.socket());
  const json selected = check.result("db.select", {{"name", "writers"}});
  EXPECT_GE(selected["doc_count"], committed);
  EXPECT_LE(selected["doc_count"], sent);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace velk_indexer_server
