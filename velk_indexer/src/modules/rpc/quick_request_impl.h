// The reading of the usual request body straight from its text: an object
// whose members jsonrpc and method are strings, with params and id built as
// values, without the JSON library's lexer and value builder. Anything else
// is left to the general reading, which then answers as it always does.
#pragma once

#include <optional>
#include <string_view>

#include "velk_indexer/rpc/rpc.h"

namespace velk_indexer {

// Values nested deeper than this (the envelope the first level) are left to
// the general reading, which keeps its own stack.
inline constexpr int QUICK_REQUEST_DEPTH = 64;

// The request the general reading gives of `text`, or nothing. Nothing for
// every text the general reading refuses, and for some it reads: the array
// form, a byte order mark, a known member given twice, nesting past
// QUICK_REQUEST_DEPTH, a float past the doubles. Never fails otherwise.
std::optional<RpcRequest> read_usual_request(std::string_view text);

// The general reading of a request body, through the JSON library (what
// RpcRequest::parse gives when read_usual_request gives nothing).
[[nodiscard]] JsonResult<RpcRequest> parse_request_text(std::string_view text);

}  // namespace velk_indexer
