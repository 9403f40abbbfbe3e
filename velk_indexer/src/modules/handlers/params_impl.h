// The parameter records of the methods, each read from the request's
// `params` value by the shared record reader: an object by member name, an
// array by position in field order, anything else refused. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velk_indexer/error/error.h"
#include "velk_indexer/query/query_definition.h"
#include "velk_indexer/rpc/json.h"
#include "velk_indexer/rpc/rpc.h"
#include "velk_indexer/schema/schema_definition.h"

namespace velk_indexer {

// db.create
struct CreateParams {
  std::string name;
  SchemaDefinition schema;
  [[nodiscard]] static JsonResult<CreateParams> from_json(Json& params);
};

// db.delete, db.close, db.select
struct NameParams {
  std::string name;
  [[nodiscard]] static JsonResult<NameParams> from_json(Json& params);
};

// doc.add
struct DocAddParams {
  Json document;
  [[nodiscard]] static JsonResult<DocAddParams> from_json(Json& params);
};

// doc.add_batch
struct DocAddBatchParams {
  Json documents;  // always an array
  [[nodiscard]] static JsonResult<DocAddBatchParams> from_json(Json& params);
};

// doc.delete
struct DocDeleteParams {
  std::string field;
  Json value;
  [[nodiscard]] static JsonResult<DocDeleteParams> from_json(Json& params);
};

inline constexpr uint64_t DEFAULT_LIMIT = 10;

// search.query
struct SearchQueryParams {
  QueryDefinition query;
  uint64_t limit = DEFAULT_LIMIT;
  uint64_t offset = 0;
  [[nodiscard]] static JsonResult<SearchQueryParams> from_json(Json& params);
};

// search.count
struct SearchCountParams {
  QueryDefinition query;
  [[nodiscard]] static JsonResult<SearchCountParams> from_json(Json& params);
};

// A database name must be one plain path component directly below the base
// directory: not empty, not "." or "..", without "/" and without NUL (the
// system would cut the path there). Fails with the rule broken.
[[nodiscard]] kx::Result<void, std::string> check_database_name(std::string_view name);

// -32602 "Invalid params: " followed by the reader's message.
RpcError invalid_params(std::string_view message);
RpcError invalid_params(const JsonError& error);

}  // namespace velk_indexer
