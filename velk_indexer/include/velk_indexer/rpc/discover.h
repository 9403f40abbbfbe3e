// The service's OpenRPC 1.2.6 discovery document: every JSON-RPC method with
// its description, parameters and result. Fixed content; each call builds a
// new value (a few hundred members), owned by the caller.
#pragma once

#include "velk_indexer/rpc/json.h"

namespace velk_indexer {

// The version the document names, and the one server.ping reports.
inline constexpr const char* SERVICE_VERSION = "0.1.3";

Json openrpc_discover();

}  // namespace velk_indexer
