// The server killed with SIGKILL at random moments while a client adds,
// deletes and commits, some kills inside a commit and some inside an
// addition, and started again over the same base folder each time. The
// client keeps what each acknowledged commit holds; after every restart the
// database opens and holds exactly that, or, when a commit was in flight at
// the kill, exactly what that commit would hold: a commit is there whole or
// not at all, and nothing sent after the last commit that was sent shows.
// When the restart finds the last commit without what was sent after it,
// the client replays those requests and commits, as a client that keeps its
// work until acknowledged does: the replayed commit is never refused.
// Every so often a round stops the server with SIGTERM instead, while eight
// writers add and commit on connections of their own: the stop is clean
// (status 0, nothing on standard error), and the restart finds every commit
// that was acknowledged and nothing that was never sent.
//
// Seeded (KX_SEED replays a run); VELK_CRASH_ROUNDS asks for more rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kx/testkit/seed.h"
#include "velk_indexer_server/server_process_testing.h"

namespace velk_indexer_server {
namespace {

using nlohmann::json;
using testutil::body_of;
using testutil::RpcClient;
using testutil::ServerRun;
using testutil::Writers;
using Docs = std::map<std::string, json>;  // by "id"

constexpr int DEFAULT_ROUNDS = 100;
// Rounds STOP_ROUND_AT, STOP_ROUND_AT + STOP_ROUND_EVERY, ... stop the
// server under eight writers.
constexpr int STOP_ROUND_EVERY = 20;
constexpr int STOP_ROUND_AT = 10;

int rounds_wanted() {
  const char* text = std::getenv("VELK_CRASH_ROUNDS");
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return asked > 0 ? asked : DEFAULT_ROUNDS;
}

// Whether every document of `part` is in `whole`, the same.
bool holds_all(const Docs& whole, const Docs& part) {
  return std::all_of(part.begin(), part.end(), [&whole](const auto& entry) {
    const auto found = whole.find(entry.first);
    return found != whole.end() && found->second == entry.second;
  });
}

std::string describe(const Docs& docs) {
  std::string text = std::to_string(docs.size()) + " documents:";
  for (const auto& [id, doc] : docs) text += " " + id;
  return text;
}

// Every document the database holds, read back through a search.
std::optional<Docs> read_all(RpcClient& client, size_t at_most) {
  const json found =
      client.result("search.query", {{"query", {{"type", "all"}}}, {"limit", at_most + 1}});
  if (!found.is_object()) return std::nullopt;
  Docs docs;
  for (const json& hit : found["hits"]) docs[hit["doc"].value("id", "")] = hit["doc"];
  if (found["total_hits"] != docs.size()) return std::nullopt;
  return docs;
}

// Random moments within how long a request of one kind usually takes.
class KillMoment {
 public:
  explicit KillMoment(std::chrono::microseconds guess) : usual_(guess) {}
  void observed(std::chrono::microseconds taken) { usual_ = (usual_ * 3 + taken) / 4; }
  // After a kill meant to cut into a request: a kill that came after the
  // answer narrows the window, one that cut in widens it a little, so that
  // most such kills cut in however fast the server answers. The window can
  // close to nothing (the kill right after the request is sent) and always
  // opens again.
  void landed(bool inside) {
    usual_ = inside ? usual_ * 9 / 8 + std::chrono::microseconds(1) : usual_ * 3 / 4;
  }
  std::chrono::microseconds pick(std::mt19937_64& rng) const {
    std::uniform_int_distribution<int64_t> within(0, usual_.count() * 5 / 4);
    return std::chrono::microseconds(within(rng));
  }

 private:
  std::chrono::microseconds usual_;
};

TEST(CrashTest, KilledAtRandomMomentsKeepsExactlyTheAcknowledgedCommits) {
  std::mt19937_64 rng(kx::testkit::test_seed(0xC4A5'4E57));
  const int rounds = rounds_wanted();
  std::printf("rounds: %d (more with VELK_CRASH_ROUNDS)\n", rounds);
  ServerRun server;
  Docs committed;  // what the last acknowledged commit holds
  int next_id = 0;
  int killed_in_commit = 0;
  int killed_in_addition = 0;
  int kills_aimed_at_a_batch = 0;
  int in_flight_commits_kept = 0;
  KillMoment commit_moment(std::chrono::milliseconds(20));
  KillMoment addition_moment(std::chrono::milliseconds(2));
  KillMoment long_batch_moment(std::chrono::milliseconds(2));  // the batch a kill cuts into
  std::optional<Docs> in_flight;  // what a commit unanswered at the kill would hold
  // Additions and deletions sent since the last acknowledged commit, in
  // order, and what they leave.
  std::vector<json> replay;
  Docs replay_leaves;
  int replayed_commits = 0;
  int refused_replays = 0;
  // After a stop under the writers: what the database must hold at least
  // (the acknowledged commits) and at most (everything sent).
  std::optional<std::pair<Docs, Docs>> stopped;
  int stop_rounds = 0;

  // Past the rounds asked for, up to twice as many while a kind of kill has
  // not happened yet: whether a kill cuts into a request depends on timing.
  const auto wants_round = [&](int round) {
    if (round < rounds) return true;
    return rounds >= DEFAULT_ROUNDS && round < 2 * rounds &&
           (killed_in_commit == 0 || killed_in_addition == 0);
  };
  for (int round = 0; wants_round(round); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(server.start()) << server.err();
    RpcClient client(server.socket());
    if (round == 0) {
      const json schema = {{"fields",
                            {{{"name", "id"}, {"type", "str"}},
                             {{"name", "body"}, {"type", "text"}},
                             {{"name", "n"}, {"type", "u64"}, {"fast", true}}}}};
      client.result("db.create", {{"name", "crash"}, {"schema", schema}});
    }
    // The database opens every time, and holds one of the two states.
    const json selected = client.call("db.select", {{"name", "crash"}});
    ASSERT_TRUE(selected.contains("result")) << selected.dump();
    const size_t bound =
        stopped ? stopped->second.size() : committed.size() + (in_flight ? in_flight->size() : 0);
    const std::optional<Docs> found = read_all(client, bound);
    ASSERT_TRUE(found.has_value());
    if (stopped) {
      ASSERT_TRUE(holds_all(*found, stopped->first))
          << "found " << found->size() << " documents, fewer than the " << stopped->first.size()
          << " committed";
      ASSERT_TRUE(holds_all(stopped->second, *found))
          << "found " << found->size() << " documents, some never sent";
      committed = *found;
      stopped.reset();
    }
    if (in_flight && *found == *in_flight && *in_flight != committed) {
      committed = *in_flight;
      ++in_flight_commits_kept;
      replay.clear();
    }
    ASSERT_EQ(*found, committed) << "found " << describe(*found) << "\nexpected "
                                 << describe(committed)
                                 << (in_flight ? "\nor " + describe(*in_flight) : "");
    EXPECT_EQ(selected["result"]["doc_count"], committed.size());
    in_flight.reset();
    if (!replay.empty()) {
      for (const json& request : replay) {
        const json answer =
            client.call(request.at("method").get<std::string>(), request.at("params"));
        ASSERT_TRUE(answer.contains("result")) << request.dump() << " -> " << answer.dump();
      }
      const json answer = client.call("index.commit");
      if (answer.contains("result")) {
        ++replayed_commits;
        committed = replay_leaves;
      } else {
        ++refused_replays;
        ADD_FAILURE() << "the replayed commit was refused: " << answer.dump();
      }
      replay.clear();
      ASSERT_TRUE(client.call("index.reload").contains("result"));
      const std::optional<Docs> replayed = read_all(client, committed.size());
      ASSERT_TRUE(replayed.has_value());
      EXPECT_EQ(*replayed, committed);
    }

    if (round % STOP_ROUND_EVERY == STOP_ROUND_AT) {
      Writers writers(server.socket(), "crash", {}, [round](int writer, int number) {
        const std::string id = "s" + std::to_string(round) + "-" + std::to_string(writer) + "-" +
                               std::to_string(number);
        return json{{"id", id},
                    {"body", "round " + std::to_string(round) + " document " + id},
                    {"n", static_cast<uint64_t>(number)}};
      });
      ASSERT_TRUE(writers.wait_for_commits(1)) << testing::PrintToString(writers.failures());
      ASSERT_EQ(server.stop(), 0) << server.err();
      writers.join();
      EXPECT_EQ(server.err(), "");
      EXPECT_TRUE(writers.failures().empty()) << testing::PrintToString(writers.failures());
      Docs at_least = committed;
      Docs at_most = committed;
      for (const auto& [id, doc] : writers.committed()) at_least[id] = doc;
      for (const auto& [id, doc] : writers.sent()) at_most[id] = doc;
      stopped.emplace(std::move(at_least), std::move(at_most));
      ++stop_rounds;
      continue;
    }

    // A few requests, then one more that the kill cuts into.
    Docs pending = committed;
    std::uniform_int_distribution<int> ops(0, 5);
    const int before_kill = ops(rng);
    for (int op = 0; op <= before_kill; ++op) {
      const bool last = op == before_kill;
      const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
      json request;
      Docs after = pending;  // what the request leaves pending
      bool is_commit = false;
      if (kind < 5) {
        json documents = json::array();
        // A long batch when the kill is to cut into it.
        const int count = last ? std::uniform_int_distribution<int>(50, 200)(rng)
                               : std::uniform_int_distribution<int>(1, 12)(rng);
        for (int i = 0; i < count; ++i) {
          const std::string id = "d" + std::to_string(next_id++);
          json doc = {{"id", id},
                      {"body", "round " + std::to_string(round) + " document " + id},
                      {"n", static_cast<uint64_t>(rng() >> 1)}};
          after[id] = doc;
          documents.push_back(std::move(doc));
        }
        request = {{"method", "doc.add_batch"}, {"params", {{"documents", documents}}}};
      } else if (kind < 7 && !pending.empty()) {
        auto victim = pending.begin();
        std::advance(victim, std::uniform_int_distribution<size_t>(0, pending.size() - 1)(rng));
        request = {{"method", "doc.delete"},
                   {"params", {{"field", "id"}, {"value", victim->first}}}};
        after.erase(victim->first);
      } else {
        request = {{"method", "index.commit"}};
        is_commit = true;
      }
      const std::string body = testutil::rpc_body(request["method"].get<std::string>(),
                                                  request.value("params", json()), op);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(client.send_request(body));
      if (!is_commit) replay.push_back(request);
      replay_leaves = after;
      const bool is_addition = request["method"] == "doc.add_batch";
      if (last) {
        const KillMoment& moment =
            is_commit ? commit_moment : (is_addition ? long_batch_moment : addition_moment);
        std::this_thread::sleep_for(moment.pick(rng));
        ASSERT_TRUE(server.kill()) << "the server ended before the kill: " << server.err();
      }
      // After a kill the answer counts only if it was sent whole before it.
      const std::optional<std::string> answer = client.read_answer();
      if (last && is_addition) {
        long_batch_moment.landed(!answer);
        ++kills_aimed_at_a_batch;
      }
      if (!answer) {
        ASSERT_TRUE(last) << "no answer to " << body;
        if (is_commit) {
          in_flight = after;
          ++killed_in_commit;
        }
        if (is_addition) ++killed_in_addition;
        break;
      }
      const json response = json::parse(body_of(*answer), nullptr, false);
      ASSERT_TRUE(response.contains("result")) << body << " -> " << *answer;
      const auto taken = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      if (!last) (is_commit ? commit_moment : addition_moment).observed(taken);
      pending = std::move(after);
      if (is_commit) {
        committed = pending;
        replay.clear();
      }
    }
  }
  std::printf(
      "kills inside a commit: %d, inside an addition: %d of %d aimed at one; unanswered "
      "commits found whole: %d; replayed commits: %d, refused: %d; stops under writers: %d\n",
      killed_in_commit, killed_in_addition, kills_aimed_at_a_batch, in_flight_commits_kept,
      replayed_commits, refused_replays, stop_rounds);
  EXPECT_EQ(refused_replays, 0);
  if (rounds >= DEFAULT_ROUNDS) {
    EXPECT_GT(killed_in_commit, 0);
    EXPECT_GT(killed_in_addition, 0);
    EXPECT_GT(replayed_commits, 0);
  }
  // The last state is checked once more, after a clean stop.
  ASSERT_TRUE(server.start()) << server.err();
  RpcClient client(server.socket());
  ASSERT_TRUE(client.call("db.select", {{"name", "crash"}}).contains("result"));
  const std::optional<Docs> found =
      read_all(client, stopped ? stopped->second.size()
                               : committed.size() + (in_flight ? in_flight->size() : 0));
  ASSERT_TRUE(found.has_value());
  if (stopped) {
    EXPECT_TRUE(holds_all(*found, stopped->first) && holds_all(stopped->second, *found));
  } else {
    EXPECT_TRUE(*found == committed || (in_flight && *found == *in_flight));
  }
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(server.err(), "");
}

}  // namespace
}  // namespace velk_indexer_server
