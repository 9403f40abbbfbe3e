// The typed client of the process manager's JSON-RPC service: one transport
// over its Unix socket, and the one method the service uses, "logs.insert".
// Read-only after construction; calls may run concurrently and the client
// must outlive them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kx/result.h"
#include "openrpc/transport.h"

namespace velk_proc_sdk {

// The parameters of "logs.insert"; absent members are left out, never null.
struct LogsInsertInput {
  std::string src;
  std::string content;
  std::optional<std::string> context_name;
  std::optional<std::int64_t> loglevel;
  std::optional<bool> error;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> epoch;
};
void to_json(nlohmann::ordered_json& out, const LogsInsertInput& input);

// The result of "logs.insert": the id of the stored record, when given.
struct LogsInsertOutput {
  std::optional<std::int64_t> logid;

  static kx::Result<LogsInsertOutput, std::string> read(const openrpc::JsonView& view);
};

class VelkProcRPCAPIClient {
 public:
  template <class T>
  using Task = boost::asio::awaitable<kx::Result<T, openrpc::OpenRpcError>>;

  // A client over the socket; fails when the test connection fails.
  static Task<VelkProcRPCAPIClient> connect(std::string socket_path,
                                            openrpc::TransportLimits limits = {});

  // Named arguments only: g++ 12 mis-copies an aggregate temporary built
  // inside a co_await expression, so build the input before awaiting.
  Task<LogsInsertOutput> logs_insert(LogsInsertInput input) const;

  const openrpc::OpenRpcTransport& transport() const { return transport_; }

 private:
  explicit VelkProcRPCAPIClient(openrpc::OpenRpcTransport transport)
      : transport_(std::move(transport)) {}

  openrpc::OpenRpcTransport transport_;
};

}  // namespace velk_proc_sdk
