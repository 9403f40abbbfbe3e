/*
 * Feeds a JSON text through the library's streaming parser into a Reader and turns whatever stops
 * the parse into a message with a line and a column. An adapter repacks the library's events for
 * the Reader and passes the Reader's answer back, so false ends the parse at that event. A failed
 * parse ends in one of three ways: a syntax error noted by the adapter, a refusal by the Reader,
 * or an exception. The first brings its own position; the other two are placed by how far the
 * input iterators have read.
 */
#include <fmt/core.h>

#include <algorithm>
#include <exception>
#include <iterator>

#include "directory/json_reader_impl.h"
#include "kx/debug.h"

namespace kestrix::directory::json_reader {
namespace {

using json = nlohmann::json;

// A character iterator that records how far the parser has read, so that an
// error raised by a reader can be placed.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The library copies its iterators freely, so progress lives outside them: the copies write
  // through one pointer, whose target must outlive the parse.
  CountingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    // A copy that lags behind must not pull the mark back.
    if (p_ > *furthest_) *furthest_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

class SaxAdapter final : public nlohmann::json_sax<json> {
 public:
  explicit SaxAdapter(Reader& reader) : reader_(reader) {}

  bool null() override { return reader_.on_value(JsonValue{}); }
  bool boolean(bool val) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Boolean;
    v.boolean = val;
    return reader_.on_value(v);
  }
  // The sign of the value picks the kind, not the event: -5 becomes Negative, while the text -0
  // arrives here as 0 and becomes Unsigned.
  bool number_integer(number_integer_t val) override {
    JsonValue v;
    if (val >= 0) {
      v.kind = JsonValue::Kind::Unsigned;
      v.unsigned_value = static_cast<uint64_t>(val);
    } else {
      v.kind = JsonValue::Kind::Negative;
      v.negative_value = val;
    }
    return reader_.on_value(v);
  }
  bool number_unsigned(number_unsigned_t val) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Unsigned;
    v.unsigned_value = val;
    return reader_.on_value(v);
  }
  // An integer too large for 64 bits also arrives here, so a reader sees it as Float and not as a
  // wrapped number.
  bool number_float(number_float_t val, const string_t&) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Float;
    v.float_value = val;
    return reader_.on_value(v);
  }
  bool string(string_t& val) override {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.text = val;
    return reader_.on_value(v);
  }
  bool binary(binary_t&) override { return reader_.fail("binary values are not JSON"); }
  bool start_object(std::size_t) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    return reader_.on_value(v);
  }
  bool key(string_t& val) override { return reader_.on_key(val); }
  bool end_object() override { return reader_.on_end_object(); }
  bool start_array(std::size_t) override {
    JsonValue v;
    v.kind = JsonValue::Kind::Array;
    return reader_.on_value(v);
  }
  bool end_array() override { return reader_.on_end_array(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    syntax_error_position_ = position;
    syntax_error_ = ex.what();
    return false;
  }

  // Still empty after a failed parse when the Reader did the refusing; parse() tells the two cases
  // apart by this.
  std::optional<std::string> syntax_error_;
  size_t syntax_error_position_ = 0;

 private:
  Reader& reader_;
};

// The library's message without its "[json.exception...] parse error at line
// L, column C: " prefix; the position is given separately.
std::string strip_prefix(std::string message) {
  // The first ": " ends the library's position, so later colons in the message survive. A message
  // with the bracketed prefix but no ": " is returned whole.
  const size_t colon = message.find(": ");
  if (message.rfind("[json.exception.", 0) == 0 && colon != std::string::npos) {
    return message.substr(colon + 2);
  }
  return message;
}

void place(JsonError& error, std::string_view text, size_t position) {
  position = std::min(position, text.size());
  const std::string_view before = text.substr(0, position);
  error.line = 1 + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t last_nl = before.rfind('\n');
  error.column = last_nl == std::string_view::npos ? position : position - last_nl - 1;
}

}  // namespace

kx::IoError JsonError::to_io_error() const {
  return kx::IoError(is_eof ? kx::IoErrorKind::UnexpectedEof : kx::IoErrorKind::InvalidData,
                     fmt::format("{} at line {} column {}", message, line, column));
}

std::string JsonError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", kx::quote(message), line, column);
}

std::string JsonValue::unexpected() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return fmt::format("boolean `{}`", boolean);
    case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
    case Kind::Negative: return fmt::format("integer `{}`", negative_value);
    case Kind::Float: return fmt::format("floating point `{}`", float_value);
    case Kind::String: return "string " + kx::quote(text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const JsonValue& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", value.unexpected(), expected);
}

std::optional<JsonError> parse(std::string_view text, Reader& reader) {
  const char* furthest = text.data();
  SaxAdapter sax(reader);
  bool ok = false;
  try {
    ok = json::sax_parse(CountingIterator(text.data(), &furthest),
                         CountingIterator(text.data() + text.size(), &furthest), &sax,
                         json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    JsonError error;
    error.message = e.what();
    place(error, text, static_cast<size_t>(furthest - text.data()));
    return error;
  }
  if (ok) return std::nullopt;
  JsonError error;
  if (sax.syntax_error_.has_value()) {
    error.message = strip_prefix(*sax.syntax_error_);
    // The lexer counts the end of the text as one more character read.
    error.is_eof = sax.syntax_error_position_ > text.size();
    place(error, text, sax.syntax_error_position_);
  } else {
    // A Reader may return false without calling fail(), hence the fallback text. The lexer reads
    // one byte past a number to find its end, so refusing the 5 in "[5]" reports column 3.
    error.message = reader.failure().value_or("invalid JSON value");
    place(error, text, static_cast<size_t>(furthest - text.data()));
  }
  return error;
}

}  // namespace kestrix::directory::json_reader
