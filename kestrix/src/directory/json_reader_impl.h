// Strict reading of the small JSON records of the directory layer (the footer,
// ".managed.json") through the streaming interface of the JSON library, so
// that a record reader sees every key (duplicates included) and can refuse a
// value of the wrong type where it occurs. The parser keeps its own stack, so
// deep nesting costs memory in proportion to the input, never recursion.
// Plain functions; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kx/io_error.h"

namespace kestrix::directory::json_reader {

// Why a text was refused, and where.
struct JsonError {
  bool is_eof = false;  // the text ended before the value did
  std::string message;
  uint64_t line = 1;
  uint64_t column = 0;

  // Kind UnexpectedEof or InvalidData; text "<message> at line L column C".
  kx::IoError to_io_error() const;
  // Error("<message>", line: L, column: C)
  std::string debug() const;
};

// One JSON value as the record readers see it; arrays and objects are seen
// at their start.
struct JsonValue {
  enum class Kind { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  double float_value = 0;
  std::string_view text;  // strings only; valid during the call

  // "integer `5`", "string \"a\"", "map", ... for "invalid type: X, expected Y".
  std::string unexpected() const;
};

// The events of one parse. Returning false stops it; fail() records why.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual bool on_value(const JsonValue& value) = 0;
  virtual bool on_key(std::string_view key) = 0;
  virtual bool on_end_object() = 0;
  virtual bool on_end_array() = 0;

  bool fail(std::string message) {
    failure_ = std::move(message);
    return false;
  }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::optional<std::string> failure_;
};

// Parses the whole text (one value; only whitespace may follow) into the
// reader's events. Nothing on success.
std::optional<JsonError> parse(std::string_view text, Reader& reader);

// "invalid type: <unexpected>, expected <what>"
std::string invalid_type(const JsonValue& value, std::string_view expected);

}  // namespace kestrix::directory::json_reader
