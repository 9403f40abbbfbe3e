/*
 * Checks the exact JSON text written for a log entry, then runs a table of reply texts through the
 * reader, each with its expected id or a failure.
 */
#include "velk_proc_sdk/openrpc_client.h"

#include <gtest/gtest.h>

namespace velk_proc_sdk {
namespace {

// Comparing dumped text rather than parsed values makes member order part of the check.
TEST(LogsInsertInputTest, WritesMembersInOrderAndLeavesAbsentOnesOut) {
  LogsInsertInput bare{"s",          "c",          std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt};
  nlohmann::ordered_json out;
  to_json(out, bare);
  EXPECT_EQ(out.dump(), R"({"src":"s","content":"c"})");

  LogsInsertInput full{"s", "c", "core", 4, true, std::vector<std::string>{"a", "b"}, 7};
  to_json(out, full);
  EXPECT_EQ(out.dump(),
            R"({"src":"s","content":"c","context_name":"core","loglevel":4,"error":true,)"
            R"("tags":["a","b"],"epoch":7})");
}

TEST(LogsInsertOutputTest, ReadsAnOptionalSignedLogid) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> logid;  // when readable
    bool readable;
  };
  // An array is read by position, so [9] gives logid 9, yet [] fails where {} passes. The largest
  // int64 value is accepted and one more is refused instead of wrapping. A repeated logid fails
  // too.
  const Case cases[] = {
      {R"({"logid":7})", 7, true},
      {R"({"logid":-3,"other":1})", -3, true},
      {R"({})", std::nullopt, true},
      {R"({"logid":null})", std::nullopt, true},
      {R"([9])", 9, true},
      {R"({"logid":9223372036854775807})", INT64_MAX, true},
      {R"({"logid":9223372036854775808})", std::nullopt, false},
      {R"({"logid":1.0})", std::nullopt, false},
      {R"({"logid":"7"})", std::nullopt, false},
      {R"({"logid":1,"logid":2})", std::nullopt, false},
      {R"({"other":1,"other":2,"logid":1,"logid":2})", std::nullopt, false},
      {R"([])", std::nullopt, false},
      {R"(7)", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = openrpc::JsonDocument::parse(c.text);
    // Even the texts with repeated keys must parse, so a refusal can only come from read.
    ASSERT_TRUE(doc.is_ok());
    auto output = LogsInsertOutput::read(doc->root());
    // Stops the test on a mismatch, so output is not dereferenced below when it holds an error.
    ASSERT_EQ(output.is_ok(), c.readable);
    if (c.readable) {
      EXPECT_EQ(output->logid, c.logid);
    }
  }
}

}  // namespace
}  // namespace velk_proc_sdk
