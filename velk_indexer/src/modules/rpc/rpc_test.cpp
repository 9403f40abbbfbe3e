// labels: threaded
#include "velk_indexer/rpc/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "kx/testkit/matchers.h"
#include "kx/thread.h"

namespace velk_indexer {
namespace rpc_test {
namespace {

using kx::testkit::IsErrWithText;

Json parse(std::string_view text) { return parse_json(text).value(); }

TEST(RpcResponseTest, WritesMembersInDeclarationOrderWithEveryKindOfId) {
  struct Case {
    std::string id;
    std::string written_id;
  };
  const Case cases[] = {
      {"null", "null"},
      {"7", "7"},
      {"-3", "-3"},
      {"2.5", "2.5"},
      {"\"req-1\"", "\"req-1\""},
      {"[3,\"a\",null]", "[3,\"a\",null]"},
      {"{\"z\":1,\"a\":{\"y\":2,\"b\":3}}", "{\"a\":{\"b\":3,\"y\":2},\"z\":1}"},
      // Byte order: a key beginning with a byte above 0x7F sorts after every ASCII key.
      {"{\"\xC3\xA9\":1,\"a\":2,\"Z\":3,\"\":4}", "{\"\":4,\"Z\":3,\"a\":2,\"\xC3\xA9\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(RpcResponse::success(parse(c.id), parse(R"({"b":1,"a":[true]})")).to_json_text(),
              R"({"jsonrpc":"2.0","result":{"a":[true],"b":1},"id":)" + c.written_id + "}");
    EXPECT_EQ(RpcResponse::error(parse(c.id), -32601, "Method not found").to_json_text(),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":)" +
                  c.written_id + "}");
  }
}

TEST(RpcResponseTest, HasExactlyOneOfResultAndError) {
  const RpcResponse ok = RpcResponse::success(Json(1), Json());
  EXPECT_TRUE(ok.result().has_value());
  EXPECT_FALSE(ok.error().has_value());
  // A null result is still a result.
  EXPECT_EQ(ok.to_json_text(), R"({"jsonrpc":"2.0","result":null,"id":1})");

  const RpcResponse failed = RpcResponse::error(Json(), -32700, "Parse error");
  EXPECT_FALSE(failed.result().has_value());
  ASSERT_TRUE(failed.error().has_value());
  EXPECT_FALSE(failed.error()->data.has_value());
  EXPECT_EQ(failed.to_json_text(),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
}

TEST(RpcResponseTest, EscapesMessagesAndReplacesBadUtf8) {
  EXPECT_EQ(RpcResponse::error(Json(1), -32603, "a \"b\"\n\\c").to_json_text(),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"a \"b\"\n\\c"},"id":1})");
  // An engine text carrying a path that is not UTF-8 is still a response.
  EXPECT_EQ(RpcResponse::error(Json(1), -32603, "bad \xff\xfe path").to_json_text(),
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"bad "
            "\xef\xbf\xbd\xef\xbf\xbd path\"},\"id\":1}");
}

TEST(RpcResponseTest, AppErrorBecomesItsCodeAndText) {
  EXPECT_EQ(
      RpcResponse::error(Json("q"), RpcError(AppError::DatabaseNotFound{"my db"})).to_json_text(),
      R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Database not found: my db"},)"
      R"("id":"q"})");
  EXPECT_EQ(RpcResponse::error(Json(4), RpcError(AppError::NoDatabaseSelected{})).to_json_text(),
            R"({"jsonrpc":"2.0","error":{"code":-32003,"message":"No database selected"},"id":4})");
}

TEST(RpcRequestTest, ReadsObjectAndArrayForms) {
  struct Case {
    std::string text;
    std::string method;
    std::string params;
    std::string id;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"db.list","id":1})", "db.list", "null", "1"},
      {R"({"id":"x","params":{"name":"a"},"method":"db.select","jsonrpc":"2.0","extra":5})",
       "db.select", R"({"name":"a"})", "\"x\""},
      {R"({"jsonrpc":"1.0","method":"m","params":[1],"id":null})", "m", "[1]", "null"},
      {R"(["2.0","m",{"a":1},[7]])", "m", R"({"a":1})", "[7]"},
      // Inside params a repeated key keeps its last value.
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"a":2},"id":{"k":1,"k":3}})", "m",
       R"({"a":2})", R"({"k":3})"},
      // A repeated unknown member of the envelope is ignored like any unknown one.
      {R"({"jsonrpc":"2.0","x":1,"x":2,"method":"m","id":1})", "m", "null", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto request = RpcRequest::parse(c.text);
    ASSERT_TRUE(request.is_ok()) << request.error().to_string();
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->params, parse(c.params));
    EXPECT_EQ(request->id, parse(c.id));
  }
}

TEST(RpcRequestTest, RefusesWhatIsNotARequest) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"m"})", "request: missing member \"id\""},
      {R"({"jsonrpc":"2.0","id":1})", "request: missing member \"method\""},
      {R"({"method":"m","id":1})", "request: missing member \"jsonrpc\""},
      {R"({"jsonrpc":2,"method":"m","id":1})",
       "request.jsonrpc: expected a string, found a number"},
      {R"({"jsonrpc":"2.0","method":null,"id":1})",
       "request.method: expected a string, found null"},
      {R"(["2.0","m",null])", "request: expected an array of 4 elements, found 3 elements"},
      {R"("2.0")", "request: expected an object or an array, found a string"},
      {R"({"jsonrpc":"2.0","method":"m","id":1,"id":2})", "request: member \"id\" given twice"},
      {R"({"jsonrpc":"2.0","method":"a","method":"b","id":1})",
       "request: member \"method\" given twice"},
      {R"({"jsonrpc":"2.0","params":1,"method":"m","params":2,"id":1})",
       "request: member \"params\" given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(RpcRequest::parse(c.text), IsErrWithText(c.message));
  }
}

TEST(RpcRequestTest, RefusesTextThatIsNotJson) {
  const std::string valid = R"({"jsonrpc":"2.0","method":"m","id":1})";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string texts[] = {"", "{", "{\"jsonrpc\":\"2.0\",}", "[1,2", "\"\xff\"", "nul",
                               // Only JSON white space may stand around the value: no byte order
                               // mark, no form feed.
                               bom + valid, valid + bom, "\f" + valid};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto request = RpcRequest::parse(text);
    ASSERT_TRUE(request.is_err());
    EXPECT_THAT(request.error().message(), ::testing::Not(::testing::StartsWith("[json.")));
    EXPECT_THAT(request.error().message(), ::testing::StartsWith("parse error at line "));
  }
}

// Request bodies nest at most 1024 levels. Reading the request, echoing its
// id and writing the response at that depth runs on a thread with the
// default stack, as the runtime's workers have.
TEST(RpcRequestTest, DeepValuesOnAWorkerThread) {
  std::string deep_array;
  std::string deep_object;
  for (int i = 0; i < 1023; ++i) deep_array += '[';
  for (int i = 0; i < 1023; ++i) deep_array += ']';
  for (int i = 0; i < 1022; ++i) deep_object += "{\"a\":";
  deep_object += "{}";
  for (int i = 0; i < 1022; ++i) deep_object += '}';
  const std::string body =
      R"({"jsonrpc":"2.0","method":"m","params":)" + deep_object + R"(,"id":)" + deep_array + "}";
  std::string written;
  {
    std::jthread worker = kx::spawn_named("rpc-deep-test", [&] {
      auto request = RpcRequest::parse(body);
      if (request.is_err()) return;
      written =
          RpcResponse::success(std::move(request->id), std::move(request->params)).to_json_text();
    });
  }
  EXPECT_EQ(written,
            R"({"jsonrpc":"2.0","result":)" + deep_object + R"(,"id":)" + deep_array + "}");
}

TEST(RpcRequestTest, RefusesNestingPastTheLimitWithoutBuildingIt) {
  const std::string refused = "request: arrays and objects nested deeper than 1024 levels";
  auto nested = [](int levels) {
    return std::string(static_cast<size_t>(levels), '[') +
           std::string(static_cast<size_t>(levels), ']');
  };
  // The envelope is level 1, so an id of 1023 arrays reaches the limit.
  const std::string head = R"({"jsonrpc":"2.0","method":"m","id":)";
  EXPECT_TRUE(RpcRequest::parse(head + nested(1023) + "}").is_ok());
  EXPECT_THAT(RpcRequest::parse(head + nested(1024) + "}"), IsErrWithText(refused));
  EXPECT_THAT(RpcRequest::parse(nested(1025)), IsErrWithText(refused));
  // A body of 2 MiB of "[" (unclosed, about two million levels) is refused
  // as too deep before the parser reaches its end.
  EXPECT_THAT(RpcRequest::parse(std::string(2 * 1024 * 1024, '[')), IsErrWithText(refused));
  std::string objects;
  for (int i = 0; i < 2000; ++i) objects += R"({"a":)";
  EXPECT_THAT(RpcRequest::parse(objects + "1" + std::string(2000, '}')), IsErrWithText(refused));
}

}  // namespace
}  // namespace rpc_test
}  // namespace velk_indexer
