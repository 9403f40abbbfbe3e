// labels: threaded
// A connection's blocking or long work holds up no other connection of its
// loop. The accept loop serves one event loop, as a machine of one processor
// would; the database is read and written through a faulty directory whose
// syncs, and a wrapper whose reads, can be held on a gate: a commit or a
// search held there leaves server.ping and searches of another connection
// answering, and a commit that fails answers its error on its own
// connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/index/index.h"
#include "kx/mutex.h"
#include "kx/scope_guard.h"
#include "kx/testkit/temp_dir.h"
#include "kx/thread.h"
#include "openrpc/runtime/runtime.h"
#include "velk_indexer/index_manager/index_manager.h"
#include "velk_indexer_server/server.h"
#include "velk_indexer_server/server_process_testing.h"

namespace velk_indexer_server {
namespace connection_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kestrix::directory::Directory;
using kestrix::directory::FileHandlePtr;
using kestrix::directory::testutil::FaultOp;
using kestrix::directory::testutil::FaultyDirectory;
using nlohmann::json;
using testutil::RpcClient;

// A place where one thread stops, once armed, until the test opens it. The
// first thread to pass while armed disarms it, tells the test and waits.
class Gate {
 public:
  void arm() { armed_.store(true); }
  void pass() {
    if (!armed_.exchange(false)) return;
    reached_.set_value();
    opened_.wait();
  }
  // Whether a thread came (within the clients' own limit for an answer, so
  // that a failing test ends).
  bool wait_until_reached() {
    return reached_.get_future().wait_for(testutil::WAIT_LIMIT) == std::future_status::ready;
  }
  void open() {
    if (!is_open_.exchange(true)) open_.set_value();
  }

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> is_open_{false};
  std::promise<void> reached_;
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
};

// The name of the test's runtime, whose threads' names start with it.
constexpr std::string_view RUNTIME_NAME = "one-loop";

// A file whose reads made by the runtime's threads (those of requests, not
// the engine's own reloads and merges) pass the gate first.
class GatedFile final : public kestrix_common::FileHandle {
 public:
  GatedFile(FileHandlePtr inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  kx::IoResult<kestrix_common::SharedBytes> read_bytes(uint64_t from, uint64_t to) const override {
    if (kx::current_thread_name().starts_with(RUNTIME_NAME)) gate_->pass();
    return inner_->read_bytes(from, to);
  }
  uint64_t len() const override { return inner_->len(); }
  std::string debug() const override { return inner_->debug(); }

 private:
  FileHandlePtr inner_;
  std::shared_ptr<Gate> gate_;
};

// A directory whose files' reads pass the gate; everything else is the
// inner directory's.
class GatedReadsDirectory final : public Directory {
 public:
  GatedReadsDirectory(std::unique_ptr<Directory> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<GatedReadsDirectory>(inner_->box_clone(), gate_);
  }
  std::string debug() const override { return "GatedReads(" + inner_->debug() + ")"; }
  kx::Result<FileHandlePtr, kestrix::directory::OpenReadError> get_file_handle(
      const fs::path& path) const override {
    KX_TRY(FileHandlePtr handle, inner_->get_file_handle(path));
    return FileHandlePtr(std::make_shared<const GatedFile>(std::move(handle), gate_));
  }
  kx::Result<void, kestrix::directory::DeleteError> delete_file(
      const fs::path& path) const override {
    return inner_->delete_file(path);
  }
  kx::Result<bool, kestrix::directory::OpenReadError> exists(const fs::path& path) const override {
    return inner_->exists(path);
  }
  kx::Result<kestrix::directory::WritePtr, kestrix::directory::OpenWriteError> open_write(
      const fs::path& path) const override {
    return inner_->open_write(path);
  }
  kx::Result<std::vector<uint8_t>, kestrix::directory::OpenReadError> atomic_read(
      const fs::path& path) const override {
    return inner_->atomic_read(path);
  }
  using Directory::atomic_write;
  kx::IoResult<void> atomic_write(const fs::path& path,
                                  std::span<const uint8_t> data) const override {
    return inner_->atomic_write(path, data);
  }
  kx::IoResult<void> sync_directory() const override { return inner_->sync_directory(); }
  kx::Result<kestrix::directory::DirectoryLock, kestrix::directory::LockError> acquire_lock(
      const kestrix::directory::Lock& lock) const override {
    return inner_->acquire_lock(lock);
  }
  kestrix::KestrixResult<kestrix::directory::WatchHandle> watch(
      kestrix::directory::WatchCallback callback) const override {
    return inner_->watch(std::move(callback));
  }

 private:
  std::unique_ptr<Directory> inner_;
  std::shared_ptr<Gate> gate_;
};

// The index of a folder through a faulty directory and the read gate.
kestrix::KestrixResult<kestrix::index::Index> open_gated(FaultyDirectory faulty,
                                                         std::shared_ptr<Gate> reads) {
  KX_TRY(kestrix::directory::ManagedDirectory managed,
         kestrix::directory::ManagedDirectory::wrap(
             std::make_unique<GatedReadsDirectory>(faulty.box_clone(), std::move(reads))));
  kestrix::index::SegmentMetaInventory inventory;
  KX_TRY(kestrix::index::IndexMeta metas, kestrix::index::load_metas(managed, inventory));
  return kestrix::index::Index::open_from_metas(std::move(managed), metas, std::move(inventory));
}

const json SCHEMA = {{"fields", {{{"name", "body"}, {"type", "text"}}}}};
const json WORD_QUERY = {{"query", {{"type", "term"}, {"field", "body"}, {"value", "apple"}}},
                         {"limit", 5}};

// The accept loop over one event loop and two workers, with an index
// manager that opens every database through the gates; the database "held"
// holds two committed documents.
class OneLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(base_);
    auto open_index = [this](const fs::path& path) {
      FaultyDirectory faulty(path);
      faulty.on_operation([syncs = syncs_](FaultOp op, const fs::path& at) {
        if (op == FaultOp::Sync && at == "meta.json") syncs->pass();
      });
      {
        kx::MutexLock lock(faulty_mutex_);
        faulty_.emplace(faulty);
      }
      return open_gated(std::move(faulty), reads_);
    };
    auto state =
        std::make_shared<const velk_indexer::RpcHandlerState>(velk_indexer::RpcHandlerState{
            std::make_shared<velk_indexer::IndexManager>(base_, runtime_.blocking(), open_index),
            std::make_shared<velk_indexer::ConnectionStateLock>(
                velk_indexer::ConnectionState{std::string(velk_indexer::INITIAL_SELECTION)}),
            nullptr, std::chrono::steady_clock::now()});
    auto bound = bind_listener(socket_, strand_);
    ASSERT_TRUE(bound.is_ok()) << bound.error();
    acceptor_.emplace(std::move(bound).value());
    stop_ = std::make_shared<StopNotification>(strand_);
    asio::co_spawn(strand_,
                   accept_loop(*acceptor_, runtime_.loops(),
                               std::make_shared<const Router>(std::move(state)), stop_),
                   [this](std::exception_ptr, kx::Result<void, kx::IoError> r) {
                     loop_ended_.set_value(r.is_ok());
                   });
    // Created through the service, then opened again through the gates.
    RpcClient setup(socket_);
    setup.result("db.create", {{"name", "held"}, {"schema", SCHEMA}});
    setup.result("db.select", {{"name", "held"}});
    setup.result("doc.add_batch", {{"documents", {{{"body", "apple pie"}}, {{"body", "pear"}}}}});
    setup.result("index.commit");
    setup.result("db.close", {{"name", "held"}});
    setup.result("db.select", {{"name", "held"}});
  }
  void TearDown() override {
    syncs_->open();
    reads_->open();
    if (!stop_) return;
    stop_->raise();
    EXPECT_TRUE(loop_ended_.get_future().get());
  }

  FaultyDirectory faulty() {
    kx::MutexLock lock(faulty_mutex_);
    EXPECT_TRUE(faulty_.has_value());
    return *faulty_;
  }

  // A client's search.query finds the one committed apple.
  static void finds_the_apple(RpcClient& client) {
    const json found = client.result("search.query", WORD_QUERY);
    EXPECT_EQ(found["total_hits"], 1) << found.dump();
  }

  kx::testkit::TempDir dir_{"velk-one-loop"};
  fs::path base_ = dir_ / "base";
  fs::path socket_ = dir_ / "rpc.sock";
  std::shared_ptr<Gate> syncs_ = std::make_shared<Gate>();  // the syncs of "meta.json"
  std::shared_ptr<Gate> reads_ = std::make_shared<Gate>();  // the file reads of requests
  kx::Mutex faulty_mutex_;
  std::optional<FaultyDirectory> faulty_ KX_GUARDED_BY(faulty_mutex_);  // the last opened
  openrpc::Runtime runtime_{2, std::string(RUNTIME_NAME), 2, 1};
  asio::strand<asio::any_io_executor> strand_ =
      asio::make_strand(asio::any_io_executor(runtime_.executor()));
  std::optional<Acceptor> acceptor_;
  std::shared_ptr<StopNotification> stop_;
  std::promise<bool> loop_ended_;
};

TEST_F(OneLoopTest, ACommitHeldInsideTheDirectoryLeavesTheOtherConnectionAnswering) {
  RpcClient committer(socket_);
  RpcClient other(socket_);
  committer.result("doc.add", {{"document", {{"body", "apple tart"}}}});
  syncs_->arm();
  ASSERT_TRUE(
      committer.send_request(R"({"jsonrpc":"2.0","id":7,"method":"index.commit","params":{}})"));
  ASSERT_TRUE(syncs_->wait_until_reached());

  EXPECT_EQ(other.result("server.ping")["status"], "ok");
  finds_the_apple(other);  // the last committed searcher
  EXPECT_EQ(other.result("search.count", {{"query", {{"type", "all"}}}})["count"], 2);

  syncs_->open();
  const std::optional<std::string> committed = committer.read_answer();
  ASSERT_TRUE(committed.has_value());
  EXPECT_THAT(*committed, ::testing::HasSubstr(R"("success":true)"));
  other.result("index.reload");
  EXPECT_EQ(other.result("search.count", {{"query", {{"type", "all"}}}})["count"], 3);
}

TEST_F(OneLoopTest, ASearchHeldInsideTheDirectoryLeavesTheOtherConnectionAnswering) {
  RpcClient slow(socket_);
  RpcClient other(socket_);
  // Both connections are on the loop now (the first was accepted before
  // the second): the loop is shared, and a helper takes over its other
  // connection while the search's handler is held.
  EXPECT_EQ(other.result("server.ping")["status"], "ok");
  reads_->arm();
  ASSERT_TRUE(slow.send_request(
      json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "search.query"}, {"params", WORD_QUERY}}
          .dump()));
  ASSERT_TRUE(reads_->wait_until_reached());

  EXPECT_EQ(other.result("server.ping")["status"], "ok");
  finds_the_apple(other);
  EXPECT_EQ(other.result("db.info")["doc_count"], 2);

  reads_->open();
  const std::optional<std::string> found = slow.read_answer();
  ASSERT_TRUE(found.has_value());
  EXPECT_THAT(*found, ::testing::HasSubstr(R"("total_hits":1)"));
}

TEST_F(OneLoopTest, AFailedCommitAnswersItsErrorOnItsOwnConnection) {
  RpcClient committer(socket_);
  RpcClient other(socket_);
  committer.result("doc.add", {{"document", {{"body", "apple crumble"}}}});
  faulty().inject({.op = FaultOp::Sync, .path = "meta.json"});
  syncs_->arm();
  ASSERT_TRUE(
      committer.send_request(R"({"jsonrpc":"2.0","id":9,"method":"index.commit","params":{}})"));
  ASSERT_TRUE(syncs_->wait_until_reached());
  // The other connection's own blocking call answers while the commit waits.
  EXPECT_EQ(other.result("db.info")["name"], "held");
  syncs_->open();

  const std::optional<std::string> failed = committer.read_answer();
  ASSERT_TRUE(failed.has_value());
  EXPECT_THAT(*failed, ::testing::EndsWith(
                           R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Index error: An )"
                           R"(IO error occurred: 'Input/output error (os error 5)'"},"id":9})"));
  EXPECT_EQ(other.result("server.ping")["status"], "ok");
  finds_the_apple(other);
}

}  // namespace
}  // namespace connection_test
}  // namespace velk_indexer_server
