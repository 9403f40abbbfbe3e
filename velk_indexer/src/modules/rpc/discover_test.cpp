/*
 * Checks the discovery document in three ways: its compact text against a golden file, its
 * contents member by member, and its form against the OpenRPC meta-schema. The last check goes
 * through an outside Python script: the document is written to a temporary directory, the script
 * runs in a shell, and its exit status and output come back as a Validation. Damaged copies go the
 * same way, to show that the script does refuse bad input. The data files and the script are found
 * from KX_SOURCE_DIR, or from the working directory when that is not set.
 */
#include "velk_indexer/rpc/discover.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kx/testkit/temp_dir.h"

namespace velk_indexer {
namespace {

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// contents must check for that.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string source_dir() {
  const char* root = std::getenv("KX_SOURCE_DIR");
  return root == nullptr ? "." : root;
}

std::string golden_path() {
  return source_dir() + "/velk_indexer/tests/data/openrpc/discover.json";
}

// A status of -1 means the command gave no exit status at all, which keeps that case apart from
// both valid and refused.
struct Validation {
  int status = -1;     // the validator's exit status; 0: valid, 1: errors found
  std::string errors;  // its output, one error a line
};

// Runs the system's python3 with its jsonschema package on `document`, against
// the OpenRPC 1.2 meta-schema kept beside the golden file.
Validation validate_against_meta_schema(const Json& document) {
  // Holds both the document and the validator's output, and stays in scope until the output has
  // been read.
  const kx::testkit::TempDir temp("velk-openrpc");
  const std::filesystem::path doc_path = temp.path() / "document.json";
  const std::filesystem::path out_path = temp.path() / "errors.txt";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the validator opens the file.
  std::ofstream(doc_path, std::ios::binary) << write_json(document);
  // The quotes keep paths with spaces in one piece. 2>&1 stands after the redirection to the file,
  // so that error messages land in errors.txt as well.
  const std::string command = std::string(VELK_SYSTEM_PYTHON3) + " '" + source_dir() +
                              "/scripts/check_json_schema.py' '" + source_dir() +
                              "/velk_indexer/tests/data/openrpc/meta_schema.json' '" +
                              doc_path.string() + "' > '" + out_path.string() + "' 2>&1";
  const int raw = std::system(command.c_str());
  Validation out;
  // std::system returns a wait status, not the exit code itself. A shell that cannot find the
  // interpreter exits with 127, which matches neither 0 nor 1.
  if (raw != -1 && WIFEXITED(raw)) out.status = WEXITSTATUS(raw);
  out.errors = read_file(out_path.string());
  return out;
}

// Walks the tree with its own stack and adds up the sizes of the objects; arrays add nothing
// themselves but their elements are visited. {"a":{"b":1},"c":[{"d":2}]} gives 2 + 1 + 1 = 4.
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
  // Must stop the test here, since back() on an empty string is undefined.
  ASSERT_FALSE(golden.empty()) << golden_path();
  if (golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(text, golden);
  EXPECT_EQ(text.size(), 3899u);
  EXPECT_TRUE(text.starts_with(R"({"info":{"description":)"));
  // The 19 methods give 7 members each (133), the 13 parameters 50, the four property lists 20,
  // and the top level with info 6: 209 together.
  EXPECT_EQ(count_object_members(openrpc_discover()), 209u);
  EXPECT_EQ(openrpc_discover(), openrpc_discover());
}

TEST(DiscoverTest, MethodsParametersAndResults) {
  const Json doc = openrpc_discover();
  const Json& methods = doc["methods"];
  // Stops the test on a wrong count, which keeps the fixed positions 7 and 17 below in range.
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
    // The document is const, and operator[] on a const Json must not be given a missing key, so
    // optional members are asked for with contains first.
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
  // Result names need not be unique: two methods share this one.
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

// The output must be empty too, so even a warning from the interpreter fails this test.
TEST(DiscoverTest, DocumentIsValidUnderTheOpenRpcMetaSchema) {
  const Validation valid = validate_against_meta_schema(openrpc_discover());
  EXPECT_EQ(valid.status, 0) << valid.errors;
  EXPECT_EQ(valid.errors, "");
}

// The check above can fail: the same validator refuses broken copies.
TEST(DiscoverTest, MetaSchemaRefusesBrokenCopies) {
  // The damage is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    std::string what;
    void (*damage)(Json&);
    std::string error;  // a line the validator prints
  };
  // Positions in the paths count from 0: method 3 is server.stats and method 6 is db.create, whose
  // parameter 0 is "name". A fault in that parameter is expected in a line about the method.
  const Case cases[] = {
      {"no info.version", [](Json& d) { d["info"].erase("version"); },
       "/info: 'version' is a required property"},
      {"an unknown openrpc version", [](Json& d) { d["openrpc"] = "9.9.9"; }, "/openrpc: "},
      {"a method without its name", [](Json& d) { d["methods"][3].erase("name"); }, "/methods/3: "},
      {"a parameter whose schema is a number",
       [](Json& d) { d["methods"][6]["params"][0]["schema"] = 5; }, "/methods/6: "},
      {"methods not an array", [](Json& d) { d["methods"] = Json::object(); },
       "/methods: {} is not of type 'array'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new document for each case, so that the damage of one does not carry over to the next.
    Json broken = openrpc_discover();
    c.damage(broken);
    const Validation refused = validate_against_meta_schema(broken);
    EXPECT_EQ(refused.status, 1) << refused.errors;
    // Python also exits with 1 on an uncaught exception, so the status alone would not prove a
    // refusal; the expected line does.
    EXPECT_NE(refused.errors.find(c.error), std::string::npos) << refused.errors;
  }
}

}  // namespace
}  // namespace velk_indexer
