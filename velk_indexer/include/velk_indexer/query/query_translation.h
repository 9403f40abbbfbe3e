// Query translation: a query definition turned into one engine query against
// a database's schema, with the field names resolved and the values checked
// against the fields' types; and the conversions of JSON values into typed
// values and terms that the term and range queries and doc.delete share.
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
#include "velk_indexer/error.h"
#include "velk_indexer/json.h"
#include "velk_indexer/query/query_definition.h"

namespace velk::indexer {

// The deepest nesting of definitions (a boost or boolean inside another
// counts one level) that is translated. The engine's queries are built,
// searched and released by recursion, so a deeper definition is refused
// with InvalidQuery rather than risk the stack; a request body cannot nest
// this deep anyway (the endpoint stops at 1024 JSON levels).
inline constexpr size_t MAX_QUERY_DEPTH = 1024;

// An unsigned integer (a JSON number without fraction or exponent from 0 to
// 2^64 - 1); anything else, 5.0 and -1 included, is InvalidQuery "Expected
// unsigned integer value".
[[nodiscard]] AppResult<uint64_t> json_to_u64(const Json& value);
// An integer from -2^63 to 2^63 - 1 written without fraction or exponent;
// anything else is InvalidQuery "Expected integer value".
[[nodiscard]] AppResult<int64_t> json_to_i64(const Json& value);
// Any JSON number, integers converted to the nearest double; anything else
// is InvalidQuery "Expected floating point value".
[[nodiscard]] AppResult<double> json_to_f64(const Json& value);

// The term of a JSON value for a field by the field's engine type, as a term
// query builds it: text takes a string exactly as given (neither split nor
// lowercased), u64/i64/f64 the conversions above, bool true or false. The
// wrong JSON type is InvalidQuery "Expected string value", "Expected boolean
// value" or the conversion's text; a field of any other type is InvalidQuery
// "Unsupported field type for term query: " and the field's name.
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

}  // namespace velk::indexer
