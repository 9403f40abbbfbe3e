// A JSON leaf as the typed value of a field's engine type: the one
// conversion behind documents, term and range queries and doc.delete, each
// of which chooses the types it takes and words its own refusal. No state.
#pragma once

#include <optional>
#include <string_view>

#include "kestrix/schema/document/value.h"
#include "kestrix/schema/field_type.h"
#include "kestrix/schema/term.h"
#include "kestrix_common/datetime.h"
#include "kx/result.h"
#include "velk_indexer/rpc/json.h"

namespace velk_indexer {

// Why a JSON value is no value of a field type.
enum class FieldValueError {
  WrongType,   // another JSON type, a date text that does not parse, or a
               // field type that takes no JSON leaf (json, bytes, ip, facet)
  OutOfRange,  // a number the type cannot hold: a fraction or exponent on
               // u64 or i64, a negative u64, an i64 from 2^63
};

// The value of `value` for a field of `kind`:
//   text   a string, as a view into `value`
//   u64    an integer from 0 to 2^64 - 1 (written without fraction or
//          exponent, so 1.0 is not one)
//   i64    an integer from -2^63 to 2^63 - 1 (likewise)
//   f64    any number, integers converted to the nearest double
//   bool   true or false
//   date   a string that parse_document_date accepts
// The leaf is valid while `value` is.
[[nodiscard]] kx::Result<kestrix::schema::document::ReferenceValueLeaf, FieldValueError>
json_to_leaf(kestrix::schema::FieldType::Kind kind, const Json& value);

// The term of a leaf that json_to_leaf gave for the field.
kestrix::schema::Term leaf_term(kestrix::schema::Field field,
                                const kestrix::schema::document::ReferenceValueLeaf& leaf);

// The instant of an RFC 3339 date-time: YYYY-MM-DD, "T", "t" or a blank,
// hh:mm:ss (second 60 counts as the next second), an optional fraction ("."
// and at least one digit), then "Z", "z" or an offset of "+", "-" or U+2212,
// hh and ":" mm (hours 00 to 23, minutes 00 to 59), nothing after. The
// fraction keeps its first six digits (whole microseconds, toward the past
// on either side of 1970); the instant must lie where its microseconds
// times 1000 fit in signed 64 bits (1677-09-21T00:12:43.145225Z to
// 2262-04-11T23:47:16.854775Z). Nothing for any other text.
std::optional<kestrix_common::DateTime> parse_document_date(std::string_view text);

}  // namespace velk_indexer
