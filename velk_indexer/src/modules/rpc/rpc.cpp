#include "velk_indexer/rpc/rpc.h"

#include <fmt/format.h>

#include <array>

#include "kx/assert.h"
#include "quick_request_impl.h"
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

// The parser's events for the library's own value builder, watched on the
// way: a value opened with MAX_REQUEST_DEPTH values open around it stops the
// parse, and the known members of the top-level object are counted.
class RequestReader {
 public:
  explicit RequestReader(Json& value) : builder_(value) {}

  bool too_deep() const { return too_deep_; }
  // The first known member of the top-level object seen a second time.
  const std::optional<std::string>& repeated() const { return repeated_; }

  bool null() { return builder_.null(); }
  bool boolean(bool v) { return builder_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return builder_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return builder_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return builder_.number_float(v, text);
  }
  bool string(Json::string_t& v) { return builder_.string(v); }
  bool binary(Json::binary_t& v) { return builder_.binary(v); }
  bool start_object(std::size_t size) { return open() && builder_.start_object(size); }
  bool end_object() {
    --open_;
    return builder_.end_object();
  }
  bool start_array(std::size_t size) { return open() && builder_.start_array(size); }
  bool end_array() {
    --open_;
    return builder_.end_array();
  }
  bool key(Json::string_t& name) {
    if (open_ == 1 && !repeated_) {
      for (size_t i = 0; i < REQUEST_MEMBERS.size(); ++i) {
        if (name != REQUEST_MEMBERS[i].name) continue;
        if (seen_[i]) repeated_ = name;
        seen_[i] = true;
      }
    }
    return builder_.key(name);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& error) {
    return builder_.parse_error(position, last_token, error);
  }

 private:
  bool open() {
    if (open_ >= MAX_REQUEST_DEPTH) {
      too_deep_ = true;
      return false;
    }
    ++open_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  int open_ = 0;  // arrays and objects open around the next value
  bool too_deep_ = false;
  std::array<bool, REQUEST_MEMBERS.size()> seen_{};
  std::optional<std::string> repeated_;
};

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
  if (std::optional<RpcRequest> usual = read_usual_request(text)) return std::move(*usual);
  return parse_request_text(text);
}

JsonResult<RpcRequest> parse_request_text(std::string_view text) {
  // The JSON library skips a leading UTF-8 byte order mark; only JSON white
  // space may stand around the request.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return kx::Err(JsonError(
        "parse error at line 1, column 1: syntax error while parsing value - a byte order mark "
        "is not JSON white space"));
  }
  // Keys of the top-level object are seen with one value open; a known
  // member seen twice there is remembered and refused after the parse. The
  // parser keeps its own stack, and a value opened past the depth limit ends
  // the parse before it is built, so a body of two million "[" costs bits,
  // not nested values.
  Json value;
  RequestReader reader(value);
  std::optional<JsonError> failed;
  try {
    Json::sax_parse(text, &reader);
  } catch (const Json::exception& e) {
    failed = json_error(e);
  }
  // Too deep is the first fault met, whatever the text holds further on.
  if (reader.too_deep()) {
    return kx::Err(JsonError(fmt::format("request: arrays and objects nested deeper than {} levels",
                                         MAX_REQUEST_DEPTH)));
  }
  if (failed) return kx::Err(std::move(*failed));
  if (reader.repeated() && value.is_object()) {
    return kx::Err(
        JsonError(fmt::format("request: member \"{}\" given twice", *reader.repeated())));
  }
  return RpcRequest::from_json(std::move(value));
}

RpcResponse RpcResponse::success(Json id, Json result) {
  return RpcResponse(std::move(result), std::nullopt, std::move(id));
}

RpcResponse RpcResponse::success_text(Json id, std::string text) {
  KX_ASSERT(std::string_view(text).starts_with(SUCCESS_TEXT_START));
  RpcResponse response(std::nullopt, std::nullopt, std::move(id));
  response.text_ = std::move(text);
  return response;
}

std::optional<std::string_view> RpcResponse::result_text() const& {
  if (!text_) return std::nullopt;
  return std::string_view(*text_).substr(SUCCESS_TEXT_START.size());
}

RpcError::RpcError(const AppError& error) : code(error.code()), message(error.to_string()) {}

RpcResponse RpcResponse::error(Json id, int32_t code, std::string message) {
  return error(std::move(id), RpcError(code, std::move(message)));
}

RpcResponse RpcResponse::error(Json id, RpcError rpc_error) {
  return RpcResponse(std::nullopt, std::move(rpc_error), std::move(id));
}

void RpcResponse::append_json_text(std::string& out) const {
  if (!text_) {
    // jsonrpc_ is always "2.0".
    out += R"({"jsonrpc":)";
    append_json_string(out, jsonrpc_);
  }
  if (result_) {
    out += ",\"result\":";
    append_json(out, *result_);
  }
  if (error_) {
    out += ",\"error\":{\"code\":";
    append_json_number(out, static_cast<int64_t>(error_->code));
    out += ",\"message\":";
    append_json_string(out, error_->message);
    if (error_->data) {
      out += ",\"data\":";
      append_json(out, *error_->data);
    }
    out += '}';
  }
  out += ",\"id\":";
  append_json(out, id_);
  out += '}';
}

std::string RpcResponse::to_json_text() const& {
  std::string out;
  if (text_) {
    out.reserve(text_->size() + 64);
    out += *text_;
  }
  append_json_text(out);
  return out;
}

std::string RpcResponse::to_json_text() && {
  std::string out;
  if (text_) out = std::move(*text_);
  append_json_text(out);
  return out;
}

}  // namespace velk_indexer
