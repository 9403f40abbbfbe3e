// labels: threaded
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/value.h"
#include "velk_indexer/handlers/method_testing.h"
#include "velk_indexer/index_manager/index_manager.h"

namespace velk_indexer {
namespace {

namespace fs = std::filesystem;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::ReferenceValueLeaf;

using SelectionTest = testutil::MethodTest;

std::string request(std::string_view method, std::string_view params) {
  return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" +
         std::string(params) + R"(,"id":1})";
}

boost::asio::awaitable<std::string> answer_of(const RpcHandler& handler, RpcRequest request) {
  RpcResponse response = co_await handler.handle(std::move(request));
  co_return response.to_json_text();
}

// Every request builds its own handler over the one shared state, so the
// calls below stand for clients on different connections.
TEST_F(SelectionTest, EveryHandlerSharesTheOneSelection) {
  ASSERT_EQ(call("db.create", create_params("a")), R"("result":{"name":"a","success":true})");
  ASSERT_EQ(call("db.create", create_params("b")), R"("result":{"name":"b","success":true})");
  const RpcHandler first = RpcHandler::from_state(state_);
  const RpcHandler second = RpcHandler::from_state(state_);
  const auto ask = [&](const RpcHandler& handler, std::string_view method,
                       std::string_view params) {
    auto parsed = RpcRequest::parse(request(method, params));
    EXPECT_TRUE(parsed.is_ok());
    return strip_envelope(runtime_.block_on(answer_of(handler, std::move(parsed).value())));
  };
  const auto info_names = [](const std::string& answer, std::string_view name) {
    return answer.find(R"("name":")" + std::string(name) + "\"") != std::string::npos;
  };

  ASSERT_EQ(ask(first, "db.select", R"({"name":"a"})"),
            R"("result":{"doc_count":0,"name":"a","success":true})");
  EXPECT_TRUE(info_names(ask(second, "db.info", "null"), "a"));
  ASSERT_EQ(ask(second, "db.select", R"({"name":"b"})"),
            R"("result":{"doc_count":0,"name":"b","success":true})");
  EXPECT_TRUE(info_names(ask(first, "db.info", "null"), "b"));
  // A database that cannot be selected leaves the selection as it was.
  EXPECT_EQ(ask(first, "db.select", R"({"name":"missing"})"),
            R"("error":{"code":-32001,"message":"Database not found: missing"})");
  EXPECT_TRUE(info_names(ask(second, "schema.get", "null"), "title"));
  EXPECT_TRUE(info_names(ask(second, "db.info", "null"), "b"));
  // Closing or deleting the selected database clears it for everyone.
  ASSERT_EQ(ask(second, "db.close", R"({"name":"b"})"),
            R"("result":{"success":true,"was_open":true})");
  EXPECT_EQ(ask(first, "db.info", "null"),
            R"("error":{"code":-32003,"message":"No database selected"})");
  ASSERT_EQ(ask(first, "db.select", R"({"name":"a"})"),
            R"("result":{"doc_count":0,"name":"a","success":true})");
  ASSERT_EQ(ask(second, "db.delete", R"({"name":"a"})"), R"("result":{"success":true})");
  EXPECT_EQ(ask(first, "schema.get", "null"),
            R"("error":{"code":-32003,"message":"No database selected"})");
}

// The first open of the selected database runs under the selection's read
// side: a db.select of another database, which opens that one first, waits
// for the open to end before it changes the selection, and the request that
// started the open answers for the database selected when it began.
//
// The open is held up for real: the database's ".managed.json", the first
// file an open reads, is replaced by a named pipe. Opening the pipe for
// writing returns once the open is reading it, and the open goes on when the
// test has written the file's bytes into the pipe.
TEST_F(SelectionTest, ASlowFirstOpenHoldsBackAChangeOfTheSelection) {
  ASSERT_EQ(call("db.create", create_params("slow")), R"("result":{"name":"slow","success":true})");
  ASSERT_EQ(call("db.create", create_params("other")),
            R"("result":{"name":"other","success":true})");
  {
    std::shared_ptr<IndexHandle> handle = open("slow");
    ASSERT_NE(handle, nullptr);
    auto title = handle->schema().get_field("title");
    ASSERT_TRUE(title.is_ok());
    CompactDoc doc;
    ASSERT_TRUE(doc.push_field_leaf(*title, ReferenceValueLeaf::str("one")).is_ok());
    AppResult<IndexHandle::WriterGuard> writer = runtime_.block_on(handle->writer());
    ASSERT_TRUE(writer.is_ok());
    ASSERT_TRUE((*writer)->add_document(std::move(doc)).is_ok());
    writer->unlock();
    ASSERT_TRUE(runtime_.block_on(handle->commit()).is_ok());
  }
  ASSERT_EQ(call("db.close", name_params("slow")), R"("result":{"success":true,"was_open":true})");
  {
    auto selection = state_.connection_state->try_write();
    ASSERT_TRUE(selection.has_value());
    (*selection)->selected = "slow";
  }
  const fs::path managed = base_dir_ / "slow" / ".managed.json";
  std::string bytes;
  {
    std::ifstream in(managed, std::ios::binary);
    ASSERT_TRUE(in.good());
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(bytes.empty());
  ASSERT_TRUE(fs::remove(managed));
  ASSERT_EQ(::mkfifo(managed.c_str(), 0600), 0);

  const RpcHandler info_handler = RpcHandler::from_state(state_);
  const RpcHandler select_handler = RpcHandler::from_state(state_);
  std::future<std::string> info = boost::asio::co_spawn(
      runtime_.executor(),
      answer_of(info_handler, RpcRequest::parse(request("db.info", "null")).value()),
      boost::asio::use_future);
  const int pipe = ::open(managed.c_str(), O_WRONLY | O_CLOEXEC);  // the open is reading now
  ASSERT_GE(pipe, 0);
  std::future<std::string> select = boost::asio::co_spawn(
      runtime_.executor(),
      answer_of(select_handler,
                RpcRequest::parse(request("db.select", R"({"name":"other"})")).value()),
      boost::asio::use_future);
  // The db.select opens "other" (cached) and asks for the write side, which
  // must wait in line behind the open's read side; had it been granted, the
  // select would answer at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (state_.connection_state->queued() == 0 &&
         select.wait_for(std::chrono::seconds(0)) == std::future_status::timeout &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(state_.connection_state->queued(), 1u);
  EXPECT_EQ(select.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(info.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  ASSERT_EQ(::write(pipe, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::close(pipe), 0);
  const std::string info_answer = strip_envelope(info.get());
  EXPECT_EQ(info_answer.rfind(R"("result":{"doc_count":1,"name":"slow",)", 0), 0u) << info_answer;
  EXPECT_EQ(strip_envelope(select.get()),
            R"("result":{"doc_count":0,"name":"other","success":true})");

  // A plain file again, for whatever reads it later.
  const fs::path replacement = base_dir_ / "slow" / "managed.tmp";
  std::ofstream(replacement, std::ios::binary) << bytes;
  fs::rename(replacement, managed);
  EXPECT_EQ(call("db.info").rfind(R"("result":{"doc_count":0,"name":"other",)", 0), 0u);
}

}  // namespace
}  // namespace velk_indexer
