// The process-wide database selection: one ConnectionState per server
// process, shared by every client and connection behind one asynchronous
// reader-writer lock (first come, first served). Not persisted.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "openrpc/runtime/async_rw_lock.h"

namespace velk_indexer {

// The name start-up selects, whatever the demonstration database step did.
inline constexpr const char* INITIAL_SELECTION = "demo";

struct ConnectionState {
  std::optional<std::string> selected;
};

using ConnectionStateLock = openrpc::AsyncRwLock<ConnectionState>;
using SharedConnectionState = std::shared_ptr<ConnectionStateLock>;

}  // namespace velk_indexer
