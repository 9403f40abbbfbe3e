/*
 * Turns a range of one or two term bounds into the weight that runs it. The bounds are checked
 * first: at least one must be set, two must agree in field and value type, and the field must be
 * in the schema. A fast field whose value type the column scan takes gets a weight over the terms
 * themselves. Any other field gets a weight over serialized dictionary keys, except a JSON field,
 * which is refused.
 */
#include "kestrix/query/range_query.h"

#include <string_view>

#include "kestrix/query/fast_field_range_weight.h"
#include "kestrix/query/range_weight.h"
#include "kestrix/schema/field_entry.h"
#include "kx/debug.h"

namespace kestrix::query {
namespace {

using kestrix_common::BoundKind;
using schema::Term;
using schema::Type;

KestrixError invalid_argument(std::string text) {
  return KestrixError::InvalidArgument{std::move(text)};
}

std::string bound_debug(const TermBound& bound) {
  switch (bound.kind()) {
    case BoundKind::Included: return "Included(" + bound.value()->debug() + ")";
    case BoundKind::Excluded: return "Excluded(" + bound.value()->debug() + ")";
    case BoundKind::Unbounded: break;
  }
  return "Unbounded";
}

// The value type a term stores after its field number.
KestrixResult<Type> value_type_of(const Term& term) { return term.value().typ(); }

// The term's key in its field's dictionary, as a bound of the same kind.
KeyBound key_bound(const TermBound& bound) {
  return kestrix_common::map_bound(bound, [](const Term& term) {
    const auto key = term.serialized_value_bytes();
    // The bytes are copied, so the key does not depend on the term staying alive.
    return std::vector<uint8_t>(key.begin(), key.end());
  });
}

// Whether the column scan takes terms of this value type: facets and bytes
// are only ever matched through the dictionary.
bool fast_weight_takes(Type type) {
  // Without a default label a compiler can warn about a type missing here; one that is not listed
  // ends up as false.
  switch (type) {
    case Type::Date:
    case Type::F64:
    case Type::I64:
    case Type::Json:
    case Type::Bool:
    case Type::IpAddr:
    case Type::Str:
    case Type::U64: return true;
    case Type::Facet:
    case Type::Bytes: break;
  }
  return false;
}

}  // namespace

// The lower bound decides when it is set. Whether both bounds name the same field is checked in
// weight(), not here.
std::optional<schema::Field> RangeQuery::field() const {
  if (const Term* term = bounds_.lower_bound.value()) return term->field();
  if (const Term* term = bounds_.upper_bound.value()) return term->field();
  return std::nullopt;
}

std::string RangeQuery::debug() const {
  const std::string bounds = kx::DebugStruct("BoundsRange")
                                 .raw_field("lower_bound", bound_debug(bounds_.lower_bound))
                                 .raw_field("upper_bound", bound_debug(bounds_.upper_bound))
                                 .finish();
  return kx::DebugStruct("RangeQuery").raw_field("bounds", bounds).finish();
}

KestrixResult<std::unique_ptr<Weight>> RangeQuery::weight(const ScoringContext& context) const {
  const Term* lower = bounds_.lower_bound.value();
  const Term* upper = bounds_.upper_bound.value();
  if (lower == nullptr && upper == nullptr) {
    return kx::Err(invalid_argument("At least one bound must be set"));
  }
  // One of the two is set by now, so no null pointer is dereferenced.
  const Term& deciding = lower != nullptr ? *lower : *upper;
  KX_TRY(const Type type, value_type_of(deciding));
  // Queries come from clients: a mismatch is refused, not trusted.
  if (lower != nullptr && upper != nullptr) {
    KX_TRY(const Type upper_type, value_type_of(*upper));
    if (lower->field() != upper->field() || upper_type != type) {
      return kx::Err(
          invalid_argument("RangeQuery bounds must be terms of one field and one value type, got " +
                           lower->debug() + " and " + upper->debug()));
    }
  }
  const schema::Field field = deciding.field();
  // The id comes from the query and must be checked before the entry is looked up: with 3 fields
  // in the schema, ids 0 to 2 pass.
  if (field.field_id() >= context.schema().num_fields()) {
    return kx::Err(invalid_argument("RangeQuery on " + field.debug() + ", which the schema lacks"));
  }
  const schema::FieldEntry& entry = context.schema().get_field_entry(field);
  if (entry.is_fast() && fast_weight_takes(type)) {
    return std::unique_ptr<Weight>(std::make_unique<FastFieldRangeWeight>(bounds_));
  }
  // A fast JSON field has already been taken by the branch above, so this refuses only those left
  // to the dictionary.
  if (entry.field_type().kind() == schema::FieldType::Kind::JsonObject) {
    return kx::Err(
        invalid_argument("RangeQuery on JSON is only supported for fast fields currently"));
  }
  return std::unique_ptr<Weight>(std::make_unique<InvertedIndexRangeWeight>(
      field, key_bound(bounds_.lower_bound), key_bound(bounds_.upper_bound)));
}

}  // namespace kestrix::query
