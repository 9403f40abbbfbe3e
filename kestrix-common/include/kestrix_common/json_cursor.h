// A pull cursor over the events of one JSON text, for the strict readers of
// small records (footer, ".managed.json", schema): the first problem met in
// document order, with exact texts ("invalid type: .., expected ..", "missing
// field `x`", "duplicate field `x`"), its line and column, keys given twice
// and trailing text. JsonEvents tokenises the whole text once, without
// recursion; a syntax error becomes the last event. Not thread-safe; a
// cursor borrows its events (which keep a copy of the text for the positions
// of errors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kx/io_error.h"
#include "kx/result.h"

namespace kestrix_common {

// What a JSON reader reports: a message and the place where reading stopped
// (line from 1, column = bytes read on that line).
class JsonReadError {
 public:
  JsonReadError(std::string message, size_t line, size_t column, bool is_eof = false)
      : message_(std::move(message)), line_(line), column_(column), is_eof_(is_eof) {}

  const std::string& message() const { return message_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  // The text ended before its value did.
  bool is_eof() const { return is_eof_; }

  // "<message> at line L column C".
  std::string to_string() const;
  // Error("<message>", line: L, column: C)
  std::string debug() const;
  // For readers that report I/O errors: kind UnexpectedEof when the text
  // ended too early, InvalidData otherwise; the text of to_string().
  kx::IoError to_io_error() const;

  bool operator==(const JsonReadError&) const = default;

 private:
  std::string message_;
  size_t line_;
  size_t column_;
  bool is_eof_;
};

template <class T>
using JsonResult = kx::Result<T, JsonReadError>;

// Deeper nesting than this is refused ("recursion limit exceeded").
inline constexpr size_t MAX_JSON_DEPTH = 128;
// Any depth: events live on the heap, so deep text costs memory in
// proportion to its length, never stack.
inline constexpr size_t NO_JSON_DEPTH_LIMIT = SIZE_MAX;

// Where an error about a number is placed.
enum class NumberEnd : uint8_t {
  LastCharacter,  // just past the number
  LookAhead,      // past the byte after it, which the parser reads to find its end
};

struct JsonParseOptions {
  size_t max_depth = MAX_JSON_DEPTH;
  NumberEnd number_end = NumberEnd::LastCharacter;
};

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
  bool is_eof = false;  // Error, End: the text ended before the value did
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;  // String and Key: the unescaped text; Float: as written; Error: message
  size_t end = 0;    // byte offset just past the event's token (numbers: see NumberEnd)
  size_t close = 0;  // BeginObject, BeginArray: index of the matching end (or of the error)
};

class JsonEvents {
 public:
  static JsonEvents parse(std::string_view text, JsonParseOptions options = {});

  std::string_view text() const { return text_; }
  const std::vector<JsonEvent>& events() const { return events_; }

  // The error at a byte offset of the text.
  JsonReadError error_at(size_t offset, std::string message, bool is_eof = false) const;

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
  // never moved past. Events stay valid as long as the JsonEvents.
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
  // A non-negative integer within 32 bits; another integer fails with
  // "invalid value: integer `N`, expected u32", any other value with the
  // invalid-type text.
  JsonResult<uint32_t> read_u32();
  // The same within 64 bits ("expected u64").
  JsonResult<uint64_t> read_u64();

  // Reads an object: `expected` names it in the invalid-type error. For
  // each key, on_key(key, key_event) is called with the cursor at the
  // value and must consume it (returning an error to stop). A key given
  // twice fails with "duplicate field `key`". Returns the EndObject event.
  template <class OnKey>
  JsonResult<const JsonEvent*> read_object(std::string_view expected, OnKey&& on_key);

  // Reads an object of named fields: on_field(i) is called for the key
  // fields[i] with the cursor at its value and must consume it. The values
  // of other keys are skipped, even when such a key is given twice; a field
  // given twice fails with "duplicate field `key`". Returns the EndObject
  // event, where a "missing field" error belongs.
  template <class OnField>
  JsonResult<const JsonEvent*> read_fields(std::string_view expected,
                                           std::span<const std::string_view> fields,
                                           OnField&& on_field);

  // Reads an array: on_element() is called with the cursor at each element
  // and must consume it. Returns the EndArray event.
  template <class OnElement>
  JsonResult<const JsonEvent*> read_array(std::string_view expected, OnElement&& on_element);

 private:
  const JsonEvents* events_;
  size_t index_ = 0;
};

// "integer `5`", "floating point `1.5`", "string \"a\"", "boolean `true`",
// "null", "map", "sequence": what a value is, for invalid-type texts.
std::string describe_unexpected(const JsonEvent& event);
// "`a`, `b`, `c`".
std::string backquoted_list(const std::vector<std::string_view>& names);

// Reads a whole document: read(cursor) takes its one value, and only
// whitespace may follow it.
template <class Read>
auto read_document(std::string_view text, Read&& read, JsonParseOptions options = {})
    -> decltype(read(std::declval<JsonCursor&>())) {
  const JsonEvents events = JsonEvents::parse(text, options);
  JsonCursor cursor(events);
  auto value = read(cursor);
  if (value.is_err()) return value;
  KX_TRY(cursor.expect_end());
  return value;
}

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

template <class OnField>
JsonResult<const JsonEvent*> JsonCursor::read_fields(std::string_view expected,
                                                     std::span<const std::string_view> fields,
                                                     OnField&& on_field) {
  const JsonEvent& begin = next();
  if (begin.kind != JsonEvent::Kind::BeginObject) return kx::Err(invalid_type(begin, expected));
  std::vector<bool> seen(fields.size());
  while (true) {
    const JsonEvent& event = next();
    if (event.kind == JsonEvent::Kind::EndObject) return &event;
    if (event.kind != JsonEvent::Kind::Key) return kx::Err(syntax_error(event));
    size_t field = 0;
    while (field < fields.size() && fields[field] != event.text) ++field;
    if (field == fields.size()) {
      KX_TRY(skip_value());
      continue;
    }
    if (seen[field]) return kx::Err(error_after(event, "duplicate field `" + event.text + "`"));
    seen[field] = true;
    KX_TRY(on_field(field));
  }
}

template <class OnElement>
JsonResult<const JsonEvent*> JsonCursor::read_array(std::string_view expected,
                                                    OnElement&& on_element) {
  const JsonEvent& begin = next();
  if (begin.kind != JsonEvent::Kind::BeginArray) return kx::Err(invalid_type(begin, expected));
  while (true) {
    const JsonEvent& event = peek();
    if (event.kind == JsonEvent::Kind::EndArray) return &next();
    if (event.kind == JsonEvent::Kind::Error || event.kind == JsonEvent::Kind::End) {
      return kx::Err(syntax_error(event));
    }
    KX_TRY(on_element());
  }
}

}  // namespace kestrix_common
