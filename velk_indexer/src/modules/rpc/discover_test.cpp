#include "velk_indexer/discover.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velk::indexer {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string golden_path() {
  const char* root = std::getenv("KX_SOURCE_DIR");
  return std::string(root == nullptr ? "." : root) +
         "/velk_indexer/tests/data/openrpc/discover.json";
}

size_t count_object_members(const Json& value) {
  size_t count = 0;
  std::vector<const Json*> pending = {&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) count += v->size();
    if (v->is_structured()) {
      for (const Json& child : *v) pending.push_back(&child);
    }
  }
  return count;
}

TEST(DiscoverTest, CompactTextIsTheGoldenDocument) {
  const std::string text = write_json(openrpc_discover());
  // The golden file ends with a newline; the document itself has no white space.
  std::string golden = read_file(golden_path());
  ASSERT_FALSE(golden.empty()) << golden_path();
  if (golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(text, golden);
  EXPECT_EQ(text.size(), 3899u);
  EXPECT_TRUE(text.starts_with(R"({"info":{"description":)"));
  EXPECT_EQ(count_object_members(openrpc_discover()), 209u);
  EXPECT_EQ(openrpc_discover(), openrpc_discover());
}

TEST(DiscoverTest, MethodsParametersAndResults) {
  const Json doc = openrpc_discover();
  const Json& methods = doc["methods"];
  ASSERT_EQ(methods.size(), 19u);
  EXPECT_EQ(methods.front()["name"], "rpc.discover");
  EXPECT_EQ(methods[1]["name"], "rpc.health");
  EXPECT_EQ(methods.back()["name"], "search.count");
  EXPECT_EQ(doc["info"]["version"], SERVICE_VERSION);

  size_t without_params = 0;
  std::vector<std::string> with_properties;
  std::vector<std::string> delete_results;
  for (const Json& m : methods) {
    if (m["params"].empty()) ++without_params;
    EXPECT_EQ(m["result"]["schema"]["type"], "object");
    if (m["result"]["schema"].contains("properties")) with_properties.push_back(m["name"]);
    if (m["result"]["name"] == "DeleteResult") delete_results.push_back(m["name"]);
    for (const Json& p : m["params"]) {
      // Never required false: either true or no member at all.
      if (p.contains("required")) {
        EXPECT_EQ(p["required"], true);
      }
    }
  }
  EXPECT_EQ(without_params, 10u);
  EXPECT_EQ(with_properties,
            (std::vector<std::string>{"rpc.health", "server.ping", "server.stats", "server.exit"}));
  EXPECT_EQ(delete_results, (std::vector<std::string>{"db.delete", "doc.delete"}));

  const Json& search = methods[17];
  ASSERT_EQ(search["name"], "search.query");
  EXPECT_EQ(write_json(search["params"]),
            R"([{"name":"query","required":true,"schema":{"type":"object"}},)"
            R"({"name":"limit","schema":{"type":"integer"}},)"
            R"({"name":"offset","schema":{"type":"integer"}}])");
  EXPECT_EQ(write_json(methods[7]),
            R"({"description":"Delete a database/index","name":"db.delete",)"
            R"("params":[{"name":"name","required":true,"schema":{"type":"string"}}],)"
            R"("result":{"name":"DeleteResult","schema":{"type":"object"}}})");
}

}  // namespace
}  // namespace velk::indexer
