// Test fixture for the method handlers: the shared server state built as
// start-up builds it (an index manager over a real base folder in a fresh
// temporary directory, the selection starting at "demo") and requests sent
// through RpcHandler::handle as the endpoint sends them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kx/testkit/temp_dir.h"
#include "openrpc/runtime/runtime.h"
#include "velk_indexer/handlers/handler.h"
#include "velk_indexer/index_manager/index_manager.h"
#include "velk_indexer/rpc/json.h"
#include "velk_indexer/rpc/rpc.h"

namespace velk_indexer::testutil {

// A schema of two text fields, "title" and "body", as db.create takes it.
inline constexpr std::string_view TEXT_SCHEMA =
    R"({"fields":[{"name":"title","type":"text"},{"name":"body","type":"text"}]})";

class MethodTest : public ::testing::Test {
 protected:
  MethodTest() : base_dir_(temp_ / "base") {
    std::filesystem::create_directory(base_dir_);
    state_.index_manager = std::make_shared<IndexManager>(base_dir_, runtime_.blocking());
    state_.connection_state =
        std::make_shared<ConnectionStateLock>(ConnectionState{INITIAL_SELECTION});
    state_.start_time = std::chrono::steady_clock::now();
  }

  // The whole answer to one request body, through a handler built for it.
  std::string answer(std::string_view body) {
    JsonResult<RpcRequest> request = RpcRequest::parse(body);
    EXPECT_TRUE(request.is_ok()) << body;
    if (request.is_err()) return "unreadable request";
    RpcHandler handler = RpcHandler::from_state(state_);
    return runtime_.block_on(handler.handle(std::move(request).value())).to_json_text();
  }

  // The answer to `method` with `params` (a JSON text; empty: no member),
  // id 1, with the envelope cut off: the result's or the error's text.
  std::string call(std::string_view method, std::string_view params = {}) {
    std::string body = R"({"jsonrpc":"2.0","method":)" + write_json(Json(method));
    if (!params.empty()) body.append(R"(,"params":)").append(params);
    body.append(R"(,"id":1})");
    return strip_envelope(answer(body));
  }

  // `{"jsonrpc":"2.0","result":R,"id":1}` -> `R`, the same for "error".
  static std::string strip_envelope(const std::string& text) {
    const std::string head = R"({"jsonrpc":"2.0",)";
    const std::string tail = R"(,"id":1})";
    if (text.rfind(head, 0) != 0 || text.size() < head.size() + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
      return text;
    }
    return text.substr(head.size(), text.size() - head.size() - tail.size());
  }

  static std::string name_params(std::string_view name) {
    return R"({"name":)" + write_json(Json(name)) + "}";
  }
  static std::string create_params(std::string_view name, std::string_view schema = TEXT_SCHEMA) {
    return R"({"name":)" + write_json(Json(name)) + R"(,"schema":)" + std::string(schema) + "}";
  }

  // The database's cached (or newly opened) handle, straight from the manager.
  std::shared_ptr<IndexHandle> open(const std::string& name) {
    AppResult<std::shared_ptr<IndexHandle>> handle =
        runtime_.block_on(state_.index_manager->open(name));
    EXPECT_TRUE(handle.is_ok()) << handle.error().to_string();
    return handle.is_ok() ? std::move(handle).value() : nullptr;
  }

  kx::testkit::TempDir temp_{"velk-methods"};
  std::filesystem::path base_dir_;
  openrpc::Runtime runtime_{2};
  // Destroyed before the runtime whose pool the manager uses.
  RpcHandlerState state_;
};

}  // namespace velk_indexer::testutil
