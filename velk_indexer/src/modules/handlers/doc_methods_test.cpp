// labels: threaded
// The document, index and search methods through RpcHandler::handle, on a
// real base folder with the shared state built as start-up builds it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrix/index/index.h"
#include "kestrix/schema/schema.h"
#include "velk_indexer/handlers/method_testing.h"

namespace velk_indexer {
namespace {

FieldDefinition field(std::string name, FieldType type) {
  FieldDefinition out;
  out.name = std::move(name);
  out.type = type;
  return out;
}

// Every service type, plus "note", a text field that is not indexed.
SchemaDefinition every_type() {
  FieldDefinition id = field("id", FieldType::U64);
  id.fast = true;
  // A text field passes the type check of doc.delete, so its deletion gets as far as the engine,
  // which refuses it for want of an index.
  FieldDefinition note = field("note", FieldType::Text);
  note.indexed = false;
  return SchemaDefinition{{id, field("title", FieldType::Text), field("tag", FieldType::Str),
                           field("count", FieldType::U64), field("delta", FieldType::I64),
                           field("price", FieldType::F64), field("when", FieldType::Date),
                           field("blob", FieldType::Bytes), field("meta", FieldType::JsonObject),
                           field("flag", FieldType::Bool), field("addr", FieldType::Ip), note}};
}

class DocMethodsTest : public testutil::MethodTest {
 protected:
  void SetUp() override {
    // Goes to the index manager directly rather than through db.create, so these tests do not
    // depend on that method.
    auto created = runtime_.block_on(state_.index_manager->create(INITIAL_SELECTION, every_type()));
    ASSERT_TRUE(created.is_ok()) << created.error().to_string();
  }

  // The answer to one call, as the client reads it.
  Json answer_of(std::string_view method, std::string_view params) {
    // The parameters are put in as raw text, so a number such as 10.0, 1e1 or 18446744073709551616
    // reaches the service's parser exactly as the test spells it.
    return parse_json(answer(R"({"jsonrpc":"2.0","method":)" + write_json(Json(method)) +
                             R"(,"params":)" + std::string(params) + R"(,"id":7})"))
        .value();
  }
  // The result of a call that must succeed.
  Json ok(std::string_view method, std::string_view params) {
    Json reply = answer_of(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << " " << params << ": " << write_json(reply);
    // Null when the call failed; the failure is recorded and the test goes on with it.
    return reply.value("result", Json());
  }
  // "code message" of a call that must fail.
  std::string failure(std::string_view method, std::string_view params) {
    Json reply = answer_of(method, params);
    // Returned as text instead of failing here, so the caller's comparison shows the unexpected
    // answer.
    if (!reply.contains("error")) return "no error: " + write_json(reply);
    return std::to_string(reply["error"]["code"].get<int>()) + " " +
           reply["error"]["message"].get<std::string>();
  }
  // The order matters: a reload before the commit would not show the queued changes.
  void commit_and_reload() {
    ok("index.commit", "null");
    ok("index.reload", "null");
  }
  uint64_t count_all() { return ok("search.count", R"({"query":{"type":"all"}})")["count"]; }
  // The ids of the committed documents the reader sees.
  std::set<uint64_t> ids() {
    // The limit is given because the default is 10, which would cut off larger sets without a
    // word.
    Json result = ok("search.query", R"({"query":{"type":"all"},"limit":1000})");
    std::set<uint64_t> out;
    // A document without an "id" counts as 0, and two with the same id become one entry, so a
    // duplicate shows in count_all but not here.
    for (const Json& hit : result["hits"]) out.insert(hit["doc"].value("id", uint64_t{0}));
    return out;
  }
};

TEST_F(DocMethodsTest, AddAnswersOpstampsAndQueuesUntilCommit) {
  const Json first = ok("doc.add", R"({"document":{"id":1,"title":"one"}})");
  // The same parameters by position: a list whose first element is the document.
  const Json second = ok("doc.add", R"([{"id":2,"title":"two"}])");
  EXPECT_EQ(first["success"], true);
  // Only growth is asked for, not a step of one.
  EXPECT_GT(second["opstamp"].get<uint64_t>(), first["opstamp"].get<uint64_t>());
  EXPECT_EQ(failure("doc.add", R"({"document":[{"id":3}]})"),
            "-32006 Invalid document: Document must be a JSON object");
  // "aaa" is named although "zzz" comes first in the text: the members are visited in the order of
  // their names.
  EXPECT_EQ(failure("doc.add", R"({"document":{"zzz":1,"aaa":2}})"), "-32007 Field not found: aaa");
  EXPECT_EQ(count_all(), 0u);
  const Json committed = ok("index.commit", "null");
  EXPECT_GT(committed["opstamp"].get<uint64_t>(), second["opstamp"].get<uint64_t>());
  ok("index.reload", "null");
  // Only the two accepted documents; the refused calls queued nothing.
  EXPECT_EQ(ids(), (std::set<uint64_t>{1, 2}));
}

TEST_F(DocMethodsTest, BatchStopsAtTheFirstFailureKeepingWhatCameBefore) {
  // With nothing to add the writer is never called, and the opstamp keeps its starting value of 0.
  EXPECT_EQ(write_json(ok("doc.add_batch", R"({"documents":[]})")),
            R"({"count":0,"opstamp":0,"success":true})");
  // A string for the f64 field "price" does not refuse the document: the count is 2, and id 2 is
  // found after the commit.
  const Json batch = ok("doc.add_batch", R"({"documents":[{"id":1},{"id":2,"price":"x"}]})");
  EXPECT_EQ(batch["count"], 2);
  // 3 is converted before 4 fails and is still added; 5 comes after the failure and is not looked
  // at.
  EXPECT_EQ(failure("doc.add_batch", R"({"documents":[{"id":3},{"id":4,"nope":1},{"id":5}]})"),
            "-32007 Field not found: nope");
  EXPECT_EQ(failure("doc.add_batch", R"({"documents":[{"id":6},7,{"id":8}]})"),
            "-32006 Invalid document: Document must be a JSON object");
  const Json after = ok("doc.add", R"({"document":{"id":9}})");
  // The batch's opstamp is its last addition's: 3 and 6 took one each.
  EXPECT_EQ(after["opstamp"].get<uint64_t>(), batch["opstamp"].get<uint64_t>() + 3);
  commit_and_reload();
  EXPECT_EQ(ids(), (std::set<uint64_t>{1, 2, 3, 6, 9}));
}

TEST_F(DocMethodsTest, DeleteTypesTheTermByTheFieldsType) {
  // Document i holds the values row i's deletion aims at.
  ok("doc.add_batch", R"({"documents":[
      {"id":1,"title":"t1 words"},
      {"id":2,"title":"T2"},
      {"id":3,"tag":"G3"},
      {"id":4,"count":4},
      {"id":5,"delta":5},
      {"id":6,"delta":-6},
      {"id":7,"price":7.5},
      {"id":8,"price":8},
      {"id":9,"flag":true,"when":"2024-01-02T03:04:05Z","meta":{"a":"x"},"note":"n9"},
      {"id":10,"count":10,"delta":10}]})");
  commit_and_reload();
  struct Case {
    std::string params;
    std::string failure;  // empty: success
  };
  const std::string mismatch = "-32602 Value does not match the type of field: ";
  // The field is looked up first, so "nope" with true is an unknown field, not a bad value. A
  // number read as floating point is refused next unless the field is f64: 10.0, 1e1 and 2^64,
  // which no 64-bit integer holds, all end there, and so does 1.5 on "title", while 10 on "title"
  // is a mismatch. 2^63 is still read as an integer but does not fit i64. The last row passes its
  // parameters by position and repeats a deletion, which succeeds all the same.
  const std::vector<Case> cases = {
      {R"({"field":"nope","value":1})", "-32007 Field not found: nope"},
      {R"({"field":"nope","value":true})", "-32007 Field not found: nope"},
      {R"({"field":"title","value":"t1"})", ""},
      {R"({"field":"title","value":"T2"})", ""},  // not lowercased: matches nothing
      {R"({"field":"tag","value":"G3"})", ""},
      {R"({"field":"count","value":4})", ""},
      {R"({"field":"delta","value":5})", ""},
      {R"({"field":"delta","value":-6})", ""},
      {R"({"field":"price","value":7.5})", ""},
      {R"({"field":"price","value":8})", ""},
      {R"({"field":"count","value":-10})", "-32602 Invalid numeric value"},
      {R"({"field":"count","value":10.0})", "-32602 Invalid numeric value"},
      {R"({"field":"count","value":1e1})", "-32602 Invalid numeric value"},
      {R"({"field":"count","value":18446744073709551616})", "-32602 Invalid numeric value"},
      {R"({"field":"delta","value":9223372036854775808})", "-32602 Invalid numeric value"},
      {R"({"field":"title","value":1.5})", "-32602 Invalid numeric value"},
      {R"({"field":"flag","value":1.5})", "-32602 Invalid numeric value"},
      {R"({"field":"count","value":"10"})", mismatch + "count"},
      {R"({"field":"price","value":"7.5"})", mismatch + "price"},
      {R"({"field":"title","value":10})", mismatch + "title"},
      {R"({"field":"flag","value":1})", mismatch + "flag"},
      {R"({"field":"when","value":"2024-01-02T03:04:05Z"})", mismatch + "when"},
      {R"({"field":"blob","value":"AA"})", mismatch + "blob"},
      {R"({"field":"meta","value":"x"})", mismatch + "meta"},
      {R"({"field":"addr","value":"::1"})", mismatch + "addr"},
      {R"({"field":"title","value":null})", "-32602 Value must be string or number"},
      {R"({"field":"flag","value":true})", "-32602 Value must be string or number"},
      {R"({"field":"count","value":[10]})", "-32602 Value must be string or number"},
      {R"({"field":"meta","value":{"a":"x"}})", "-32602 Value must be string or number"},
      {R"({"field":"note","value":"n9"})",
       "-32603 Index error: Schema error: 'Field \"note\" is not indexed.'"},
      {R"(["count",4])", ""},
  };
  for (const Case& c : cases) {
    if (c.failure.empty()) {
      EXPECT_EQ(write_json(ok("doc.delete", c.params)), R"({"success":true})") << c.params;
    } else {
      EXPECT_EQ(failure("doc.delete", c.params), c.failure) << c.params;
    }
  }
  // Queued deletions change nothing until the commit is seen. (Once committed,
  // the reader's watch may load the commit before index.reload does.)
  EXPECT_EQ(count_all(), 10u);
  ok("index.commit", "null");
  ok("index.reload", "null");
  // 2 stays because its title was indexed in lower case and the term "T2" was not. 9 stays because
  // every deletion aimed at its fields was refused. 10 stays because the calls spelling its count
  // as -10, 10.0, 1e1 or "10" were refused too.
  EXPECT_EQ(ids(), (std::set<uint64_t>{2, 9, 10}));
}

class SearchMethodsTest : public DocMethodsTest {
 protected:
  void SetUp() override {
    // First, as the batch below needs the database made there.
    DocMethodsTest::SetUp();
    // Ten matches of "apple" at different term frequencies, two others.
    std::string batch = R"({"documents":[)";
    // Document i holds "apple" i times and then "pie", so the ten matches differ in term frequency
    // and the scores can tell them apart.
    for (int i = 1; i <= 10; ++i) {
      std::string title;
      for (int n = 0; n < i; ++n) title += "apple ";
      batch += "{\"id\":" + std::to_string(i) + ",\"title\":\"" + title + "pie\"},";
    }
    // Closes the list after the comma the loop leaves behind. Neither title contains "apple", so
    // the matches stay at 10 of 12 documents.
    batch += R"({"id":11,"title":"pear"},{"id":12,"title":"plum"}]})";
    ok("doc.add_batch", batch);
    commit_and_reload();
  }
  // The window is pasted in behind the query, so it must be empty or start with a comma, as in
  // ,"limit":3.
  static std::string apple(std::string_view window) {
    return std::string(R"({"query":{"type":"match","field":"title","value":"apple"})") +
           std::string(window) + "}";
  }
};

TEST_F(SearchMethodsTest, HitsComeBestFirstAfterTheOffset) {
  // A limit above the number of matches gives the whole ranking, which the shorter windows are
  // compared with.
  const Json all = ok("search.query", apple(R"(,"limit":100)"));
  EXPECT_EQ(all["total_hits"], 10);
  ASSERT_EQ(all["hits"].size(), 10u);
  for (size_t i = 1; i < all["hits"].size(); ++i) {
    // Equal scores are allowed; only a rise from one hit to the next fails.
    EXPECT_GE(all["hits"][i - 1]["score"].get<double>(), all["hits"][i]["score"].get<double>());
  }
  EXPECT_TRUE(all["took_ms"].is_number_unsigned());

  const Json three = ok("search.query", apple(R"(,"limit":3)"));
  EXPECT_EQ(three["total_hits"], 10);
  ASSERT_EQ(three["hits"].size(), 3u);
  const Json skipped = ok("search.query", apple(R"(,"limit":3,"offset":3)"));
  ASSERT_EQ(skipped["hits"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(three["hits"][i], all["hits"][i]);
    // Offset 3 with limit 3 must give places 3, 4 and 5 of the full ranking.
    EXPECT_EQ(skipped["hits"][i], all["hits"][i + 3]);
  }
  // A hit is the stored document and its score.
  EXPECT_EQ(all["hits"][0]["doc"]["title"],
            "apple apple apple apple apple apple apple apple "
            "apple apple pie");
  // Offset 10 stands just behind the last match and 11 one further. Both give an empty list rather
  // than an error, and the total still counts all matches.
  for (const std::string window : {R"(,"offset":10)", R"(,"offset":11,"limit":5)"}) {
    const Json past = ok("search.query", apple(window));
    EXPECT_EQ(past["total_hits"], 10) << window;
    EXPECT_EQ(past["hits"], Json::array()) << window;
  }
  EXPECT_EQ(ok("search.count", apple(""))["count"], 10);
}

TEST_F(SearchMethodsTest, ScoresBeyondTheFloatRangeAreNull) {
  // 1e39 is above the largest 32-bit float, about 3.4e38, so the boosted scores become infinite,
  // which JSON cannot express.
  const Json boosted = ok("search.query", R"({"query":{"type":"boost","boost":1e39,
      "query":{"type":"match","field":"title","value":"apple"}}})");
  ASSERT_EQ(boosted["hits"].size(), 10u);
  for (const Json& hit : boosted["hits"]) EXPECT_TRUE(hit["score"].is_null()) << write_json(hit);
  // A score is the 32-bit value widened, so its text is the double's.
  const Json plain = ok("search.query", apple(R"(,"limit":1)"));
  const double score = plain["hits"][0]["score"].get<double>();
  // Only a double that came from a float survives the way to float and back; 0.1 as a double would
  // not.
  EXPECT_EQ(static_cast<double>(static_cast<float>(score)), score);
}

TEST_F(SearchMethodsTest, LimitAndOffsetAreBounded) {
  const std::string max = std::to_string(std::numeric_limits<uint64_t>::max());
  const std::string zero = "-32602 Invalid params: params.limit: must be at least 1, found 0";
  // Both numbers are shown instead of their sum, which may not fit 64 bits.
  auto beyond = [](std::string limit, std::string offset) {
    return "-32602 Invalid params: params.limit + params.offset: must be at most 100000, found " +
           limit + " + " + offset;
  };
  EXPECT_EQ(failure("search.query", apple(R"(,"limit":0)")), zero);
  EXPECT_EQ(failure("search.query", apple(R"(,"limit":100001)")), beyond("100001", "0"));
  EXPECT_EQ(failure("search.query", apple(R"(,"limit":99999,"offset":2)")), beyond("99999", "2"));
  EXPECT_EQ(failure("search.query", apple(",\"limit\":" + max)), beyond(max, "0"));
  // The default limit of 10 takes part: 10 plus 2^64 - 1 would wrap round to 9 and look like a
  // small window, so the overflow has to be caught.
  EXPECT_EQ(failure("search.query", apple(",\"offset\":" + max)), beyond("10", max));
  EXPECT_EQ(failure("search.query", apple(",\"limit\":" + max + ",\"offset\":" + max)),
            beyond(max, max));
  // Exactly 100000 is still accepted, here as 100000 + 0 and in the next call as 1 + 99999, where
  // the offset lies past all ten matches.
  EXPECT_EQ(ok("search.query", apple(R"(,"limit":100000)"))["hits"].size(), 10u);
  EXPECT_EQ(ok("search.query", apple(R"(,"limit":1,"offset":99999)"))["hits"].size(), 0u);
  // The window is checked with the parameters, before the selection.
  runtime_.block_on([this]() -> boost::asio::awaitable<void> {
    // The guard is released when the coroutine ends, before the next call has to read the
    // selection.
    auto selection = co_await state_.connection_state->write();
    selection->selected.reset();
  }());
  EXPECT_EQ(failure("search.query", apple(R"(,"limit":0)")), zero);
  // With a valid window the call gets as far as the selection and fails there.
  EXPECT_EQ(failure("search.query", apple("")), "-32003 No database selected");
}

// db.create refuses such a schema; an index made elsewhere (or by an
// earlier version of the service) may still name a tokenizer that the
// registry lacks.
TEST_F(DocMethodsTest, MissingTokenizerEndsInAnErrorAnswer) {
  {
    // The scope ends the builders before db.select opens the folder.
    kestrix::schema::SchemaBuilder builder;
    // Adding the field and creating the index both succeed: the tokenizer is only a name in the
    // schema until text has to be indexed.
    ASSERT_TRUE(
        builder
            .add_text_field("body",
                            kestrix::schema::TextOptions{
                                .indexing = kestrix::schema::TextFieldIndexing{}.set_tokenizer(
                                    "no-such-tokenizer")})
            .is_ok());
    kestrix::index::IndexBuilder index;
    index.with_schema(std::move(builder).build());
    std::filesystem::create_directory(base_dir_ / "odd");
    ASSERT_TRUE(index.create_index(base_dir_ / "odd").is_ok());
  }
  ok("db.select", R"({"name":"odd"})");
  // The writer's threads die on the first document; every addition still
  // answers (queued, or refused once the writer knows), none waits for ever,
  // also past the operation queue's 10,000 places.
  for (int i = 0; i < 12'000; ++i) {
    // Sent through answer_of because both outcomes are allowed, and which addition is the first to
    // be refused depends on the threads' timing.
    const Json answer = answer_of("doc.add", R"({"document":{"body":"a b"}})");
    if (answer.contains("error")) {
      EXPECT_EQ(answer["error"]["code"], -32603) << write_json(answer);
      break;
    }
  }
  // The commit reports what stopped the threads, whether or not an addition was refused before it.
  EXPECT_EQ(failure("index.commit", "null"),
            "-32603 Index error: Schema error: 'Error getting tokenizer for field: body'");
}

}  // namespace
}  // namespace velk_indexer
