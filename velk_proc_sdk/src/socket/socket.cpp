/*
 * Works out the socket path from environment variables, reached through a lookup function so that
 * callers can supply their own. VELK_PROC_SOCKET wins outright, then VELK_SOCKET_DIR, then HOME,
 * then /tmp.
 */
#include "velk_proc_sdk/socket.h"

#include <cstdlib>

#include "kx/utf8.h"

namespace velk_proc_sdk {
namespace {

// Adds "/" between the two unless the base is empty or ends with one.
std::string join(std::string base, const std::string& component) {
  if (!base.empty() && base.back() != '/') base += '/';
  return base + component;
}

}  // namespace

std::string default_path(const EnvLookup& lookup) {
  // Invalid UTF-8 counts as unset and falls through to the next choice, but an empty value counts
  // as set.
  auto usable = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> value = lookup(name);
    if (value && !kx::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  if (auto socket = usable("VELK_PROC_SOCKET")) return *socket;
  std::string base;
  if (auto dir = usable("VELK_SOCKET_DIR")) {
    base = *dir;
  } else {
    // HOME=/h gives /h/velk/var/sockets here and /h/velk/var/sockets/velk_proc/rpc.sock in the
    // end.
    base = join(usable("HOME").value_or("/tmp"), "velk/var/sockets");
  }
  return join(join(base, "velk_proc"), "rpc.sock");
}

std::string default_path() {
  return default_path([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace velk_proc_sdk
