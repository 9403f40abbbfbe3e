// The one JSON value type of the service, with its text reader and writer.
// Objects keep their members in byte order of the keys; numbers keep three
// kinds: unsigned (non-negative integers), signed (negative integers) and
// floating point. Reading never throws; writing never fails.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "velk_indexer/error/error.h"

namespace velk_indexer {

using Json = nlohmann::json;

// Parses one JSON text. The parser keeps its own stack, so nesting costs no
// native stack; a member written twice in an object keeps its last value.
[[nodiscard]] JsonResult<Json> parse_json(std::string_view text);

// The reader's error for a failure that the JSON library reported by throwing.
JsonError json_error(const Json::exception& e);

// The compact text (no white space) of a value; a string that is not valid
// UTF-8 is written with U+FFFD in place of each bad sequence.
std::string write_json(const Json& value);
void append_json(std::string& out, const Json& value);

// Pieces of the same text, appended without building a value: a string as
// write_json(Json(s)) writes it, and numbers as the writer writes them
// (a float that is not finite as null).
void append_json_string(std::string& out, std::string_view s);
void append_json_number(std::string& out, uint64_t value);
void append_json_number(std::string& out, int64_t value);
void append_json_number(std::string& out, double value);

// "null", "a boolean", "a number", "a string", "an array", "an object": the
// words the reader's messages use for what they found.
std::string_view json_kind(const Json& value);

}  // namespace velk_indexer
