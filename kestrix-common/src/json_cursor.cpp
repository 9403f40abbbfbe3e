/*
 * Turns JSON text into a flat list of events in one pass, then lets a cursor walk that list with
 * typed reads. JsonEvents::parse() feeds the text to nlohmann's SAX parser through an iterator
 * that publishes its position, and a collector turns the callbacks into events with end offsets
 * and links from containers to their ends. A syntax error becomes the last event instead of a
 * failed parse, so it surfaces when a cursor reaches it. Offsets become line and column only when
 * an error is built. The cursor points into JsonEvents, which must outlive it.
 */
#include "kestrix_common/json_cursor.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

#include "kx/debug.h"
#include "kx/utf8.h"

namespace kestrix_common {
namespace {

using Kind = JsonEvent::Kind;

// A byte iterator that publishes how far the JSON library has read, so that
// every event knows the offset just past its token.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // `progress` may be null, as for the end iterator, which is not advanced. Copies share the
  // pointer, so advancing a copy moves the published position too.
  CountingIterator(const char* p, const char** progress) : p_(p), progress_(progress) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (progress_ != nullptr) *progress_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Positions alone count: the end iterator has no `progress`, yet must equal a reading iterator
  // that arrives there.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_ = nullptr;
  const char** progress_ = nullptr;
};

// Collects the library's events; containers deeper than the options allow
// stop the parse with an error event.
class EventCollector {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  EventCollector(std::string_view text, JsonParseOptions options, std::vector<JsonEvent>* events)
      : text_(text), options_(options), events_(events), progress_(text.data()) {}

  const char** progress() { return &progress_; }

  bool null() { return push(Kind::Null); }
  bool boolean(bool value) {
    JsonEvent& e = push_event(Kind::Bool);
    e.boolean = value;
    return true;
  }
  // Gets numbers written with a minus sign. "-0" has the value 0 and so becomes Unsigned, which
  // lets the unsigned reads accept it.
  bool number_integer(number_integer_t value) {
    const size_t end = number_event_end();
    JsonEvent& e = push_event(value < 0 ? Kind::Signed : Kind::Unsigned);
    e.signed_value = value;
    e.unsigned_value = static_cast<uint64_t>(value);
    e.end = end;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    const size_t end = number_event_end();
    JsonEvent& e = push_event(Kind::Unsigned);
    e.unsigned_value = value;
    e.end = end;
    return true;
  }
  bool number_float(number_float_t value, const string_t& raw) {
    const size_t end = number_event_end();
    JsonEvent& e = push_event(Kind::Float);
    e.float_value = value;
    e.text = raw;
    e.end = end;
    return true;
  }
  bool string(string_t& value) {
    JsonEvent& e = push_event(Kind::String);
    e.text = std::move(value);
    return true;
  }
  bool binary(binary_t&) { return push(Kind::Null); }  // not produced by the JSON syntax
  bool key(string_t& value) {
    JsonEvent& e = push_event(Kind::Key);
    e.text = std::move(value);
    return true;
  }
  bool start_object(std::size_t) { return open(Kind::BeginObject); }
  bool end_object() { return close(Kind::EndObject); }
  bool start_array(std::size_t) { return open(Kind::BeginArray); }
  bool end_array() { return close(Kind::EndArray); }

  // The library counts the end of the text as one more byte read.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    // For the text "[" the library has counted 2 bytes when it meets the end, which is more than
    // the size of 1. A bad byte inside the text has a position of at most the size.
    fail(position, library_message(ex.what()), /*is_eof=*/position > text_.size());
    return false;
  }

  // Ends the events with an error at the offset; closes open containers.
  void fail(size_t offset, std::string message, bool is_eof = false) {
    if (failed_) return;
    failed_ = true;
    JsonEvent& e = push_event(Kind::Error);
    e.text = std::move(message);
    e.is_eof = is_eof;
    // An end-of-input position lies one past the text and is pulled back to its size.
    e.end = std::min(offset, text_.size());
    const size_t error_index = events_->size() - 1;
    // Containers that never closed point at the error, so skip_value() lands on it instead of
    // following an unset link.
    for (size_t open : open_) (*events_)[open].close = error_index;
    open_.clear();
  }

  bool failed() const { return failed_; }

 private:
  size_t offset() const { return static_cast<size_t>(progress_ - text_.data()); }

  size_t number_event_end() const {
    return options_.number_end == NumberEnd::LookAhead ? offset() : number_end();
  }

  // The library reads one byte past a number before it gives it back, so
  // the end is found by scanning the number from its start: after the last
  // event (or a byte order mark), past whitespace and one separator. Called
  // before the number's own event is added.
  size_t number_end() const {
    // In "[1 ,\n-2.5]" the event for 1 ends at offset 2. For the next number the scan starts
    // there, skips the space, comma and newline to 5, passes the minus sign to 6, the 2 to 7 and
    // ".5" to 9, which is the end.
    size_t i = events_->empty() ? 0 : events_->back().end;
    if (i == 0 && text_.starts_with("\xEF\xBB\xBF")) i = 3;
    // Bytes the library has not read yet are out of bounds for the scan; at() gives '\0' there,
    // which fits no part of a number.
    const size_t limit = offset();
    auto at = [&](size_t k) { return k < limit ? text_[k] : '\0'; };
    auto is_digit = [&](size_t k) { return at(k) >= '0' && at(k) <= '9'; };
    while (i < limit && (is_space(text_[i]) || text_[i] == ',' || text_[i] == ':')) ++i;
    if (at(i) == '-') ++i;
    if (at(i) == '0') {
      ++i;
    } else {
      while (is_digit(i)) ++i;
    }
    if (at(i) == '.' && is_digit(i + 1)) {
      ++i;
      while (is_digit(i)) ++i;
    }
    if (at(i) == 'e' || at(i) == 'E') {
      size_t j = i + 1;
      if (at(j) == '+' || at(j) == '-') ++j;
      if (is_digit(j)) {
        while (is_digit(j)) ++j;
        i = j;
      }
    }
    return i;
  }

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // The reference holds only until the next event is added, since the vector may reallocate. The
  // end defaults to the read position; number events overwrite it.
  JsonEvent& push_event(Kind kind) {
    JsonEvent& e = events_->emplace_back();
    e.kind = kind;
    e.end = offset();
    return e;
  }
  bool push(Kind kind) {
    push_event(kind);
    return true;
  }
  // With a limit of 128, the 129th nested bracket fails before a begin event is added for it.
  // Returning false makes the library stop, so deeper input adds no more events.
  bool open(Kind kind) {
    if (open_.size() >= options_.max_depth) {
      fail(offset(), "recursion limit exceeded");
      return false;
    }
    push_event(kind);
    open_.push_back(events_->size() - 1);
    return true;
  }
  bool close(Kind kind) {
    push_event(kind);
    if (!open_.empty()) {
      (*events_)[open_.back()].close = events_->size() - 1;
      open_.pop_back();
    }
    return true;
  }

  // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax
  // error ..." loses its prefix: the position is reported separately.
  static std::string library_message(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
      const size_t close = what.find(']');
      if (close != std::string_view::npos) what.remove_prefix(close + 1);
      if (what.starts_with(" ")) what.remove_prefix(1);
    }
    if (what.starts_with("parse error")) {
      const size_t colon = what.find(": ");
      if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    // The library quotes the bytes it read last; bytes that are not UTF-8
    // become U+FFFD so that the message can be shown and written as JSON.
    return kx::utf8_lossy(what);
  }

  // A view of the caller's buffer. offset() subtracts its start from `progress_`, so both must
  // refer to the same buffer and not to the copy kept in JsonEvents.
  std::string_view text_;
  JsonParseOptions options_;
  std::vector<JsonEvent>* events_;
  const char* progress_;
  std::vector<size_t> open_;  // indexes of the open containers' begin events
  bool failed_ = false;
};

// Writes the shortest form that reads back as the same double and marks it as a float: 2 becomes
// "2.0", while 1e300 gives "1e+300" and stays as it is. NaN and infinities return early, as they
// would otherwise get ".0" too.
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  std::string out(buf, end);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

}  // namespace

std::string JsonReadError::to_string() const {
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string JsonReadError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", kx::quote(message_), line_, column_);
}

kx::IoError JsonReadError::to_io_error() const {
  return kx::IoError(is_eof_ ? kx::IoErrorKind::UnexpectedEof : kx::IoErrorKind::InvalidData,
                     to_string());
}

JsonEvents JsonEvents::parse(std::string_view text, JsonParseOptions options) {
  JsonEvents out;
  out.text_ = std::string(text);
  EventCollector collector(text, options, &out.events_);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  try {
    nlohmann::json::sax_parse(CountingIterator(begin, collector.progress()),
                              CountingIterator(end, nullptr), &collector);
  } catch (const std::exception& e) {
    collector.fail(static_cast<size_t>(*collector.progress() - begin), kx::utf8_lossy(e.what()));
  }
  out.end_.kind = Kind::End;
  out.end_.is_eof = true;
  out.end_.end = text.size();
  return out;
}

JsonReadError JsonEvents::error_at(size_t offset, std::string message, bool is_eof) const {
  offset = std::min(offset, text_.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonReadError(std::move(message), line, offset - line_start, is_eof);
}

const JsonEvent& JsonCursor::peek() const {
  if (index_ >= events_->events_.size()) return events_->end_;
  return events_->events_[index_];
}

// Error and End are not passed, so further reads keep returning them.
const JsonEvent& JsonCursor::next() {
  const JsonEvent& event = peek();
  if (event.kind != Kind::Error && event.kind != Kind::End) ++index_;
  return event;
}

const JsonEvent& JsonCursor::previous() const {
  if (events_->events_.empty()) return events_->end_;
  if (index_ == 0) return events_->events_.front();
  return events_->events_[std::min(index_, events_->events_.size()) - 1];
}

// Consumes one value. A container costs one jump along its `close` link, whatever its size or
// depth, with no recursion.
JsonResult<void> JsonCursor::skip_value() {
  const JsonEvent& event = next();
  switch (event.kind) {
    case Kind::Error:
    case Kind::End: return kx::Err(syntax_error(event));
    case Kind::BeginObject:
    case Kind::BeginArray: {
      const JsonEvent& close = events_->events_[event.close];
      // Set before the check so that after a failure the cursor rests on the Error event.
      index_ = event.close;
      if (close.kind == Kind::Error) return kx::Err(syntax_error(close));
      ++index_;
      return {};
    }
    default: return {};
  }
}

// Text after the top-level value arrives as an Error event with the library's message; "trailing
// characters" is for events the cursor has not consumed.
JsonResult<void> JsonCursor::expect_end() {
  const JsonEvent& event = peek();
  if (event.kind == Kind::End) return {};
  if (event.kind == Kind::Error) return kx::Err(syntax_error(event));
  return kx::Err(error_after(event, "trailing characters"));
}

JsonReadError JsonCursor::error_after(const JsonEvent& event, std::string message) const {
  return events_->error_at(event.end, std::move(message));
}

JsonReadError JsonCursor::syntax_error(const JsonEvent& event) const {
  if (event.kind == Kind::End) {
    return events_->error_at(event.end, "EOF while parsing a value", event.is_eof);
  }
  return events_->error_at(event.end, event.text, event.is_eof);
}

JsonReadError JsonCursor::invalid_type(const JsonEvent& event, std::string_view expected) const {
  if (event.kind == Kind::Error || event.kind == Kind::End) return syntax_error(event);
  return error_after(
      event, "invalid type: " + describe_unexpected(event) + ", expected " + std::string(expected));
}

// A mismatch still consumes the event, and a mismatching container leaves the cursor inside it.
// The other typed reads do the same.
JsonResult<bool> JsonCursor::read_bool() {
  const JsonEvent& event = next();
  if (event.kind == Kind::Bool) return event.boolean;
  return kx::Err(invalid_type(event, "a boolean"));
}

JsonResult<std::string> JsonCursor::read_string() {
  const JsonEvent& event = next();
  if (event.kind == Kind::String) return event.text;
  return kx::Err(invalid_type(event, "a string"));
}

JsonResult<std::optional<bool>> JsonCursor::read_optional_bool() {
  if (peek().kind == Kind::Null) {
    next();
    return std::optional<bool>();
  }
  KX_TRY(bool value, read_bool());
  return std::optional<bool>(value);
}

JsonResult<uint32_t> JsonCursor::read_u32() {
  const JsonEvent& event = next();
  if (event.kind == Kind::Unsigned && event.unsigned_value <= UINT32_MAX) {
    return static_cast<uint32_t>(event.unsigned_value);
  }
  if (event.kind == Kind::Unsigned || event.kind == Kind::Signed) {
    return kx::Err(
        error_after(event, "invalid value: " + describe_unexpected(event) + ", expected u32"));
  }
  return kx::Err(invalid_type(event, "u32"));
}

JsonResult<uint64_t> JsonCursor::read_u64() {
  const JsonEvent& event = next();
  // Signed holds negative values only, so Unsigned covers the full range. The library hands an
  // integer above 18446744073709551615 over as a float, which ends as an invalid type.
  if (event.kind == Kind::Unsigned) return event.unsigned_value;
  if (event.kind == Kind::Signed) {
    return kx::Err(
        error_after(event, "invalid value: " + describe_unexpected(event) + ", expected u64"));
  }
  return kx::Err(invalid_type(event, "u64"));
}

std::string describe_unexpected(const JsonEvent& event) {
  switch (event.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", event.boolean ? "true" : "false");
    case Kind::Signed: return fmt::format("integer `{}`", event.signed_value);
    case Kind::Unsigned: return fmt::format("integer `{}`", event.unsigned_value);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(event.float_value));
    case Kind::String: return "string " + kx::quote(event.text);
    case Kind::BeginObject: return "map";
    case Kind::BeginArray: return "sequence";
    case Kind::Key: return "map key";
    case Kind::EndObject:
    case Kind::EndArray: return "end of container";
    case Kind::Error:
    case Kind::End: return "end of input";
  }
  return "value";
}

// Joins {"a", "b"} to "`a`, `b`"; an empty list gives an empty string.
std::string backquoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace kestrix_common
