// The schema's JSON form (the value of "schema" in "meta.json"): an array of
// field objects {"name", "type", "options"} in field-number order. The writer
// emits exactly the keys and order of docs/formats/schema_json.md; the reader
// accepts keys in any order, ignores unknown keys, applies the defaults and
// reports the first problem met with the texts of that page. Pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kestrix/schema/schema.h"
#include "kestrix_common/json_cursor.h"

namespace kestrix::schema {

// Reads one schema value at the cursor (for readers of a larger document).
[[nodiscard]] kestrix_common::JsonResult<Schema> read_schema(kestrix_common::JsonCursor& cursor);
// Reads a whole text holding one schema value; nothing but whitespace may
// follow it.
[[nodiscard]] kestrix_common::JsonResult<Schema> schema_from_json(std::string_view text);

// The schema as a JSON value whose objects keep the written key order, for
// embedding in a larger document.
nlohmann::ordered_json schema_to_json(const Schema& schema);
// The schema as JSON text: compact when indent is negative, else pretty with
// that many spaces per level. Bytes of names that are not UTF-8 are replaced.
std::string schema_to_json_text(const Schema& schema, int indent = -1);

}  // namespace kestrix::schema
