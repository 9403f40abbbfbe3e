// A pull cursor over the events of one JSON text, for readers that must
// report the first problem met in document order with exact texts ("invalid
// type: .., expected ..", "missing field `x`", "duplicate field `x`"), the
// line and column of each problem, keys given twice and trailing text.
// JsonEvents tokenises the whole text once (nesting bounded by max_depth, so
// no input can exhaust the stack); a syntax error becomes the last event.
// Not thread-safe; a cursor borrows its events (which keep a copy of the text
// for the positions of errors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kx/result.h"

namespace kestrix::schema {

// What a JSON reader reports: a message and the place where reading stopped
// (line from 1, column = bytes read on that line).
class JsonReadError {
 public:
  JsonReadError(std::string message, size_t line, size_t column)
      : message_(std::move(message)), line_(line), column_(column) {}

  const std::string& message() const { return message_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }

  // "<message> at line L column C".
  std::string to_string() const;
  // Error("<message>", line: L, column: C)
  std::string debug() const;

  bool operator==(const JsonReadError&) const = default;

 private:
  std::string message_;
  size_t line_;
  size_t column_;
};

template <class T>
using JsonResult = kx::Result<T, JsonReadError>;

// Deeper nesting than this is refused ("recursion limit exceeded").
inline constexpr size_t MAX_JSON_DEPTH = 128;

struct JsonEvent {
  enum class Kind : uint8_t {
    Null,
    Bool,
    Signed,    // a negative integer
    Unsigned,  // a non-negative integer
    Float,
    String,
    BeginObject,
    Key,
    EndObject,
    BeginArray,
    EndArray,
    Error,  // a syntax error; always the last event
    End,    // past the last event
  };
  Kind kind = Kind::End;
  bool boolean = false;
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;  // String and Key: the unescaped text; Float: as written; Error: message
  size_t end = 0;    // byte offset just past the event's token
  size_t close = 0;  // BeginObject, BeginArray: index of the matching end (or of the error)
};

class JsonEvents {
 public:
  static JsonEvents parse(std::string_view text, size_t max_depth = MAX_JSON_DEPTH);

  std::string_view text() const { return text_; }
  const std::vector<JsonEvent>& events() const { return events_; }

  // The error at a byte offset of the text.
  JsonReadError error_at(size_t offset, std::string message) const;

 private:
  std::string text_;
  std::vector<JsonEvent> events_;
  JsonEvent end_;  // answered past the last event
  friend class JsonCursor;
};

class JsonCursor {
 public:
  explicit JsonCursor(const JsonEvents& events) : events_(&events) {}

  const JsonEvent& peek() const;
  // Returns the next event and moves past it; an Error or End event is
  // never moved past.
  const JsonEvent& next();
  size_t index() const { return index_; }
  // The event that next() returned last (the first event before any call).
  const JsonEvent& previous() const;
  void seek(size_t index) { index_ = index; }

  // Skips one whole value; fails with the syntax error inside it, if any.
  JsonResult<void> skip_value();
  // After the top-level value: fails unless the text ends there.
  JsonResult<void> expect_end();

  // The error placed just after an event.
  JsonReadError error_after(const JsonEvent& event, std::string message) const;
  // The error of an Error event.
  JsonReadError syntax_error(const JsonEvent& event) const;
  // "invalid type: <what was found>, expected <expected>" after the event;
  // the syntax error itself when the event is one.
  JsonReadError invalid_type(const JsonEvent& event, std::string_view expected) const;

  // Typed reads of one value ("a boolean", "a string").
  JsonResult<bool> read_bool();
  JsonResult<std::string> read_string();
  // Null reads as none.
  JsonResult<std::optional<bool>> read_optional_bool();

  // Reads an object: `expected` names it in the invalid-type error. For
  // each key, on_key(key, key_event) is called with the cursor at the
  // value and must consume it (returning an error to stop). A key given
  // twice fails with "duplicate field `key`". Returns the EndObject event.
  template <class OnKey>
  JsonResult<const JsonEvent*> read_object(std::string_view expected, OnKey&& on_key);

 private:
  const JsonEvents* events_;
  size_t index_ = 0;
};

// "integer `5`", "floating point `1.5`", "string \"a\"", "boolean `true`",
// "null", "map", "sequence": what a value is, for invalid-type texts.
std::string describe_unexpected(const JsonEvent& event);
// "`a`, `b`, `c`".
std::string backquoted_list(const std::vector<std::string_view>& names);

template <class OnKey>
JsonResult<const JsonEvent*> JsonCursor::read_object(std::string_view expected, OnKey&& on_key) {
  const JsonEvent& begin = next();
  if (begin.kind != JsonEvent::Kind::BeginObject) return kx::Err(invalid_type(begin, expected));
  std::unordered_set<std::string_view> seen;
  while (true) {
    const JsonEvent& event = next();
    if (event.kind == JsonEvent::Kind::EndObject) return &event;
    if (event.kind != JsonEvent::Kind::Key) return kx::Err(syntax_error(event));
    if (!seen.insert(event.text).second) {
      return kx::Err(error_after(event, "duplicate field `" + event.text + "`"));
    }
    KX_TRY(on_key(std::string_view(event.text), event));
  }
}

}  // namespace kestrix::schema
