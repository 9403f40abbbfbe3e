// labels: threaded
// Clients racing database calls on a few names, each answer checked against
// what the call can answer in some serial order of the calls: success, or
// the one error its method gives when the database is (or is not) there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velk_indexer/handlers/method_testing.h"

namespace velk_indexer {
namespace db_race_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NAMES[] = {"a", "b", "c"};
constexpr std::string_view METHODS[] = {"db.create", "db.delete", "db.select", "db.close",
                                        "db.list"};

struct Answer {
  std::string method;
  std::string name;
  std::string text;  // the answer without its envelope
};

// The answers in some serial order: `method` on `name` succeeds, or answers
// the error its method gives for a database that is there (db.create) or is
// not (the others). db.list only ever succeeds, listing only the names used.
bool is_serial_answer(const Answer& answer) {
  if (answer.method == "db.list") {
    const Json parsed = parse_json(answer.text.substr(answer.text.find(':') + 1)).value_or(Json());
    if (!parsed.is_object() || !parsed.contains("databases")) return false;
    for (const Json& row : parsed["databases"]) {
      const std::string name = row.value("name", "");
      if (std::find(std::begin(NAMES), std::end(NAMES), name) == std::end(NAMES)) return false;
    }
    return true;
  }
  if (answer.text.rfind(R"("result":)", 0) == 0) return true;
  if (answer.method == "db.create") {
    return answer.text ==
           R"("error":{"code":-32002,"message":"Database already exists: )" + answer.name + "\"}";
  }
  return answer.text ==
         R"("error":{"code":-32001,"message":"Database not found: )" + answer.name + "\"}";
}

class DbRaceTest : public testutil::MethodTest {
 protected:
  // One client: `calls` database calls of methods and names drawn from the
  // seed, each sent once its previous one was answered.
  static boost::asio::awaitable<std::vector<Answer>> client(RpcHandlerState state, uint64_t seed,
                                                            int calls) {
    std::mt19937_64 random(seed);
    std::vector<Answer> answers;
    for (int i = 0; i < calls; ++i) {
      Answer answer;
      answer.method = METHODS[random() % std::size(METHODS)];
      answer.name = NAMES[random() % std::size(NAMES)];
      std::string params;
      if (answer.method == "db.create") {
        params = create_params(answer.name);
      } else if (answer.method != "db.list") {
        params = name_params(answer.name);
      } else {
        params = "null";
      }
      const std::string body = R"({"jsonrpc":"2.0","method":")" + answer.method + R"(","params":)" +
                               params + R"(,"id":1})";
      RpcRequest request = RpcRequest::parse(body).value();
      const RpcHandler handler = RpcHandler::from_state(state);
      const RpcResponse response = co_await handler.handle(std::move(request));
      answer.text = strip_envelope(response.to_json_text());
      answers.push_back(std::move(answer));
    }
    co_return answers;
  }
};

TEST_F(DbRaceTest, EveryAnswerIsOneThatSomeSerialOrderGives) {
  constexpr int kClients = 4;
  constexpr int kCalls = 120;
  constexpr uint64_t kSeed = 65;  // draws the calls; their timing is the race's own

  std::vector<std::future<std::vector<Answer>>> running;
  for (int i = 0; i < kClients; ++i) {
    running.push_back(boost::asio::co_spawn(runtime_.executor(), client(state_, kSeed + i, kCalls),
                                            boost::asio::use_future));
  }
  std::map<std::string, int> counts;
  int refused = 0;
  for (auto& future : running) {
    for (const Answer& answer : future.get()) {
      const bool ok = answer.text.rfind(R"("result":)", 0) == 0;
      ++counts[answer.method + (ok ? " ok" : " refused")];
      if (!is_serial_answer(answer)) {
        ++refused;
        ADD_FAILURE() << answer.method << " " << answer.name << ": " << answer.text;
      }
    }
  }
  EXPECT_EQ(refused, 0);
  // Both outcomes of the calls that change something were met, so the
  // calls did race over databases that came and went.
  EXPECT_GT(counts["db.create ok"], 0);
  EXPECT_GT(counts["db.create refused"], 0);
  EXPECT_GT(counts["db.delete ok"], 0);
  EXPECT_GT(counts["db.delete refused"], 0);

  // Afterwards the listing and the folders agree, and nothing else is left
  // below the base folder: no half-made database, no folder being removed.
  std::set<std::string> listed;
  const std::string list = call("db.list");
  for (std::string_view name : NAMES) {
    if (list.find(R"("name":")" + std::string(name) + "\"") != std::string::npos) {
      listed.insert(std::string(name));
    }
  }
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(base_dir_)) {
    folders.insert(entry.path().filename().string());
  }
  EXPECT_EQ(listed, folders) << list;
}

}  // namespace
}  // namespace db_race_test
}  // namespace velk_indexer
