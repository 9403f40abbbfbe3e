#include "velk_indexer/rpc/rpc.h"

#include <fmt/format.h>

#include <array>

#include "velk_indexer/rpc/record.h"

namespace velk_indexer {

namespace {

constexpr std::array<MemberSpec, 4> REQUEST_MEMBERS = {{
    {"jsonrpc", true},
    {"method", true},
    {"params", false},
    {"id", true},
}};
enum RequestMember : size_t { JSONRPC, METHOD, PARAMS, ID };

}  // namespace

JsonResult<RpcRequest> RpcRequest::from_json(Json value) {
  KX_TRY(Record record, Record::read(value, "request", REQUEST_MEMBERS));
  RpcRequest request;
  KX_TRY(request.jsonrpc, record.string(JSONRPC));
  KX_TRY(request.method, record.string(METHOD));
  request.params = record.take(PARAMS);
  request.id = record.take(ID);
  return request;
}

JsonResult<RpcRequest> RpcRequest::parse(std::string_view text) {
  // The JSON library skips a leading UTF-8 byte order mark; only JSON white
  // space may stand around the request.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return kx::Err(JsonError(
        "parse error at line 1, column 1: syntax error while parsing value - a byte order mark "
        "is not JSON white space"));
  }
  // Keys of the top-level object are seen at depth 1; a known member seen
  // twice there is remembered and refused after the parse. The parser keeps
  // its own stack: a value opened past the depth limit is discarded unbuilt,
  // so a body of two million "[" costs bits, not nested values.
  std::array<bool, REQUEST_MEMBERS.size()> seen{};
  std::optional<std::string> repeated;
  bool too_deep = false;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      // `depth` counts the values already open around this one.
      if (too_deep || depth >= MAX_REQUEST_DEPTH) {
        too_deep = true;
        return false;
      }
    }
    if (depth == 1 && event == Json::parse_event_t::key && !repeated && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (size_t i = 0; i < REQUEST_MEMBERS.size(); ++i) {
        if (key != REQUEST_MEMBERS[i].name) continue;
        if (seen[i]) repeated = key;
        seen[i] = true;
      }
    }
    return true;
  };
  Json value;
  std::optional<JsonError> failed;
  try {
    value = Json::parse(text, watch);
  } catch (const Json::exception& e) {
    failed = json_error(e);
  }
  // Too deep is the first fault met, whatever the text holds further on.
  if (too_deep) {
    return kx::Err(JsonError(fmt::format("request: arrays and objects nested deeper than {} levels",
                                         MAX_REQUEST_DEPTH)));
  }
  if (failed) return kx::Err(std::move(*failed));
  if (repeated && value.is_object()) {
    return kx::Err(JsonError(fmt::format("request: member \"{}\" given twice", *repeated)));
  }
  return from_json(std::move(value));
}

RpcResponse RpcResponse::success(Json id, Json result) {
  return RpcResponse(std::move(result), std::nullopt, std::move(id));
}

RpcResponse RpcResponse::success_text(Json id, std::string result_text) {
  RpcResponse response(std::nullopt, std::nullopt, std::move(id));
  response.result_text_ = std::move(result_text);
  return response;
}

RpcError::RpcError(const AppError& error) : code(error.code()), message(error.to_string()) {}

RpcResponse RpcResponse::error(Json id, int32_t code, std::string message) {
  return error(std::move(id), RpcError(code, std::move(message)));
}

RpcResponse RpcResponse::error(Json id, RpcError rpc_error) {
  return RpcResponse(std::nullopt, std::move(rpc_error), std::move(id));
}

std::string RpcResponse::to_json_text() const {
  std::string out;
  // A result written as text is copied once, into room made for it.
  if (result_text_) out.reserve(result_text_->size() + 64);
  out += "{\"jsonrpc\":";
  append_json(out, Json(jsonrpc_));
  if (result_) {
    out += ",\"result\":";
    append_json(out, *result_);
  }
  if (result_text_) {
    out += ",\"result\":";
    out += *result_text_;
  }
  if (error_) {
    out += ",\"error\":{\"code\":";
    out += std::to_string(error_->code);
    out += ",\"message\":";
    append_json(out, Json(error_->message));
    if (error_->data) {
      out += ",\"data\":";
      append_json(out, *error_->data);
    }
    out += '}';
  }
  out += ",\"id\":";
  append_json(out, id_);
  out += '}';
  return out;
}

}  // namespace velk_indexer
