// The errors of the OpenRPC client: where a call (or the test connection of a
// new transport) failed. Every kind but Rpc carries one text; Rpc carries the
// peer's JSON-RPC error object unchanged. Plain value type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "kx/variant_error.h"

namespace openrpc {

struct OpenRpcErrorVariants {
  // Connecting to the socket failed.
  struct Connection {
    std::string text;
  };
  // The request could not be written as JSON.
  struct Serialization {
    std::string text;
  };
  // The answer is not UTF-8, not a readable envelope, or its result does not
  // read as the expected record.
  struct InvalidResponse {
    std::string text;
  };
  // An HTTP-level failure: the request, the exchange, the body or the status.
  struct Transport {
    std::string text;
  };
  // The answer carried a JSON-RPC error object.
  struct Rpc {
    std::int64_t code = 0;
    std::string message;
    std::optional<nlohmann::json> data;
  };
  // A step did not finish within its time limit.
  struct Timeout {
    std::string text;
  };
  // The answer carried neither a result nor an error.
  struct Protocol {
    std::string text;
  };
  using Kind =
      std::variant<Connection, Serialization, InvalidResponse, Transport, Rpc, Timeout, Protocol>;
};

class OpenRpcError : public kx::VariantError<OpenRpcError, OpenRpcErrorVariants> {
 public:
  using VariantError::VariantError;

  // The carried text; for Rpc "JSON-RPC error <code>: <message>".
  std::string to_string() const;
  // Kind and text, e.g. Connection("Failed to connect to /s: No such file or directory").
  std::string debug() const;

  // Conversion of a failure of the JSON writer or reader.
  static OpenRpcError from_json_error(const nlohmann::json::exception& error);
};

}  // namespace openrpc
