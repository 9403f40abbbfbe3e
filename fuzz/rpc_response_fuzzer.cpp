// Feeds arbitrary bytes to the reader of the process manager's answers, as a
// call does with the body of a 2xx answer (UTF-8 check first): every input
// gives a result or an error value, and an error's texts can be formed.
// links: velk_proc_sdk
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "openrpc/transport.h"
#include "velk_proc_sdk/openrpc_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (openrpc::OpenRpcTransport::utf8_problem(text)) return 0;
  auto read = openrpc::OpenRpcTransport::parse_rpc_response<velk_proc_sdk::LogsInsertOutput>(text);
  if (read.is_err()) {
    (void)read.error().debug();
    (void)read.error().to_string();
  }
  return 0;
}
