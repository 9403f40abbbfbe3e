/*
 * Builds the OpenRPC document that tells a client which JSON-RPC methods the server offers, with
 * their parameters and result shapes. openrpc_discover hands a row of literals per method to
 * method(), which turns it into JSON with the help of type_schema, and then wraps the rows with
 * the version and info members. No state is kept between calls: the result depends on the literals
 * and SERVICE_VERSION alone. The rows are written by hand, so a change to the server's methods
 * must be repeated here.
 */
#include "velk_indexer/rpc/discover.h"

#include <initializer_list>
#include <string_view>

namespace velk_indexer {

namespace {

// The views point at the literals in the table below; method() copies the text into Json, so
// nothing refers to them afterwards.
struct Param {
  std::string_view name;
  std::string_view type;
  bool has_required = true;  // false: no "required" member at all
};

struct Property {
  std::string_view name;
  std::string_view type;
};

// A braced pair whose first half is a string becomes an object member, so "integer" gives
// {"type":"integer"}.
Json type_schema(std::string_view type) { return Json{{"type", type}}; }

// Turns one row of the table into a method object. The row {"name", "string"} of db.delete becomes
// {"name":"name","required":true,"schema":{"type":"string"}} inside "params".
Json method(std::string_view name, std::string_view description,
            std::initializer_list<Param> params, std::string_view result_name,
            std::initializer_list<Property> properties = {}) {
  // Starts as an array, not a default Json, so that a method without parameters writes [] and not
  // null.
  Json params_json = Json::array();
  for (const Param& p : params) {
    Json param = {{"name", p.name}, {"schema", type_schema(p.type)}};
    if (p.has_required) param["required"] = true;
    params_json.push_back(std::move(param));
  }
  Json schema = type_schema("object");
  // Without properties the result schema stays {"type":"object"}, with no empty "properties"
  // member.
  if (properties.size() > 0) {
    Json props = Json::object();
    for (const Property& p : properties) props[std::string(p.name)] = type_schema(p.type);
    schema["properties"] = std::move(props);
  }
  return Json{{"name", name},
              {"description", description},
              {"params", std::move(params_json)},
              {"result", {{"name", result_name}, {"schema", std::move(schema)}}}};
}

}  // namespace

// The order of the rows is the order in the output. The tests look up methods by position, for
// example db.delete at 7 and search.query at 17, so a row inserted earlier shifts them.
Json openrpc_discover() {
  Json methods = Json::array({
      method("rpc.discover", "Returns the OpenRPC discovery document", {}, "OpenRPC Schema"),
      method("rpc.health", "Health check", {}, "HealthResult", {{"status", "string"}}),
      method("server.ping", "Health check with version", {}, "PingResult",
             {{"status", "string"}, {"version", "string"}}),
      method("server.stats", "Server statistics", {}, "StatsResult",
             {{"databases", "integer"}, {"total_docs", "integer"}, {"uptime_secs", "integer"}}),
      method("server.exit", "Initiate a clean server shutdown", {}, "ExitResult",
             {{"message", "string"}, {"success", "boolean"}}),
      method("db.list", "List all available databases/indexes", {}, "DatabaseList"),
      method("db.create", "Create a new database/index with a schema",
             {{"name", "string"}, {"schema", "object"}}, "CreateResult"),
      method("db.delete", "Delete a database/index", {{"name", "string"}}, "DeleteResult"),
      method("db.close", "Close a database/index to free memory", {{"name", "string"}},
             "CloseResult"),
      method("db.select", "Select a database/index for subsequent operations", {{"name", "string"}},
             "SelectResult"),
      method("db.info", "Get information about the currently selected database", {}, "InfoResult"),
      method("schema.get", "Get the schema of the current database", {}, "SchemaResult"),
      method("doc.add", "Add a single document", {{"document", "object"}}, "AddResult"),
      method("doc.add_batch", "Add multiple documents in a batch", {{"documents", "array"}},
             "BatchAddResult"),
      method("doc.delete", "Delete documents matching a term",
             {{"field", "string"}, {"value", "string"}}, "DeleteResult"),
      method("index.commit", "Commit pending changes to the index", {}, "CommitResult"),
      method("index.reload", "Reload the index to see committed changes", {}, "ReloadResult"),
      method("search.query", "Execute a search query",
             {{"query", "object"}, {"limit", "integer", false}, {"offset", "integer", false}},
             "SearchResult"),
      method("search.count", "Count documents matching a query", {{"query", "object"}},
             "CountResult"),
  });
  // The order of members here does not matter, as Json writes them sorted by name and "info" comes
  // first. SERVICE_VERSION becomes part of the text, so changing it also changes what the golden
  // file must hold.
  return Json{{"openrpc", "1.2.6"},
              {"info",
               {{"title", "VelkIndex API"},
                {"description", "A Kestrix-based full-text search server"},
                {"version", SERVICE_VERSION}}},
              {"methods", std::move(methods)}};
}

}  // namespace velk_indexer
