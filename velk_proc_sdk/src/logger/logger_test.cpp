// labels: threaded
#include "velk_proc_sdk/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "kx/testkit/temp_dir.h"
#include "openrpc/rpc_standin_testing.h"
#include "openrpc/runtime/runtime.h"

namespace velk_proc_sdk {
namespace {

namespace asio = boost::asio;
using openrpc::testutil::RecordedRequest;
using openrpc::testutil::Reply;
using openrpc::testutil::RpcStandIn;

// Points the logger at a socket in a temporary folder through VELK_PROC_SOCKET
// (each test runs in a process of its own under ctest).
class LoggerTest : public ::testing::Test {
 protected:
  // Set before a test logs anything, because the socket path is looked up again for each batch
  // that ships; the final 1 replaces a value already in the environment.
  void SetUp() override { ::setenv("VELK_PROC_SOCKET", path_.c_str(), 1); }
  void TearDown() override { ::unsetenv("VELK_PROC_SOCKET"); }

  // A logger without the periodic flush, so that only the test drains it.
  std::shared_ptr<VelkLogger> manual_logger(LoggerOptions options = {}) {
    // Overrides whatever period the caller passed; the batch limit and the transport limits go
    // through as given.
    options.flush_period = std::nullopt;
    return VelkLogger::create("test", runtime_.executor(), options);
  }
  void flush(const VelkLogger& logger) { runtime_.block_on(logger.flush()); }
  // Also works as a barrier: the count is read under the buffer's lock, whose line is first come
  // first served, so pushes requested earlier have finished by then.
  std::size_t buffered(const VelkLogger& logger) { return runtime_.block_on(logger.buffered()); }

  static std::vector<std::string> contents(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.json()["params"]["content"].get<std::string>());
    return out;
  }

  // Declaration order matters: path_ is built from dir_, and runtime_ comes last so that it is
  // destroyed first, while the folder still exists.
  kx::testkit::TempDir dir_{"velk-logger"};
  std::string path_ = (dir_ / "rpc.sock").string();
  openrpc::Runtime runtime_{4};
};

TEST_F(LoggerTest, FlushShipsEveryEntryLoggedBeforeItInOrder) {
  RpcStandIn standin(path_);
  auto logger = manual_logger();
  logger->log("startup", "one", 2, false, {});
  logger->log("", "two", 4, true, {"a", "b"});
  logger->warn("rpc", "three");
  flush(*logger);

  auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(contents(requests), (std::vector<std::string>{"one", "two", "three"}));
  nlohmann::json first = requests[0].json();
  // Read after the flush, so it can't be earlier than the entry's own stamp; the 60 seconds below
  // leave room for a slow run.
  std::uint32_t now = log_epoch(std::chrono::system_clock::now());
  std::int64_t epoch = first["params"]["epoch"].get<std::int64_t>();
  EXPECT_LE(epoch, now);
  EXPECT_GE(epoch, static_cast<std::int64_t>(now) - 60);
  // Compares the raw text, which fixes the order of the members too. The entry has no tags, so
  // "tags" must be missing rather than an empty list.
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","method":"logs.insert","params":{"src":"test.startup",)"
            R"("content":"one","context_name":"core","loglevel":2,"error":false,"epoch":)" +
                std::to_string(epoch) + R"(},"id":1})");
  // Parsed as ordered_json because plain json would sort the keys and hide their order on the
  // wire. The empty source still gets its dot, giving "test.".
  nlohmann::ordered_json second = nlohmann::ordered_json::parse(requests[1].body);
  EXPECT_EQ(second["params"].dump(),
            R"({"src":"test.","content":"two","context_name":"core","loglevel":4,"error":true,)"
            R"("tags":["a","b"],"epoch":)" +
                std::to_string(second["params"]["epoch"].get<std::int64_t>()) + "}");
  EXPECT_EQ(requests[2].json()["params"]["loglevel"], 3);
  // The three entries share one batch and so one client, whose ids count up from 1.
  EXPECT_EQ(requests[2].id(), 3);
  EXPECT_EQ(standin.connections(), 4u) << "one test connection, then one per entry";
}

TEST_F(LoggerTest, EntryLoggedRightBeforeAFlushIsShippedByIt) {
  RpcStandIn standin(path_);
  auto logger = manual_logger();
  // As the signal task does: log, then flush at once. Nothing else drains, so
  // each flush must have shipped its entry when it returns, whichever worker
  // thread the push and the flush run on.
  for (int i = 0; i < 20; ++i) {
    std::string mine = "entry " + std::to_string(i);
    if (i % 2 == 0) {
      logger->log("shutdown", mine, 2, false, {});  // from the test thread
      flush(*logger);
    } else {
      // The same pair of calls made from inside the runtime. The lambda is a temporary, but
      // block_on returns before the full expression ends, so the captured references stay valid
      // while the coroutine runs.
      runtime_.block_on([&]() -> asio::awaitable<void> {
        logger->log("shutdown", mine, 2, false, {});
        co_await logger->flush();
      }());
    }
    auto requests = standin.requests();
    // One entry per round and one flush per round: after round i exactly i + 1 requests must have
    // arrived, for example 1 after round 0.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(requests.back().json()["params"]["content"], mine);
  }
}

TEST_F(LoggerTest, ConcurrentLoggersAndFlushesShipEveryEntryExactlyOnce) {
  // Tasks on four threads log and flush at once (batches may then ship side
  // by side, so only the count of each entry is fixed): none is lost or sent
  // twice.
  constexpr int TASKS = 8;
  // 8 tasks times 30 entries is 240, below the threshold of 500, so no push ships a batch here and
  // the flushes do all the shipping.
  constexpr int ENTRIES = 30;
  RpcStandIn standin(path_);
  auto logger = manual_logger();
  runtime_.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto left = std::make_shared<std::atomic<int>>(TASKS);
    // Serves as a latch: the mutex is locked before any task starts, and the lock() at the end
    // gets through once the last task lets go of it.
    auto all_done = std::make_shared<openrpc::AsyncMutex<int>>(0);
    // The guard sits in a shared optional so that whichever task finishes last can release it, on
    // whatever thread that task runs.
    auto release =
        std::make_shared<std::optional<openrpc::AsyncMutex<int>::Guard>>(all_done->try_lock());
    for (int t = 0; t < TASKS; ++t) {
      // The lambda itself is handed over, not the coroutine it would return, so co_spawn keeps the
      // captured copies alive until the task ends.
      asio::co_spawn(
          executor,
          [&, t, left, release]() -> asio::awaitable<void> {
            for (int i = 0; i < ENTRIES; ++i) {
              logger->log(std::to_string(t), std::to_string(i), 2, false, {});
              // True at i = 6, 13, 20 and 27, so entries 28 and 29 of a task are left to another
              // task's flush or to the final one.
              if (i % 7 == 6) co_await logger->flush();
            }
            // The decrement is atomic, so exactly one task sees 0, and by then every task has
            // finished its own logging and flushing.
            if (--*left == 0) release->reset();
          },
          asio::detached);
    }
    auto done = co_await all_done->lock();
  }());
  // Picks up the entries logged after the last flush inside the tasks.
  flush(*logger);
  ASSERT_TRUE(standin.wait_for_requests(TASKS * ENTRIES));

  std::map<std::string, std::vector<int>> by_task;
  for (const auto& request : standin.requests()) {
    nlohmann::json params = request.json()["params"];
    by_task[params["src"].get<std::string>()].push_back(
        std::stoi(params["content"].get<std::string>()));
  }
  ASSERT_EQ(by_task.size(), static_cast<std::size_t>(TASKS));
  for (auto& [src, seen] : by_task) {
    SCOPED_TRACE(src);
    std::vector<int> sorted = seen;
    // Batches may overtake each other, so arrival order means nothing; once sorted, a lost or
    // repeated number shows as a difference from 0 to 29.
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> expected(ENTRIES);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(sorted, expected) << "each entry exactly once";
  }
}

TEST_F(LoggerTest, ThePushThatReachesFiveHundredShipsThemAll) {
  RpcStandIn standin(path_);
  auto logger = manual_logger();
  // One short of the threshold: the last push sees a size of 499 and returns without draining.
  for (int i = 0; i < 499; ++i) logger->log("bulk", std::to_string(i), 2, false, {});
  EXPECT_EQ(buffered(*logger), 499u);
  EXPECT_EQ(standin.connections(), 0u);

  logger->log("bulk", "499", 2, false, {});
  // Shipping runs in the detached push task after log() has returned, so the test has to wait for
  // the requests.
  ASSERT_TRUE(standin.wait_for_requests(500));
  EXPECT_EQ(buffered(*logger), 0u);
  logger->log("bulk", "500", 2, false, {});
  EXPECT_EQ(buffered(*logger), 1u) << "the 501st starts a new buffer";

  auto requests = standin.requests();
  ASSERT_EQ(requests.size(), 500u);
  // Ids follow the order of the entries across the whole batch: the entry "0" has id 1 and "499"
  // has id 500, which also shows that one client served them all.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].id(), i + 1);
    EXPECT_EQ(requests[i].json()["params"]["content"], std::to_string(i));
  }
}

TEST_F(LoggerTest, BatchesStartAtIdOneAndErrorsDoNotStopThem) {
  RpcStandIn standin(path_);
  // Three kinds of failure, none of them a timeout, which is the one call outcome that ends a
  // batch early.
  standin.respond_with([](const RecordedRequest& request, std::size_t index) {
    if (index == 1) return Reply::error(-32000, "refused", request.id());
    if (index == 2) return Reply::close();
    if (index == 3) return Reply::http(500, "oops", "text/plain");
    return RpcStandIn::logid_result(request, index);
  });
  auto logger = manual_logger();
  for (const char* text : {"a", "b", "c", "d", "e"}) logger->log("x", text, 2, false, {});
  ::testing::internal::CaptureStderr();
  flush(*logger);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("OpenRPC transport: connection error: "))
      << "only the transport's own line, for the closed connection";
  // A second flush makes a new client, so this entry's id starts again at 1.
  logger->log("x", "f", 2, false, {});
  flush(*logger);

  auto requests = standin.requests();
  EXPECT_EQ(contents(requests), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  std::vector<nlohmann::json> ids;
  for (const auto& r : requests) ids.push_back(r.id());
  EXPECT_EQ(ids, (std::vector<nlohmann::json>{1, 2, 3, 4, 5, 1}));
}

TEST_F(LoggerTest, EmptyFlushAndAbsentPeerMakeNoNoise) {
  {
    // Lives only in this scope, so nothing listens at the path for the second half of the test.
    RpcStandIn standin(path_);
    auto logger = manual_logger();
    flush(*logger);
    // An empty buffer returns before the client is made, so not even the test connection is
    // opened.
    EXPECT_EQ(standin.connections(), 0u) << "an empty flush connects nowhere";
  }
  auto logger = manual_logger();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) logger->log("x", "lost", 2, false, {});
  flush(*logger);
  EXPECT_EQ(buffered(*logger), 0u) << "the batch is dropped, not put back";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoggerTest, APeerThatNeverAnswersCostsOneBoundPerBatch) {
  RpcStandIn standin(path_);
  standin.respond_with([](const RecordedRequest&, std::size_t) { return Reply::hang(); });
  LoggerOptions options;
  // Keeps the test short: the first call gives up after 100 ms, and the second entry isn't tried.
  options.limits.exchange_timeout = std::chrono::milliseconds(100);
  auto logger = manual_logger(options);
  logger->log("x", "a", 2, false, {});
  logger->log("x", "b", 2, false, {});
  ::testing::internal::CaptureStderr();
  flush(*logger);  // returns once the first call has timed out
  ::testing::internal::GetCapturedStderr();
  // The rest of the batch is dropped: the peer is taken for gone.
  EXPECT_EQ(contents(standin.requests()), (std::vector<std::string>{"a"}));
}

TEST_F(LoggerTest, PushesDropTheirBatchWhileTooManyAreShipping) {
  // Held by pointer so that the test can end the peer at a moment of its choosing, before the
  // fixture is torn down.
  auto standin = std::make_unique<RpcStandIn>(path_);
  standin->respond_with([](const RecordedRequest&, std::size_t) { return Reply::hang(); });
  LoggerOptions options;
  options.max_batches_in_flight = 1;
  // Long enough that the first batch still counts as shipping when the second fills up; if it
  // timed out first, the second would be shipped.
  options.limits.exchange_timeout = std::chrono::seconds(60);
  auto logger = manual_logger(options);
  // The first full buffer ships and hangs on its first call.
  for (int i = 0; i < 500; ++i) logger->log("x", "first", 2, false, {});
  // Once a request has arrived, the first batch is surely counted, so the second finds 1 already
  // shipping against a limit of 1.
  ASSERT_TRUE(standin->wait_for_requests(1));
  // The second is dropped by its push: nothing more reaches the peer.
  for (int i = 0; i < 500; ++i) logger->log("x", "second", 2, false, {});
  // The dropped batch was still taken out of the buffer, since a push drains before it looks at
  // the limit.
  EXPECT_EQ(buffered(*logger), 0u);
  EXPECT_EQ(standin->connections(), 2u) << "the first batch's test connection and first call";
  ::testing::internal::CaptureStderr();
  standin.reset();  // the hanging call ends with the peer; the rest of its batch is dropped
  logger.reset();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(LoggerTest, FlushTaskShipsOnItsOwnAndOutlivesTheLogger) {
  RpcStandIn standin(path_);
  LoggerOptions options;
  options.flush_period = std::chrono::milliseconds(20);
  // Created directly, because manual_logger() would remove the period.
  auto logger = VelkLogger::create("test", runtime_.executor(), options);
  logger->log("x", "timed", 2, false, {});
  ASSERT_TRUE(standin.wait_for_requests(1));
  logger->log("x", "after drop", 2, false, {});
  // The push task and the flush task each hold the shared state themselves, so the entry just
  // logged still has a buffer to go to.
  logger.reset();
  ASSERT_TRUE(standin.wait_for_requests(2));
  EXPECT_EQ(contents(standin.requests()), (std::vector<std::string>{"timed", "after drop"}));
}

TEST(LogEpochTest, KeepsTheLowThirtyTwoBitsAndZeroBefore1970) {
  using Clock = std::chrono::system_clock;
  using std::chrono::seconds;
  struct Case {
    Clock::time_point at;
    std::uint32_t epoch;
  };
  // Half a second before 1970 is cut toward zero to 0 seconds, so it gives 0 without counting as
  // negative. Past the top of the range the value wraps: 4,294,967,306 minus 4,294,967,296 leaves
  // 10.
  const Case cases[] = {
      {Clock::time_point(seconds(0)), 0},
      {Clock::time_point(seconds(-1)), 0},
      {Clock::time_point(std::chrono::milliseconds(-500)), 0},
      {Clock::time_point(seconds(1'700'000'000)), 1'700'000'000u},
      {Clock::time_point(seconds(4'294'967'295)), 4'294'967'295u},  // 2106-02-07 06:28:15
      {Clock::time_point(seconds(4'294'967'296)), 0},               // 06:28:16 wraps
      {Clock::time_point(seconds(4'294'967'306)), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epoch);
    EXPECT_EQ(log_epoch(c.at), c.epoch);
  }
}

}  // namespace
}  // namespace velk_proc_sdk
