/*
 * Checks the parameter records and the database name rule without a server: JSON text is parsed,
 * read by a record's from_json, and the result compared with the exact message a client would get.
 * Most shapes go through one table of cases, driven by the outcome template; defaults, repeated
 * members, query failures and names have tests of their own. The messages are compared word for
 * word, so a change of wording in the reader shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kx/testkit/matchers.h"
#include "params_impl.h"

namespace velk_indexer {
namespace params_test {
namespace {

using kx::testkit::IsErrWithText;

Json parse(std::string_view text) { return parse_json(text).value(); }

// Reads `text` as the record; the answer the dispatcher would give for a
// failure ("Invalid params: ..."), or "ok".
template <class P>
std::string outcome(std::string_view text) {
  // A named variable is needed, since from_json takes a non-const reference and cannot bind to a
  // temporary.
  Json params = parse(text);
  auto read = P::from_json(params);
  if (read.is_ok()) return "ok";
  return invalid_params(read.error()).message;
}

TEST(ParamsTest, ShapesOfEveryRecord) {
  // Holding the reader as a std::function lets one table mix records of different types, each row
  // naming its own outcome instantiation.
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string params;
    std::string outcome;
  };
  const std::string schema = R"({"fields":[{"name":"t","type":"text"}]})";
  const std::string query = R"({"type":"all"})";
  // Three distinctions run through the rows. A null counts as present, so it suits document or
  // value but is a wrong type for name, not a missing member. Unknown members of an object are
  // ignored, while extra array elements are refused. For limit and offset, 18446744073709551615 is
  // the largest 64-bit value and passes; one more is refused as "a number", just like -1 and 1.5.
  const Case cases[] = {
      // A request without params reads as null, which no record accepts.
      {outcome<NameParams>, "null",
       "Invalid params: params: expected an object or an array, found null"},
      {outcome<NameParams>, "\"demo\"",
       "Invalid params: params: expected an object or an array, found a string"},
      {outcome<NameParams>, "7",
       "Invalid params: params: expected an object or an array, found a number"},
      {outcome<NameParams>, R"({"name":"a","other":1})", "ok"},
      {outcome<NameParams>, R"(["a"])", "ok"},
      {outcome<NameParams>, R"({})", "Invalid params: params: missing member \"name\""},
      {outcome<NameParams>, R"({"name":null})",
       "Invalid params: params.name: expected a string, found null"},
      {outcome<NameParams>, R"([])",
       "Invalid params: params: expected an array of 1 element, found 0 elements"},
      {outcome<NameParams>, R"(["a","b"])",
       "Invalid params: params: expected an array of 1 element, found 2 elements"},
      {outcome<CreateParams>, R"({"name":"a","schema":)" + schema + "}", "ok"},
      {outcome<CreateParams>, R"(["a",)" + schema + "]", "ok"},
      {outcome<CreateParams>, R"(["a"])",
       "Invalid params: params: expected an array of 2 elements, found 1 element"},
      {outcome<CreateParams>, R"(["a",)" + schema + ",3]",
       "Invalid params: params: expected an array of 2 elements, found 3 elements"},
      {outcome<DocAddParams>, R"({"document":null})", "ok"},
      {outcome<DocAddParams>, R"([[1,2]])", "ok"},
      {outcome<DocAddBatchParams>, R"({"documents":[]})", "ok"},
      {outcome<DocAddBatchParams>, R"({"documents":{}})",
       "Invalid params: params.documents: expected an array, found an object"},
      {outcome<DocDeleteParams>, R"(["id",null])", "ok"},
      {outcome<DocDeleteParams>, R"({"field":"id"})",
       "Invalid params: params: missing member \"value\""},
      {outcome<SearchCountParams>, R"({"query":)" + query + "}", "ok"},
      {outcome<SearchQueryParams>, R"([)" + query + "]", "ok"},
      {outcome<SearchQueryParams>, R"([)" + query + ",5,18446744073709551615]", "ok"},
      {outcome<SearchQueryParams>, R"([)" + query + ",5,0,1]",
       "Invalid params: params: expected an array of 1 to 3 elements, found 4 elements"},
      {outcome<SearchQueryParams>, R"({"query":)" + query + R"(,"limit":null})",
       "Invalid params: params.limit: expected a non-negative integer, found null"},
      {outcome<SearchQueryParams>, R"({"query":)" + query + R"(,"limit":-1})",
       "Invalid params: params.limit: expected a non-negative integer, found a number"},
      {outcome<SearchQueryParams>, R"({"query":)" + query + R"(,"offset":1.5})",
       "Invalid params: params.offset: expected a non-negative integer, found a number"},
      {outcome<SearchQueryParams>, R"({"query":)" + query + R"(,"limit":18446744073709551616})",
       "Invalid params: params.limit: expected a non-negative integer, found a number"},
  };
  for (const Case& c : cases) {
    // Names the failing row by its params text, as all rows share one EXPECT_EQ.
    SCOPED_TRACE(c.params);
    EXPECT_EQ(c.read(c.params), c.outcome);
  }
}

TEST(ParamsTest, SearchDefaultsAndLastMemberWins) {
  // The repeated limit reads as 4, the later value, and the unknown member extra does not disturb
  // the read.
  Json params = parse(R"({"query":{"type":"all"},"limit":3,"limit":4,"extra":[1]})");
  auto read = SearchQueryParams::from_json(params);
  ASSERT_TRUE(read.is_ok()) << read.error().message();
  EXPECT_EQ(read->limit, 4u);
  EXPECT_EQ(read->offset, 0u);
  Json only_query = parse(R"({"query":{"type":"all"}})");
  auto defaults = SearchQueryParams::from_json(only_query);
  ASSERT_TRUE(defaults.is_ok());
  // Written as a literal instead of DEFAULT_LIMIT, so that changing the constant fails the test.
  EXPECT_EQ(defaults->limit, 10u);
  EXPECT_EQ(defaults->offset, 0u);
}

TEST(ParamsTest, BadQueryIsAParameterFailure) {
  Json params = parse(R"({"query":{"type":"nope"}})");
  auto read = SearchCountParams::from_json(params);
  ASSERT_TRUE(read.is_err());
  // Only the prefix is compared: it is added by query_error, while the rest is the query reader's
  // own wording.
  EXPECT_THAT(read.error().message(), ::testing::StartsWith("params.query: "));
}

TEST(ParamsTest, DatabaseNamesAreOnePlainComponent) {
  // The last two names need their length of 3, or the string would end at the NUL. With it, "..\0"
  // differs from ".." and is caught only by the search for NUL.
  const std::string refused[] = {
      "", ".", "..", "a/b", "/abs", "a/", std::string("..\0", 3), std::string("a\0b", 3)};
  for (const std::string& name : refused) {
    // PrintToString gives a readable form of names that are empty or hold a NUL.
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_THAT(check_database_name(name),
                IsErrWithText("database name must be one path component: not empty, not \".\" or "
                              "\"..\", without \"/\" or NUL"));
  }
  // Names that look special but are still one component: dots are refused only when "." or ".." is
  // the whole name, and a leading dash, a tilde or non-ASCII bytes are accepted.
  for (std::string_view name : {"demo", "...", ".a", "a.b", "~", "-x", "é"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(check_database_name(name).is_ok());
  }
}

}  // namespace
}  // namespace params_test
}  // namespace velk_indexer
