// labels: threaded
#include "velk_indexer/handlers/handler.h"

#include <gtest/gtest.h>

#include <string>

#include "velk_indexer/handlers/method_testing.h"
#include "velk_indexer/rpc/discover.h"

namespace velk_indexer {
namespace {

using RpcHandlerTest = testutil::MethodTest;

// Sends whole request texts through answer() and compares the whole response text, so the order of
// members counts too. The name must equal a row of METHODS exactly, and anything else takes the
// -32601 branch of handle. The id comes back with its type and value kept, but an object id is
// written with its keys sorted: {"z":1,"a":[2]} returns as {"a":[2],"z":1}.
TEST_F(RpcHandlerTest, AnswersByTheWholeNameAndKeepsTheId) {
  struct Case {
    std::string body;
    std::string answer;
  };
  // The expected text holds the version the service reports, so it has to change whenever that
  // version does. handle_ping is a text method: it appends its result to text that already begins
  // with SUCCESS_TEXT_START, and the comparisons below also show that the pieces join into one
  // valid response.
  const std::string ping = R"("result":{"status":"ok","version":"0.1.3"})";
  // A request may also be an array, read by position as jsonrpc, method, params and id. In
  // ["2.0","server.ping",{"limit":-1},[7]] the last element, [7], is therefore the id that must
  // come back.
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
      {R"({"jsonrpc":"2.0","method":"rpc.health","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: rpc.health"},"id":7})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A non-fatal check, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(answer(c.body), c.answer);
  }
}

// Covers the other path of handle, where the handler returns a Json value rather than writing
// text. The expected result is built from openrpc_discover() itself, so the test follows changes
// to the document and checks only that it arrives unaltered, with params ignored and the id kept.
TEST_F(RpcHandlerTest, DiscoverAnswersTheDiscoveryDocument) {
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"rpc.discover","params":{"x":1},"id":9})"),
            R"({"jsonrpc":"2.0","result":)" + write_json(openrpc_discover()) + R"(,"id":9})");
}

// Every method the discovery document describes has its row, answered by
// exactly one of the dispatcher's two kinds of handler or by the endpoint
// (server.exit and rpc.health alone).
TEST(MethodTableTest, HoldsEveryDescribedMethodOnce) {
  // The walk goes from the document to the table: each described name is looked up with
  // find_method, and the row found must suit the way handle dispatches it.
  const Json document = openrpc_discover();
  // A new method needs its description, its row in METHODS and a higher number here. The fixed
  // count also keeps the loop below from passing on an empty list.
  ASSERT_EQ(document.at("methods").size(), 19u);
  for (const Json& described : document.at("methods")) {
    const std::string name = described.at("name").get<std::string>();
    SCOPED_TRACE(name);
    const MethodEntry* row = find_method(name);
    // Fatal, because the checks below read through the pointer.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name, name);
    const bool is_endpoints = name == "server.exit" || name == "rpc.health";
    EXPECT_EQ(row->endpoint != EndpointMethod::None, is_endpoints);
    // Each comparison counts as 0 or 1, so the sum is the number of handlers set. With both set,
    // handle would call the text method and ignore the other; with neither, it would call through
    // a null member pointer. Endpoint rows may have 0 because handle turns them away before it
    // looks at either pointer.
    EXPECT_EQ((row->method != nullptr) + (row->text_method != nullptr), is_endpoints ? 0 : 1);
  }
  // Near misses: one character short and one trailing blank. A lookup by prefix or with trimming
  // would find server.ping for at least one of them.
  EXPECT_EQ(find_method("server.pin"), nullptr);
  EXPECT_EQ(find_method("server.ping "), nullptr);
}

}  // namespace
}  // namespace velk_indexer

namespace velk_indexer {
namespace {

// The outcome of one call: "ok" for a result, else the error object.
std::string outcome(const std::string& answer) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. An error is returned in full, so a failed comparison shows its code and message.
  return answer.rfind(R"("result":)", 0) == 0 ? "ok" : answer;
}

// Fixes the order of the checks: method name, shape of the parameters, rule for database names,
// selection, and last the manager. Several rows carry two mistakes at once, and the expected
// answer shows which is noticed first. For example, {"name":"..","schema":5} is refused for the
// schema although the name is bad as well.
TEST_F(RpcHandlerTest, ChecksInOrderAndTheFirstFailureAnswers) {
  struct Case {
    std::string method;
    std::string params;  // empty: no params member
    std::string answer;
  };
  // Shared by db.create and db.delete, which must refuse a bad name with the same words. The text
  // is compared in its JSON form, so the quotes inside the message keep their backslashes.
  const std::string name_rule =
      R"("error":{"code":-32602,"message":"Invalid params: database name must be one path )"
      R"(component: not empty, not \".\" or \"..\", without \"/\" or NUL"})";
  // A schema that db.create accepts, so the name is the only thing wrong in the row that uses it.
  const std::string schema = std::string(testutil::TEXT_SCHEMA);
  // These rows run while no database is selected, so a -32602 from a method that works on the
  // selection proves that its parameters were read before get_selected_index was asked.
  const Case nothing_selected[] = {
      // The method name first: its parameters are not looked at.
      {"db.Select", R"({"name":5})",
       R"("error":{"code":-32601,"message":"Method not found: db.Select"})"},
      // Parameters before the name and before the selection.
      {"db.select", "",
       R"("error":{"code":-32602,"message":"Invalid params: params: expected an object or an )"
       R"(array, found null"})"},
      {"db.select", R"({"name":7})",
       R"("error":{"code":-32602,"message":"Invalid params: params.name: expected a string, )"
       R"(found a number"})"},
      {"db.create", R"({"name":"..","schema":5})",
       R"("error":{"code":-32602,"message":"Invalid params: params.schema: expected an object )"
       R"(or an array, found a number"})"},
      // The name before the selection and before the manager.
      {"db.create", R"({"name":"..","schema":)" + schema + "}", name_rule},
      {"db.delete", R"({"name":"a/b"})", name_rule},
      // The methods that work on the selection read their parameters first.
      {"doc.add", "",
       R"("error":{"code":-32602,"message":"Invalid params: params: expected an object or an )"
       R"(array, found null"})"},
      {"doc.add_batch", R"({"documents":{}})",
       R"("error":{"code":-32602,"message":"Invalid params: params.documents: expected an )"
       R"(array, found an object"})"},
      {"doc.delete", R"({"field":"title"})",
       R"("error":{"code":-32602,"message":"Invalid params: params: missing member \"value\""})"},
      {"search.query", R"({"query":{"type":"all"},"limit":null})",
       R"("error":{"code":-32602,"message":"Invalid params: params.limit: expected a )"
       R"(non-negative integer, found null"})"},
      {"search.count", "[]",
       R"("error":{"code":-32602,"message":"Invalid params: params: expected an array of 1 )"
       R"(element, found 0 elements"})"},
      // No parameters to read: the selection decides, whatever params hold.
      {"index.commit", R"({"name":".."})",
       R"("error":{"code":-32003,"message":"No database selected"})"},
      {"index.reload", "7", R"("error":{"code":-32003,"message":"No database selected"})"},
      {"db.info", "", R"("error":{"code":-32003,"message":"No database selected"})"},
      {"db.info", "[1,2]", R"("error":{"code":-32003,"message":"No database selected"})"},
      {"schema.get", R"("x")", R"("error":{"code":-32003,"message":"No database selected"})"},
  };
  {
    // The inner block ends the write guard before the calls start. While it is held,
    // get_selected_index could not take the read side and would wait for it, so the calls below
    // would not finish.
    auto selection = state_.connection_state->try_write();
    ASSERT_TRUE(selection.has_value());
    (*selection)->selected.reset();
  }
  // An empty params string leaves the member out of the request, and the expected messages show
  // that this reads the same as null.
  for (const Case& c : nothing_selected) {
    SCOPED_TRACE(c.method + " " + c.params);
    EXPECT_EQ(call(c.method, c.params), c.answer);
  }
  // "demo" is selected at start-up but does not exist: the manager answers.
  {
    // With a name selected, get_selected_index gets past its -32003 answer, finds nothing cached
    // and asks the manager to open the database. The error then becomes -32001 and carries the
    // selected name.
    auto selection = state_.connection_state->try_write();
    ASSERT_TRUE(selection.has_value());
    (*selection)->selected = INITIAL_SELECTION;
  }
  EXPECT_EQ(call("db.info"), R"("error":{"code":-32001,"message":"Database not found: demo"})");
  EXPECT_EQ(call("schema.get", "{}"),
            R"("error":{"code":-32001,"message":"Database not found: demo"})");
  // A schema the engine refuses is a bad parameter too, and makes nothing.
  EXPECT_EQ(call("db.create", R"({"name":"x","schema":{"fields":[{"name":"","type":"text"}]}})"),
            R"("error":{"code":-32602,"message":"Invalid params: field 0 \"\": Schema error: )"
            R"('Invalid field name \"\": a field name must not be empty and must not start )"
            R"(with \"-\"'"})");
  // Looks at the directory after all the calls, so it also covers the db.create rows refused
  // earlier for a bad name or a bad schema.
  EXPECT_TRUE(std::filesystem::is_empty(base_dir_));
}

// The rows share one fixture and run in order, and later rows depend on what earlier ones created
// or selected. Moving a db.create or db.select row can change the outcome of the rows below it.
TEST_F(RpcHandlerTest, ReadsEveryParamsShape) {
  struct Case {
    std::string method;
    std::string params;
    // Either "ok" or the whole error member, as the helper outcome() returns it. Results are not
    // compared, since this test is about which shapes of params are accepted.
    std::string outcome;
  };
  const std::string schema = std::string(testutil::TEXT_SCHEMA);
  // Makes "a" before the table runs, because a row below selects it. Fatal, since a failure here
  // would only repeat itself in the rows that follow.
  ASSERT_EQ(outcome(call("db.create", create_params("a"))), "ok");
  // The first row creates "b", and the two db.select rows choose "a" and then "b". The db.close
  // and db.delete rows are all refused for their parameters, so neither database is closed or
  // removed and the document, index and search rows find "b" still selected.
  const Case cases[] = {
      // db.create: exactly two elements by position, members by name.
      {"db.create", R"(["b",)" + schema + "]", "ok"},
      {"db.create", R"(["c"])",
       R"("error":{"code":-32602,"message":"Invalid params: params: expected an array of 2 )"
       R"(elements, found 1 element"})"},
      {"db.create", R"(["c",)" + schema + ",3]",
       R"("error":{"code":-32602,"message":"Invalid params: params: expected an array of 2 )"
       R"(elements, found 3 elements"})"},
      {"db.create", R"({"schema":)" + schema + R"(,"name":"d","other":[1]})", "ok"},
      {"db.create", R"({"name":"e"})",
       R"("error":{"code":-32602,"message":"Invalid params: params: missing member \"schema\""})"},
      // One name, by position or by member; a member written twice keeps its
      // last value.
      {"db.select", R"(["a"])", "ok"},
      {"db.select", R"({"name":"missing","name":"b"})", "ok"},
      {"db.close", R"(["a","b"])",
       R"("error":{"code":-32602,"message":"Invalid params: params: expected an array of 1 )"
       R"(element, found 2 elements"})"},
      {"db.delete", "[]",
       R"("error":{"code":-32602,"message":"Invalid params: params: expected an array of 1 )"
       R"(element, found 0 elements"})"},
      {"db.close", R"({"name":true})",
       R"("error":{"code":-32602,"message":"Invalid params: params.name: expected a string, )"
       R"(found a boolean"})"},
      {"db.delete", R"("a")",
       R"("error":{"code":-32602,"message":"Invalid params: params: expected an object or an )"
       R"(array, found a string"})"},
      // The methods without parameters ignore whatever params hold.
      {"server.stats", R"("x")", "ok"},
      {"db.list", "5", "ok"},
      {"db.info", "null", "ok"},
      {"schema.get", R"([{"a":1}])", "ok"},
      // The methods on the selected database ("b" from here on).
      {"doc.add", R"({"document":{"title":"t"}})", "ok"},
      {"doc.add", R"([{"title":"t"}])", "ok"},
      {"doc.add", R"([{"title":"t"},1])",
       R"("error":{"code":-32602,"message":"Invalid params: params: expected an array of 1 )"
       R"(element, found 2 elements"})"},
      {"doc.add_batch", R"([[{"title":"u"}]])", "ok"},
      {"doc.delete", R"(["title","t"])", "ok"},
      {"doc.delete", R"({"field":5,"value":"t"})",
       R"("error":{"code":-32602,"message":"Invalid params: params.field: expected a string, )"
       R"(found a number"})"},
      {"index.commit", R"("x")", "ok"},
      {"index.reload", "[]", "ok"},
      {"search.query", R"([{"type":"all"}])", "ok"},
      {"search.query", R"([{"type":"all"},5,1])", "ok"},
      {"search.query", R"({"query":{"type":"all"},"offset":2,"extra":null})", "ok"},
      {"search.query", R"({"limit":5})",
       R"("error":{"code":-32602,"message":"Invalid params: params: missing member \"query\""})"},
      {"search.query", R"({"query":{"type":"all"},"offset":-1})",
       R"("error":{"code":-32602,"message":"Invalid params: params.offset: expected a )"
       R"(non-negative integer, found a number"})"},
      {"search.count", R"([{"type":"all"}])", "ok"},
      {"search.count", R"({"query":{"type":"all"}})", "ok"},
      {"search.count", "null",
       R"("error":{"code":-32602,"message":"Invalid params: params: expected an object or an )"
       R"(array, found null"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    EXPECT_EQ(outcome(call(c.method, c.params)), c.outcome);
  }
  // The last value of the repeated member was selected.
  EXPECT_EQ(outcome(call("db.info")), "ok");
  // The name tells the two selections apart: "a" was chosen one row earlier, so a db.select that
  // changed nothing would still show "a" here.
  EXPECT_NE(call("db.info").find(R"("name":"b")"), std::string::npos);
}

}  // namespace
}  // namespace velk_indexer
