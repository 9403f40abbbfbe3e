/*
 * Renders an error two ways, as bare text or with its kind's name and quoted fields, and wraps a
 * JSON exception's text as a Serialization error.
 */
#include "openrpc/error.h"

#include "kx/overloaded.h"

namespace openrpc {

std::string OpenRpcError::to_string() const {
  return std::visit(kx::Overloaded{
                        [](const Rpc& e) {
                          return "JSON-RPC error " + std::to_string(e.code) + ": " + e.message;
                        },
                        [](const auto& e) { return e.text; },
                    },
                    kind());
}

std::string OpenRpcError::debug() const {
  // Indexed by the variant's active alternative, so the names must stay in the same order as the
  // kinds in that variant.
  static constexpr const char* NAMES[] = {
      "Connection", "Serialization", "InvalidResponse", "Transport", "Rpc", "Timeout", "Protocol"};
  std::string name = NAMES[kind().index()];
  if (const Rpc* rpc = std::get_if<Rpc>(&kind())) {
    // The replace handler keeps dump from throwing on invalid UTF-8; the message comes out quoted
    // and escaped.
    std::string out =
        name + "{code: " + std::to_string(rpc->code) + ", message: " +
        nlohmann::json(rpc->message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (rpc->data) {
      out += ", data: " + rpc->data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return out + "}";
  }
  return name + "(" +
         nlohmann::json(to_string())
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ")";
}

OpenRpcError OpenRpcError::from_json_error(const nlohmann::json::exception& error) {
  return Serialization{error.what()};
}

}  // namespace openrpc
