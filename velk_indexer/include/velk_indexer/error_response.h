// The error response of a failed method: an AppError's code and text.
#pragma once

#include "velk_indexer/error.h"
#include "velk_indexer/json.h"
#include "velk_indexer/rpc.h"

namespace velk::indexer {

// RpcResponse::error with the code of the error's variant and its display
// text as the message.
RpcResponse app_error_to_response(Json id, AppError error);

}  // namespace velk::indexer
