// The checks that several method handlers make alike, each failing with the
// -32602 error that ends the method.
#pragma once

#include <string>
#include <utility>

#include "params_impl.h"
#include "velk_indexer/error/error.h"
#include "velk_indexer/rpc/json.h"
#include "velk_indexer/rpc/rpc.h"

namespace velk_indexer {

// The -32602 error for a database name that is not one plain path component.
inline kx::Result<void, RpcError> check_name_param(std::string_view name) {
  KX_TRY(, check_database_name(name), invalid_params);
  return {};
}

// The `name` of db.delete, db.close and db.select, read and checked.
inline kx::Result<std::string, RpcError> read_database_name(Json& params) {
  KX_TRY(NameParams read, NameParams::from_json(params), invalid_params);
  KX_TRY(check_name_param(read.name));
  return std::move(read.name);
}

}  // namespace velk_indexer
