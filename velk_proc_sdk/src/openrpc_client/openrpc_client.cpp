/*
 * Sends a log entry over a Unix socket as a "logs.insert" call and decodes the optional id in the
 * reply. The client is built only after its transport has opened; a failed open returns the
 * transport's error instead.
 */
#include "velk_proc_sdk/openrpc_client.h"

namespace velk_proc_sdk {

// Replaces whatever out held before. An unset optional writes no key at all, rather than a null.
void to_json(nlohmann::ordered_json& out, const LogsInsertInput& input) {
  out = nlohmann::ordered_json::object();
  out["src"] = input.src;
  out["content"] = input.content;
  if (input.context_name) out["context_name"] = *input.context_name;
  if (input.loglevel) out["loglevel"] = *input.loglevel;
  if (input.error) out["error"] = *input.error;
  if (input.tags) out["tags"] = *input.tags;
  if (input.epoch) out["epoch"] = *input.epoch;
}

kx::Result<LogsInsertOutput, std::string> LogsInsertOutput::read(const openrpc::JsonView& view) {
  static constexpr std::string_view FIELDS[] = {"logid"};
  KX_TRY(auto members, openrpc::read_record(view, FIELDS, "struct LogsInsertOutput"));
  LogsInsertOutput output;
  // A missing member and an explicit null both leave logid unset and still succeed; a present
  // value that read_i64 rejects fails the whole read.
  if (members[0] && !members[0]->value().is_null()) {
    KX_TRY(output.logid, openrpc::read_i64(members[0]->value(), "logid"));
  }
  return output;
}

VelkProcRPCAPIClient::Task<VelkProcRPCAPIClient> VelkProcRPCAPIClient::connect(
    std::string socket_path, openrpc::TransportLimits limits) {
  auto transport = co_await openrpc::OpenRpcTransport::unix(std::move(socket_path), limits);
  if (!transport) co_return kx::Err(std::move(transport).error());
  co_return VelkProcRPCAPIClient(std::move(transport).value());
}

VelkProcRPCAPIClient::Task<LogsInsertOutput> VelkProcRPCAPIClient::logs_insert(
    LogsInsertInput input) const {
  return transport_.call<LogsInsertOutput>("logs.insert", std::move(input));
}

}  // namespace velk_proc_sdk
