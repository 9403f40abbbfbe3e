// The dispatcher's checks that several method handlers make alike, each
// giving the -32602 answer that ends the method.
#pragma once

#include <string>
#include <utility>

#include "params_impl.h"
#include "velk_indexer/error.h"
#include "velk_indexer/json.h"
#include "velk_indexer/rpc.h"

namespace velk::indexer {

// The -32602 answer for a database name that is not one plain path
// component; success when the name passes.
inline kx::Result<void, RpcResponse> check_name_param(Json& id, std::string_view name) {
  kx::Result<void, std::string> checked = check_database_name(name);
  if (checked.is_err()) return kx::Err(invalid_params(std::move(id), checked.error()));
  return {};
}

// The `name` of db.delete, db.close and db.select, read and checked, or the
// -32602 answer that ends the method.
inline kx::Result<std::string, RpcResponse> read_database_name(Json& id, Json& params) {
  JsonResult<NameParams> read = NameParams::from_json(params);
  if (read.is_err()) return kx::Err(invalid_params(std::move(id), read.error().message()));
  KX_TRY(check_name_param(id, read->name));
  return std::move(read->name);
}

}  // namespace velk::indexer
