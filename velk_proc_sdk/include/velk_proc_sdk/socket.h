// Where the process manager listens: VELK_PROC_SOCKET as given, else
// <VELK_SOCKET_DIR, or $HOME/velk/var/sockets, or /tmp/velk/var/sockets>
// /velk_proc/rpc.sock. A variable that is not UTF-8 counts as unset, an empty
// one as set. Reads the environment on every call; thread-safe as long as
// nobody changes the environment meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velk_proc_sdk {

std::string default_path();

// The same rule over another source of variables (nullopt: not set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::string default_path(const EnvLookup& lookup);

}  // namespace velk_proc_sdk
