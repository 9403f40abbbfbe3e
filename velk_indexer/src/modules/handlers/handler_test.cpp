// labels: threaded
#include "velk_indexer/handler.h"

#include <gtest/gtest.h>

#include <string>

#include "openrpc/runtime/runtime.h"
#include "velk_indexer/discover.h"

namespace velk::indexer {
namespace {

class RpcHandlerTest : public ::testing::Test {
 protected:
  // The whole answer to one request body, as the endpoint writes it.
  std::string answer(std::string_view body) {
    auto request = RpcRequest::parse(body);
    EXPECT_TRUE(request.is_ok()) << request.error().message();
    RpcHandler handler = RpcHandler::from_state(state_);
    return runtime_.block_on(handler.handle(std::move(*request))).to_json_text();
  }

  rpc::Runtime runtime_{2};
  RpcHandlerState state_{nullptr,
                         std::make_shared<ConnectionStateLock>(ConnectionState{INITIAL_SELECTION}),
                         nullptr, std::chrono::steady_clock::now()};
};

TEST_F(RpcHandlerTest, AnswersByTheWholeNameAndKeepsTheId) {
  struct Case {
    std::string body;
    std::string answer;
  };
  const std::string ping = R"("result":{"status":"ok","version":"0.1.3"})";
  const Case cases[] = {
      // server.ping ignores params whatever they hold, and jsonrpc is not examined.
      {R"({"jsonrpc":"2.0","method":"server.ping","id":1})",
       R"({"jsonrpc":"2.0",)" + ping + R"(,"id":1})"},
      {R"({"jsonrpc":"1.0","method":"server.ping","params":null,"id":"a"})",
       R"({"jsonrpc":"2.0",)" + ping + R"(,"id":"a"})"},
      {R"({"jsonrpc":"2.0","method":"server.ping","params":[1,{"x":2}],"id":null})",
       R"({"jsonrpc":"2.0",)" + ping + R"(,"id":null})"},
      {R"({"jsonrpc":"2.0","method":"server.ping","params":"x","id":{"z":1,"a":[2]}})",
       R"({"jsonrpc":"2.0",)" + ping + R"(,"id":{"a":[2],"z":1}})"},
      {R"(["2.0","server.ping",{"limit":-1},[7]])",
       R"({"jsonrpc":"2.0",)" + ping + R"(,"id":[7]})"},
      // Case, blanks and prefixes all count; params are not looked at.
      {R"({"jsonrpc":"2.0","method":"Server.Ping","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Server.Ping"},"id":2})"},
      {R"({"jsonrpc":"2.0","method":"server.ping ","params":5,"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: server.ping "},"id":3})"},
      {R"({"jsonrpc":"2.0","method":"server.","id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: server."},"id":4})"},
      {R"({"jsonrpc":"2.0","method":"","id":[]})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: "},"id":[]})"},
      {R"({"jsonrpc":"2.0","method":"no\u0000such","id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: no\u0000such"},"id":5})"},
      // server.exit and rpc.health are the endpoint's own: the dispatcher does not know them.
      {R"({"jsonrpc":"2.0","method":"server.exit","id":6})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: server.exit"},"id":6})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(answer(c.body), c.answer);
  }
}

TEST_F(RpcHandlerTest, DiscoverAnswersTheDiscoveryDocument) {
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"rpc.discover","params":{"x":1},"id":9})"),
            R"({"jsonrpc":"2.0","result":)" + write_json(openrpc_discover()) + R"(,"id":9})");
}

}  // namespace
}  // namespace velk::indexer
