// The demonstration database: at every start the database "demo" is made,
// unless the index manager's listing names it, with a fixed three-field
// schema and five fixed documents, committed and reloaded. The outcome goes
// to the process-manager logger under "demo_db"; no failure leaves it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "openrpc/asio.h"
#include "velk_indexer/index_manager/index_manager.h"
#include "velk_indexer/rpc/json.h"
#include "velk_indexer/schema/schema_definition.h"
#include "velk_proc_sdk/logger.h"

namespace velk_indexer_server {

// The same literal as the initial selection.
inline constexpr std::string_view DEMO_DB_NAME = "demo";
inline constexpr std::string_view DEMO_DB_LOG_SOURCE = "demo_db";

// "id" (str), "title" and "body" (text): stored, indexed, not fast, "default".
velk_indexer::SchemaDefinition demo_schema();
// Five objects with the string members "id", "title" and "body".
std::vector<velk_indexer::Json> demo_documents();

// Lists the base directory (opening every database in it) and, when no
// database is named exactly "demo", creates it, adds the documents under one
// hold of its writer, commits and reloads, logging one entry for the outcome.
// An existing "demo" is left as it is and nothing is logged.
boost::asio::awaitable<void> create_demo_db(std::shared_ptr<velk_indexer::IndexManager> manager,
                                            std::shared_ptr<velk_proc_sdk::VelkLogger> logger);

}  // namespace velk_indexer_server
