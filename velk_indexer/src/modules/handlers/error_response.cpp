/*
 * Answers a failed call with the error's own code and text.
 */
#include "velk_indexer/error_response.h"

namespace velk::indexer {

RpcResponse app_error_to_response(Json id, AppError error) {
  return RpcResponse::error(std::move(id), error.code(), error.to_string());
}

}  // namespace velk::indexer
