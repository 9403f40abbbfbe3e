// Feeds arbitrary bytes as a POST "/rpc" body through request decoding, as
// the endpoint does, and writes the answer back through json_response: the
// decoded id (with the params as a result, to echo every value read) or the
// parse error with id null. Every input gives exactly one well-formed JSON
// answer with status 200.
// links: velk_indexer_server
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velk_indexer/rpc/json.h"
#include "velk_indexer/rpc/rpc.h"
#include "velk_indexer_server/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velk_indexer::RpcResponse;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = velk_indexer::RpcRequest::parse(body);
  RpcResponse response =
      request.is_ok() ? RpcResponse::success(std::move(request->id), std::move(request->params))
                      : RpcResponse::error(velk_indexer::Json(), velk_indexer::PARSE_ERROR,
                                           "Parse error: " + request.error().message());
  const auto answer = velk_indexer_server::json_response(std::move(response));
  if (answer.result_int() != 200) std::abort();
  auto written = velk_indexer::parse_json(answer.body());
  if (written.is_err() || !written->is_object() || !written->contains("id")) std::abort();
  return 0;
}
