// Query translation: a query definition turned into one engine query against
// a database's schema, with the field names resolved and the values checked
// against the fields' types; and the term of a JSON value that term and
// range queries build.
// Pure functions of their arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/query/query.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/field_entry.h"
#include "kestrix/schema/schema.h"
#include "kestrix/schema/term.h"
#include "velk_indexer/error/error.h"
#include "velk_indexer/query/query_definition.h"
#include "velk_indexer/rpc/json.h"

namespace velk_indexer {

// The deepest nesting of definitions (a boost or boolean inside another
// counts one level) that is translated. The engine's queries are built,
// searched and released by recursion, so a deeper definition is refused
// with InvalidQuery rather than risk the stack; a request body cannot nest
// this deep anyway (the endpoint stops at 1024 JSON levels).
inline constexpr size_t MAX_QUERY_DEPTH = 1024;

// The term of a JSON value for a field by the field's engine type, as term
// and range queries build it: json_to_leaf's value of a text (exactly as
// given: neither split nor lowercased), u64, i64, f64 or bool field. A value
// json_to_leaf refuses is InvalidQuery "Expected string value", "Expected
// unsigned integer value", "Expected integer value", "Expected floating
// point value" or "Expected boolean value" by the type; a field of any other
// type is InvalidQuery "Unsupported field type for term query: " and the
// field's name.
[[nodiscard]] AppResult<kestrix::schema::Term> json_to_term(
    kestrix::schema::Field field, const kestrix::schema::FieldEntry& entry, const Json& value);

// The words of a text: the runs between characters of the Unicode
// White_Space property, none of them empty. Views into the text.
std::vector<std::string_view> split_words(std::string_view text);
// The Unicode default lowercase mapping of the whole text (full mapping,
// final sigma by its context). Bytes that are not UTF-8 become U+FFFD.
std::string to_lowercase(std::string_view text);
// A regular expression matching the text literally: each of
// # $ & ( ) * + - . ? [ \ ] ^ { | } ~ gets a backslash, everything else is
// copied. The prefix query searches escape_regex(value) + ".*".
std::string escape_regex(std::string_view text);

// The definition as one engine query against the schema; FieldNotFound for a
// field the schema does not name exactly, InvalidQuery for values that do
// not suit their field (and definitions deeper than MAX_QUERY_DEPTH), Index
// for a pattern the engine cannot compile. Walks the definition with an
// explicit stack; builds nothing else and keeps nothing after a failure.
[[nodiscard]] AppResult<std::unique_ptr<kestrix::query::Query>> to_kestrix_query(
    const QueryDefinition& definition, const kestrix::schema::Schema& schema);

}  // namespace velk_indexer
