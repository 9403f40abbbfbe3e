// labels: threaded
#include "velk_indexer/rpc/rpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/thread.h"
#include "quick_request_impl.h"

namespace velk_indexer {
namespace rpc_test {
namespace {

using kx::testkit::IsErrWithText;

// Gives expected values through the ordinary JSON parser; the text must be valid, because an error
// result is not handled.
Json parse(std::string_view text) { return parse_json(text).value(); }

TEST(RpcResponseTest, WritesMembersInDeclarationOrderWithEveryKindOfId) {
  struct Case {
    std::string id;
    std::string written_id;
  };
  // The written id differs from the given one only in the two object rows, where keys come out
  // sorted at each level. Arrays keep their order, and numbers keep their sign and fraction.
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
    // The result is given with "b" before "a" and expected the other way round, so sorting is
    // checked in the result as well as in the id.
    EXPECT_EQ(RpcResponse::success(parse(c.id), parse(R"({"b":1,"a":[true]})")).to_json_text(),
              R"({"jsonrpc":"2.0","result":{"a":[true],"b":1},"id":)" + c.written_id + "}");
    EXPECT_EQ(RpcResponse::error(parse(c.id), -32601, "Method not found").to_json_text(),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":)" +
                  c.written_id + "}");
  }
}

TEST(RpcResponseTest, HasExactlyOneOfResultAndError) {
  // Json() is a null value inside a filled optional. The writer tests the optional and not the
  // value, so "result" is written even though it is null.
  const RpcResponse ok = RpcResponse::success(Json(1), Json());
  EXPECT_TRUE(ok.result().has_value());
  EXPECT_FALSE(ok.error().has_value());
  // A null result is still a result.
  EXPECT_EQ(ok.to_json_text(), R"({"jsonrpc":"2.0","result":null,"id":1})");

  const RpcResponse failed = RpcResponse::error(Json(), -32700, "Parse error");
  EXPECT_FALSE(failed.result().has_value());
  ASSERT_TRUE(failed.error().has_value());
  // Without data the error object ends after its message; no "data":null is written.
  EXPECT_FALSE(failed.error()->data.has_value());
  EXPECT_EQ(failed.to_json_text(),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
}

TEST(RpcResponseTest, EscapesMessagesAndReplacesBadUtf8) {
  // The message holds a real line feed, while the expected raw string holds a backslash and an
  // "n", the escaped form.
  EXPECT_EQ(RpcResponse::error(Json(1), -32603, "a \"b\"\n\\c").to_json_text(),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"a \"b\"\n\\c"},"id":1})");
  // An engine text carrying a path that is not UTF-8 is still a response.
  EXPECT_EQ(RpcResponse::error(Json(1), -32603, "bad \xff\xfe path").to_json_text(),
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"bad "
            "\xef\xbf\xbd\xef\xbf\xbd path\"},\"id\":1}");
}

TEST(RpcResponseTest, AppErrorBecomesItsCodeAndText) {
  // RpcError takes its code and its message from the AppError, so the database name inside the
  // error must reach the text.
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
  // The array row gives its members in the order jsonrpc, method, params, id. It is also the one
  // row that the quick reading leaves to the general one; the other rows are taken by the quick
  // reading. A request without params reads as null params.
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
  // The quick reading gives nothing for these texts, so each message comes from the general path.
  // The three-element array is refused with "4 elements" and not a range: id is required and
  // stands last, so the optional params cannot be left out of the array form.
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

// Values equal member for member, each of the same kind: 1 and 1.0, or the
// unsigned 0 and the signed 0, are different values here.
bool same_value(const Json& a, const Json& b) {
  // The library's == compares numbers across kinds, so 1 == 1.0 holds there. The kinds must be
  // compared first.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes let the loop below watch only one end while it advances both iterators.
    if (a.size() != b.size()) return false;
    // Objects keep their keys sorted, so walking both in step pairs equal keys whatever order the
    // texts gave them in.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  // Only values without members get here, and their kinds already match.
  return a == b;
}

// The quick reading of a text either gives nothing or the general reading's
// request, value for value.
void expect_agreement(std::string_view text, bool must_read) {
  const std::optional<RpcRequest> quick = read_usual_request(text);
  if (must_read) {
    // A failed ASSERT leaves this helper only; the calling test goes on with its next text.
    ASSERT_TRUE(quick.has_value()) << text;
  }
  // Giving nothing is a correct answer for a text that need not be read, so there is nothing to
  // compare.
  if (!quick) return;
  // RpcRequest::parse would try the quick reading first and so compare it with itself; the general
  // reading has to be called directly.
  auto general = parse_request_text(text);
  ASSERT_TRUE(general.is_ok()) << text << ": " << general.error().to_string();
  EXPECT_EQ(quick->jsonrpc, general->jsonrpc) << text;
  EXPECT_EQ(quick->method, general->method) << text;
  // EXPECT_EQ on the values would let a number of the wrong kind pass, for instance a signed 7
  // against an unsigned 7.
  EXPECT_TRUE(same_value(quick->params, general->params))
      << text << ": " << quick->params.dump() << " against " << general->params.dump();
  EXPECT_TRUE(same_value(quick->id, general->id))
      << text << ": " << quick->id.dump() << " against " << general->id.dump();
}

TEST(QuickRequestTest, ReadsUsualRequestsAsTheGeneralReading) {
  // The numbers stand on both sides of each limit. 18446744073709551615 stays unsigned, and one
  // more becomes a float; -9223372036854775808 stays signed, and one less becomes a float. "-0" is
  // a signed zero, and 1e-400 underflows to a finite value, so it is still read. The raw UTF-8 row
  // has the code points just below and just above the surrogates, U+D7FF and U+E000, and the last
  // one, U+10FFFF.
  const std::string values[] = {
      R"({"limit":10,"query":{"should":[{"field":"title","type":"match","value":"theogoni"},)"
      R"({"field":"body","type":"match","value":"theogoni"}],"type":"boolean"}})",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u00e9\u00E9 \u20ac \ud83d\ude00 \u0000 end")",
      "\"\xC3\xA9 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \x7F\"",
      "[0,-0,7,-7,18446744073709551615,18446744073709551616,-9223372036854775808]",
      "[-9223372036854775809,1.5,-0.0,1e2,1E+2,2.5e-3,1e-400,123456789012345678901234567890]",
      "[true,false,null,[],{},[[]],{\"a\":{}}]",
      R"({"a":1,"a":2,"b":[{"a":3,"a":[4]}]})",
      " \t\r\n[ 1 , { \"k\" : \"v\" } ] \n",
  };
  for (const std::string& v : values) {
    // Each value is used as params and as id, since both go through the same value reader and both
    // must agree.
    expect_agreement(R"({"jsonrpc":"2.0","method":"m","params":)" + v + R"(,"id":)" + v + "}",
                     true);
  }
  expect_agreement(R"({"jsonrpc":"2.0","method":"m","id":1})", true);
  // Unknown members, repeated or not, are read and dropped.
  expect_agreement(R"( {"x":[1,{"y":2}],"id":null,"x":3,"method":"m","jsonrpc":"1"} )", true);
  expect_agreement(R"({"\u006dethod":"m","jsonrpc":"2.0","id":"\u0031"})", true);
}

TEST(QuickRequestTest, LeavesTheRestToTheGeneralReading) {
  // Ends where the id's value begins, so a row adds the value under test and the closing brace.
  const std::string head = R"({"jsonrpc":"2.0","method":"m","id":)";
  // In the row of 64 arrays the first one stands at level 2, so the innermost is at level 65, one
  // past QUICK_REQUEST_DEPTH. 1e400 overflows to infinity, which the quick reading does not take.
  // The UTF-8 rows cover overlong forms such as C0 80 and E0 9F BF, an encoded surrogate (ED A0
  // 80), a code point past U+10FFFF (F4 90 80 80) and a sequence cut short by the closing quote
  // (C3).
  const std::string texts[] = {
      // Readable, but by the general reading only.
      R"(["2.0","m",{"a":1},[7]])",
      "\xEF\xBB\xBF" + head + "1}",
      R"({"jsonrpc":"2.0","method":"a","method":"b","id":1})",
      R"({"jsonrpc":"2.0","method":"m","id":1,"params":1,"params":1})",
      head + std::string(64, '[') + std::string(64, ']') + "}",
      // Requests the general reading refuses.
      head + "1e400}",
      head + "-1e400}",
      R"({"jsonrpc":"2.0","method":"m"})",
      R"({"jsonrpc":2,"method":"m","id":1})",
      R"({"jsonrpc":"2.0","method":null,"id":1})",
      // Texts that are not JSON.
      "",
      "{",
      head + "1",
      head + "1}x",
      head + "1} {}",
      head + "1,}",
      head + "01}",
      head + "-}",
      head + "1.}",
      head + "1e}",
      head + ".5}",
      head + "+1}",
      head + "tru}",
      head + "nul}",
      head + "truex}",
      head + "\"\\uDC00\"}",
      head + "\"\\uD800x\"}",
      head + "\"\\uD800\\u0041\"}",
      head + "\"\\u12G4\"}",
      head + "\"\\x\"}",
      head + "\"\xC0\x80\"}",
      head + "\"\xC1\xBF\"}",
      head + "\"\xE0\x9F\xBF\"}",
      head + "\"\xED\xA0\x80\"}",
      head + "\"\xF0\x8F\xBF\xBF\"}",
      head + "\"\xF4\x90\x80\x80\"}",
      head + "\"\xF5\x80\x80\x80\"}",
      head + "\"\xC3\"}",
      head + "\"\x01\"}",
      head + "\"\xFF\"}",
      head + "'a'}",
      head + "[1 2]}",
      head + "{\"a\" 1}}",
      head + "{1:2}}",
      "\f" + head + "1}",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(read_usual_request(text).has_value()) << text;
  }
}

// Texts near the usual request, a few bytes changed: whatever the quick
// reading takes, the general reading takes the same way.
TEST(QuickRequestTest, AgreesWithTheGeneralReadingOnDamagedRequests) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const std::string bases[] = {
      R"({"jsonrpc":"2.0","id":12,"method":"search.query","params":{"limit":10,"query":)"
      R"({"must":[{"type":"phrase","field":"body","value":"a \u00e9b"}],"type":"boolean"}}})",
      R"({"jsonrpc":"2.0","method":"m","params":[-1.5e3,0,true,null,"\n\"x"],"id":"q"})",
  };
  const std::string pieces[] = {"{", "}",    "[",    "]",    "\"",   "\\", ":", ",",
                                "0", "1",    "-",    ".",    "e",    "u",  "t", "n",
                                " ", "\x01", "\xC3", "\xA9", "\xFF", "\\u"};
  // Counts the texts that the quick reading still takes; without it the test could pass with no
  // comparison made.
  size_t read = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = bases[rng() % std::size(bases)];
    // The number of changes, 1 to 3, is drawn once when the loop starts and not again at each
    // step.
    for (int change = 0, changes = 1 + static_cast<int>(rng() % 3); change < changes; ++change) {
      // The position may equal the size, which lets an insertion append. Erasing and replacing
      // need an existing byte, so at that position they leave the text as it is.
      const size_t at = rng() % (text.size() + 1);
      const std::string& piece = pieces[rng() % std::size(pieces)];
      switch (rng() % 3) {
        case 0: text.insert(at, piece); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text.replace(at, 1, piece);
      }
    }
    // Damage may make the text invalid, so a reading is not demanded, only agreement when there is
    // one.
    expect_agreement(text, false);
    if (read_usual_request(text)) ++read;
  }
  // Enough of them stay requests for the comparison to mean something.
  EXPECT_GT(read, 200u);
}

TEST(RpcRequestTest, RefusesTextThatIsNotJson) {
  // Valid by itself, so in the rows built from it only the added bytes can be the cause of the
  // refusal.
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
    // The library begins its own messages with a tag such as "[json.exception"; it must not reach
    // the caller.
    EXPECT_THAT(request.error().message(), ::testing::Not(::testing::StartsWith("[json.")));
    // The refusal of a leading byte order mark is worded by parse_request_text and not by the
    // parser, and has to begin the same way.
    EXPECT_THAT(request.error().message(), ::testing::StartsWith("parse error at line "));
  }
}

// Request bodies nest at most 1024 levels. Reading the request, echoing its
// id and writing the response at that depth runs on a thread with the
// default stack, as the runtime's workers have.
TEST(RpcRequestTest, DeepValuesOnAWorkerThread) {
  std::string deep_array;
  std::string deep_object;
  // Both values sit inside the envelope at level 2, so 1023 levels of their own end exactly at
  // level 1024.
  for (int i = 0; i < 1023; ++i) deep_array += '[';
  for (int i = 0; i < 1023; ++i) deep_array += ']';
  // One level fewer than for the arrays, because the innermost "{}" is itself a level: 1022 + 1 =
  // 1023.
  for (int i = 0; i < 1022; ++i) deep_object += "{\"a\":";
  deep_object += "{}";
  for (int i = 0; i < 1022; ++i) deep_object += '}';
  const std::string body =
      R"({"jsonrpc":"2.0","method":"m","params":)" + deep_object + R"(,"id":)" + deep_array + "}";
  // Declared outside the block because the worker writes it. The jthread joins at the end of the
  // block, so the comparison below reads it after the worker has finished.
  std::string written;
  {
    std::jthread worker = kx::spawn_named("rpc-deep-test", [&] {
      auto request = RpcRequest::parse(body);
      // A refused request leaves the text empty, which makes the comparison on the main thread
      // fail.
      if (request.is_err()) return;
      // The params come back as the result, so one response carries both deep values through the
      // writer. Destroying them happens on the worker as well.
      written =
          RpcResponse::success(std::move(request->id), std::move(request->params)).to_json_text();
    });
  }
  // Each object has a single key and there is no white space, so the written text must repeat the
  // input byte for byte.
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
  // This depth is far past QUICK_REQUEST_DEPTH, so the general reading is the one that accepts it.
  EXPECT_TRUE(RpcRequest::parse(head + nested(1023) + "}").is_ok());
  EXPECT_THAT(RpcRequest::parse(head + nested(1024) + "}"), IsErrWithText(refused));
  // Without an envelope the outermost array is level 1, so it takes 1025 of them to go past the
  // limit. The depth is reported although the value is no request of any form.
  EXPECT_THAT(RpcRequest::parse(nested(1025)), IsErrWithText(refused));
  // A body of 2 MiB of "[" (unclosed, about two million levels) is refused
  // as too deep before the parser reaches its end.
  EXPECT_THAT(RpcRequest::parse(std::string(2 * 1024 * 1024, '[')), IsErrWithText(refused));
  // Objects are counted by the same check as arrays. This text is closed properly, so its depth is
  // the first fault in it.
  std::string objects;
  for (int i = 0; i < 2000; ++i) objects += R"({"a":)";
  EXPECT_THAT(RpcRequest::parse(objects + "1" + std::string(2000, '}')), IsErrWithText(refused));
}

}  // namespace
}  // namespace rpc_test
}  // namespace velk_indexer
