// The bound terms of a range become an inclusive range of one column's
// values, by the field's type:
// - numbers, dates: the term's 8 value bytes are already the column's
//   order-preserving u64 form;
// - text (also at a JSON path): the column dictionary turns the key bounds
//   into term ordinal bounds, bounds naming no term included, and the
//   column of ordinals is scanned;
// - JSON numbers: each bound is converted into the path column's own type
//   (u64, i64 or f64), so that exactly the values satisfying it pass;
// - IP addresses: 128-bit arithmetic on the 16-byte form.
// search_on_u64_ff clamps a u64 range to the column's smallest and largest
// value, and a RangeDocSet scans the column window by window.
#include "kestrix/query/fast_field_range_weight.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "kestrix/query/const_scorer.h"
#include "kestrix/query/empty_scorer.h"
#include "kestrix/query/range_doc_set.h"
#include "kestrix/schema/field_entry.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/order_preserving.h"
#include "kestrix_sstable/bound.h"

namespace kestrix::query {
namespace {

using fastfield::ColumnType;
using fastfield::FieldPath;
using kestrix_columnar::column_values::IpAddr;
using kestrix_columnar::column_values::ValueRange;
using kestrix_columnar::columnar::Column;
using kestrix_common::Bound;
using kestrix_common::BoundKind;
using kestrix_common::u128;
using schema::Term;
using schema::Type;
using schema::ValueBytes;
using U64Bound = Bound<uint64_t>;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
__extension__ using i128 = __int128;

KestrixError invalid_argument(std::string text) {
  return KestrixError::InvalidArgument{std::move(text)};
}

KestrixError unsupported_json_leaf() {
  return invalid_argument("unsupported value bytes type in json term value_bytes " +
                          std::string(schema::debug_name(Type::Json)));
}

std::unique_ptr<Scorer> empty_scorer() { return std::make_unique<EmptyScorer>(); }

// The order-preserving form of a number or date (its 8 value bytes); none
// for another type or length.
std::optional<uint64_t> fast_bits(const ValueBytes& value) {
  if (const auto v = value.as_u64()) return *v;
  if (const auto v = value.as_i64()) return kestrix_common::i64_to_u64(*v);
  if (const auto v = value.as_f64()) return kestrix_common::f64_to_u64(*v);
  if (const auto v = value.as_date()) return kestrix_common::i64_to_u64(v->into_timestamp_nanos());
  return std::nullopt;
}

// A JSON term's path (before JSON_END_OF_PATH) and leaf value.
KestrixResult<std::pair<std::string_view, ValueBytes>> json_leaf(const Term& term) {
  std::optional<std::pair<std::string_view, ValueBytes>> leaf = term.value().as_json();
  if (!leaf || leaf->second.as_slice().empty()) {
    return kx::Err(invalid_argument("RangeQuery bound " + term.debug() + " holds no JSON value"));
  }
  return *leaf;
}

// The key bytes of a text bound: a text term's value, or a JSON leaf's.
std::span<const uint8_t> key_bytes(const Term& term) { return term.value().value_bytes(); }
std::span<const uint8_t> key_bytes(const ValueBytes& leaf) { return leaf.value_bytes(); }

// The scorer of a text column: key bounds through its dictionary into term
// ordinal bounds, then the column of ordinals.
template <class T>
KestrixResult<std::unique_ptr<Scorer>> search_on_str_column(
    const fastfield::FastFieldReaders& fast_fields, FieldPath column_path,
    const kestrix_common::BoundsRange<T>& bounds, Score boost, uint32_t max_window) {
  KX_TRY(std::optional<fastfield::StrColumn> column, fast_fields.str(column_path));
  if (!column) return empty_scorer();
  const auto payload = [](const T& value) { return key_bytes(value); };
  KX_TRY(auto ord_bounds, column->bytes.dictionary->term_bounds_to_ord(
                              kestrix_common::map_bound(bounds.lower_bound, payload),
                              kestrix_common::map_bound(bounds.upper_bound, payload)));
  return search_on_u64_ff(column->bytes.term_ord_column, boost,
                          U64BoundsRange(std::move(ord_bounds.first), std::move(ord_bounds.second)),
                          max_window);
}

KestrixResult<std::unique_ptr<Scorer>> search_on_u64_column(
    const fastfield::FastFieldReaders& fast_fields, FieldPath column_path,
    std::span<const ColumnType> accepted, const U64BoundsRange& bounds, Score boost,
    uint32_t max_window) {
  KX_TRY(std::optional<fastfield::FastFieldReaders::U64Column> column,
         fast_fields.u64_lenient_for_type(accepted, column_path));
  if (!column) return empty_scorer();
  return search_on_u64_ff(std::move(column->first), boost, bounds, max_window);
}

// --- JSON numbers against a column of another numerical type ---

enum class Side { Lower, Upper };

// A bound that no value passes on that side.
U64Bound no_match(Side side) {
  return side == Side::Lower ? U64Bound::excluded(U64_MAX) : U64Bound::excluded(0);
}

U64Bound with_kind(BoundKind kind, uint64_t value) {
  return kind == BoundKind::Included ? U64Bound::included(value) : U64Bound::excluded(value);
}

// An integer bound against a float column. Where the integer has no exact
// float, the nearest float f stands in, and the kind follows from which side
// of the integer f lies: no float lies between the two.
U64Bound integer_to_float(i128 v, BoundKind kind, Side side) {
  const double f = static_cast<double>(v);
  // f is integral and at most 2^64 in magnitude, so the comparison is exact.
  const int cmp = f >= 18446744073709551616.0 ? 1
                  : static_cast<i128>(f) == v ? 0
                  : static_cast<i128>(f) > v  ? 1
                                              : -1;
  const uint64_t bits = kestrix_common::f64_to_u64(f);
  if (cmp == 0) return with_kind(kind, bits);
  if (side == Side::Lower) {
    return cmp > 0 ? U64Bound::included(bits) : U64Bound::excluded(bits);
  }
  return cmp > 0 ? U64Bound::excluded(bits) : U64Bound::included(bits);
}

// A float bound against an integer column of type u64 or i64.
U64Bound float_to_integer(double v, BoundKind kind, Side side, ColumnType column) {
  if (std::isnan(v)) return no_match(side);
  const bool is_signed = column == ColumnType::I64;
  // The column's smallest value, and the first float above its largest.
  const double lowest = is_signed ? -9223372036854775808.0 : 0.0;
  const double past_highest = is_signed ? 9223372036854775808.0 : 18446744073709551616.0;
  const auto mapped = [&](double integral) {
    return is_signed ? kestrix_common::i64_to_u64(static_cast<int64_t>(integral))
                     : static_cast<uint64_t>(integral);
  };
  const uint64_t highest = is_signed ? kestrix_common::i64_to_u64(INT64_MAX) : U64_MAX;
  if (side == Side::Lower) {
    if (v < lowest) return U64Bound::unbounded();
    if (v >= past_highest) return no_match(side);
    if (std::trunc(v) == v) return with_kind(kind, mapped(v));
    return U64Bound::included(mapped(std::ceil(v)));
  }
  if (v < lowest) return no_match(side);
  if (v >= past_highest) return U64Bound::included(highest);
  if (std::trunc(v) == v) return with_kind(kind, mapped(v));
  return U64Bound::included(mapped(std::floor(v)));
}

U64Bound convert_json_number(const U64Bound& bound, Side side, Type query, ColumnType column) {
  const uint64_t* value = bound.value();
  if (value == nullptr) return U64Bound::unbounded();
  const uint64_t bits = *value;
  const BoundKind kind = bound.kind();
  const bool same = (query == Type::U64 && column == ColumnType::U64) ||
                    (query == Type::I64 && column == ColumnType::I64) ||
                    (query == Type::F64 && column == ColumnType::F64);
  if (same) return bound;
  if (column == ColumnType::F64) {
    const i128 v = query == Type::I64 ? i128{kestrix_common::u64_to_i64(bits)} : i128{bits};
    return integer_to_float(v, kind, side);
  }
  if (query == Type::F64)
    return float_to_integer(kestrix_common::u64_to_f64(bits), kind, side, column);
  if (query == Type::I64) {  // against u64
    const int64_t v = kestrix_common::u64_to_i64(bits);
    if (v < 0) return side == Side::Lower ? U64Bound::unbounded() : no_match(side);
    return with_kind(kind, static_cast<uint64_t>(v));
  }
  // u64 against i64.
  if (bits > static_cast<uint64_t>(INT64_MAX)) {
    return side == Side::Lower ? no_match(side) : U64Bound::unbounded();
  }
  return with_kind(kind, kestrix_common::i64_to_u64(static_cast<int64_t>(bits)));
}

// The address as a 128-bit number and back, as IP columns order them.
using IpMapping = kestrix_columnar::column_values::StrictlyMonotonicMappingToInternal<IpAddr>;

}  // namespace

std::unique_ptr<Scorer> search_on_u64_ff(Column<uint64_t> column, Score boost,
                                         const U64BoundsRange& bounds, uint32_t max_window) {
  const uint64_t min = column.values->min_value();
  const uint64_t max = column.values->max_value();
  uint64_t start = min;
  if (const uint64_t* v = bounds.lower_bound.value()) {
    if (bounds.lower_bound.kind() == BoundKind::Included) {
      start = std::max(*v, min);
    } else {
      if (*v == U64_MAX) return empty_scorer();
      start = std::max(*v + 1, min);
    }
  }
  uint64_t end = max;
  if (const uint64_t* v = bounds.upper_bound.value()) {
    if (bounds.upper_bound.kind() == BoundKind::Included) {
      end = *v;
    } else {
      if (*v == 0) return empty_scorer();
      end = *v - 1;
    }
  }
  if (start > end) return empty_scorer();
  return std::make_unique<ConstScorer<RangeDocSet<uint64_t>>>(
      RangeDocSet<uint64_t>({start, end}, std::move(column), max_window), boost);
}

KestrixResult<std::unique_ptr<Scorer>> search_on_json_numerical_field(
    const fastfield::FastFieldReaders& fast_fields, FieldPath column_path, Type value_type,
    const U64BoundsRange& bounds, Score boost, uint32_t max_window) {
  static constexpr std::array<ColumnType, 3> NUMERICAL = {ColumnType::F64, ColumnType::I64,
                                                          ColumnType::U64};
  KX_TRY(std::optional<fastfield::FastFieldReaders::U64Column> column,
         fast_fields.u64_lenient_for_type(NUMERICAL, column_path));
  if (!column) return empty_scorer();
  const ColumnType column_type = column->second;
  const U64BoundsRange converted(
      convert_json_number(bounds.lower_bound, Side::Lower, value_type, column_type),
      convert_json_number(bounds.upper_bound, Side::Upper, value_type, column_type));
  return search_on_u64_ff(std::move(column->first), boost, converted, max_window);
}

std::optional<ValueRange<IpAddr>> bound_range_inclusive_ip(const IpBound& lower_bound,
                                                           const IpBound& upper_bound,
                                                           const IpAddr& min, const IpAddr& max) {
  constexpr u128 U128_MAX = ~u128{0};
  u128 start = IpMapping::to_output(min);
  if (const IpAddr* addr = lower_bound.value()) {
    start = IpMapping::to_output(*addr);
    if (lower_bound.kind() == BoundKind::Excluded) {
      if (start == U128_MAX) return std::nullopt;
      ++start;
    }
  }
  u128 end = IpMapping::to_output(max);
  if (const IpAddr* addr = upper_bound.value()) {
    end = IpMapping::to_output(*addr);
    if (upper_bound.kind() == BoundKind::Excluded) {
      if (end == 0) return std::nullopt;
      --end;
    }
  }
  return ValueRange<IpAddr>{IpMapping::to_input(start), IpMapping::to_input(end)};
}

namespace {

// The term that decides the column and its type: the lower bound's, else
// the upper bound's; none when neither bound is set.
const Term* deciding_term(const TermBoundsRange& bounds) {
  const Term* lower = bounds.lower_bound.value();
  return lower != nullptr ? lower : bounds.upper_bound.value();
}

// The type of the deciding term's field; InvalidArgument when the schema
// lacks the field or the term's type is not the field's.
KestrixResult<const schema::FieldType*> checked_field_type(const Term& deciding,
                                                           const schema::Schema& schema) {
  const schema::Field field = deciding.field();
  if (field.field_id() >= schema.num_fields()) {
    return kx::Err(invalid_argument("RangeQuery on " + field.debug() + ", which the schema lacks"));
  }
  const schema::FieldType& field_type = schema.get_field_entry(field).field_type();
  KX_TRY(const Type term_type, deciding.value().typ());
  if (term_type != field_type.value_type()) {
    return kx::Err(invalid_argument("Field is of type " + field_type.debug() +
                                    ", but got term of type " +
                                    std::string(schema::debug_name(term_type))));
  }
  return &field_type;
}

// Numbers and dates: each term's 8 value bytes are the column's
// order-preserving u64 form.
KestrixResult<std::unique_ptr<Scorer>> search_on_numerical_field(
    const fastfield::FastFieldReaders& fast_fields, FieldPath column_path,
    const TermBoundsRange& bounds, Score boost, uint32_t max_window) {
  KX_TRY(U64BoundsRange u64_bounds,
         bounds.try_map_bound([](const Term& term) -> KestrixResult<uint64_t> {
           if (std::optional<uint64_t> bits = fast_bits(term.value())) return *bits;
           return kx::Err(invalid_argument("Expected term with u64, i64, f64 or date, but got " +
                                           term.debug()));
         }));
  static constexpr std::array<ColumnType, 4> NUMERICAL = {ColumnType::U64, ColumnType::I64,
                                                          ColumnType::F64, ColumnType::DateTime};
  return search_on_u64_column(fast_fields, column_path, NUMERICAL, u64_bounds, boost, max_window);
}

// A JSON field: the column at the deciding term's path, searched by the
// type of its leaf, which both bounds must share.
KestrixResult<std::unique_ptr<Scorer>> search_on_json_field(
    const fastfield::FastFieldReaders& fast_fields, const Term& deciding,
    const TermBoundsRange& bounds, Score boost, uint32_t max_window) {
  KX_TRY(const auto deciding_leaf, json_leaf(deciding));
  const FieldPath column_path{deciding.field(), deciding_leaf.first};
  KX_TRY(const Type leaf_type, deciding_leaf.second.typ());
  // Each bound's leaf: type code and value bytes, of the deciding type.
  const auto leaf_of = [&](const Term& term) -> KestrixResult<ValueBytes> {
    KX_TRY(const auto leaf, json_leaf(term));
    KX_TRY(const Type type, leaf.second.typ());
    if (type != leaf_type) {
      return kx::Err(
          invalid_argument("RangeQuery bounds must be terms of one field and one value type, got " +
                           deciding.debug() + " and " + term.debug()));
    }
    return leaf.second;
  };
  KX_TRY(const auto leaves, bounds.try_map_bound(leaf_of));
  const auto leaf_bits = [](const ValueBytes& leaf) -> KestrixResult<uint64_t> {
    if (std::optional<uint64_t> bits = fast_bits(leaf)) return *bits;
    return kx::Err(unsupported_json_leaf());
  };
  switch (leaf_type) {
    case Type::F64:
    case Type::I64:
    case Type::U64: {
      KX_TRY(const U64BoundsRange u64_bounds, leaves.try_map_bound(leaf_bits));
      return search_on_json_numerical_field(fast_fields, column_path, leaf_type, u64_bounds, boost,
                                            max_window);
    }
    case Type::Date: {
      KX_TRY(const U64BoundsRange u64_bounds, leaves.try_map_bound(leaf_bits));
      static constexpr std::array<ColumnType, 1> DATE = {ColumnType::DateTime};
      return search_on_u64_column(fast_fields, column_path, DATE, u64_bounds, boost, max_window);
    }
    case Type::Str:
      return search_on_str_column(fast_fields, column_path, leaves, boost, max_window);
    case Type::Bytes:
    case Type::Facet:
    case Type::Json:
    case Type::Bool:
    case Type::IpAddr: break;
  }
  return kx::Err(unsupported_json_leaf());
}

// IP addresses: 128-bit arithmetic on the 16-byte form, over the column's
// own address type.
KestrixResult<std::unique_ptr<Scorer>> search_on_ip_field(
    const fastfield::FastFieldReaders& fast_fields, FieldPath column_path,
    const TermBoundsRange& bounds, Score boost, uint32_t max_window) {
  KX_TRY(const auto ip_bounds, bounds.try_map_bound([](const Term& term) -> KestrixResult<IpAddr> {
    if (std::optional<schema::Ipv6Bytes> addr = term.value().as_ip_addr()) return *addr;
    return kx::Err(invalid_argument("Expected ip address"));
  }));
  KX_TRY(std::optional<fastfield::DynamicColumnHandle> handle,
         fast_fields.dynamic_column_handle(column_path, ColumnType::IpAddr));
  if (!handle) return empty_scorer();
  KX_TRY(kestrix_columnar::columnar::DynamicColumn opened,
         kestrix_columnar::columnar::open_dynamic_column(*handle));
  Column<IpAddr>* column = std::get_if<Column<IpAddr>>(&opened);
  if (column == nullptr) return empty_scorer();
  const std::optional<ValueRange<IpAddr>> range =
      bound_range_inclusive_ip(ip_bounds.lower_bound, ip_bounds.upper_bound,
                               column->values->min_value(), column->values->max_value());
  if (!range || range->low > range->high) return empty_scorer();
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<RangeDocSet<IpAddr>>>(
      RangeDocSet<IpAddr>(*range, std::move(*column), max_window), boost));
}

}  // namespace

KestrixResult<std::unique_ptr<Scorer>> FastFieldRangeWeight::scorer(
    const index::SegmentReader& reader, Score boost) const {
  return windowed_scorer(reader, boost, RANGE_DOC_SET_MAX_WINDOW);
}

KestrixResult<std::unique_ptr<Scorer>> FastFieldRangeWeight::first_matches_scorer(
    const index::SegmentReader& reader, Score boost) const {
  return windowed_scorer(reader, boost, RANGE_DOC_SET_FIRST_MATCHES_WINDOW);
}

KestrixResult<std::unique_ptr<Scorer>> FastFieldRangeWeight::windowed_scorer(
    const index::SegmentReader& reader, Score boost, uint32_t max_window) const {
  const Term* deciding = deciding_term(bounds_);
  if (deciding == nullptr) return kx::Err(invalid_argument("At least one bound must be set"));
  KX_TRY(const schema::FieldType* field_type, checked_field_type(*deciding, reader.schema()));
  const fastfield::FastFieldReaders& fast_fields = reader.fast_fields();
  const FieldPath field_column{deciding->field(), {}};
  using Kind = schema::FieldType::Kind;
  switch (field_type->kind()) {
    case Kind::Str:
      return search_on_str_column(fast_fields, field_column, bounds_, boost, max_window);
    case Kind::U64:
    case Kind::I64:
    case Kind::F64:
    case Kind::Bool:
    case Kind::Date:
      return search_on_numerical_field(fast_fields, field_column, bounds_, boost, max_window);
    case Kind::JsonObject:
      return search_on_json_field(fast_fields, *deciding, bounds_, boost, max_window);
    case Kind::IpAddr:
      return search_on_ip_field(fast_fields, field_column, bounds_, boost, max_window);
    case Kind::Facet:
    case Kind::Bytes: break;
  }
  // RangeQuery sends these through the term dictionary.
  return kx::Err(invalid_argument("RangeQuery on a " + std::string(field_type->json_type_name()) +
                                  " field is not answered from fast fields"));
}

KestrixResult<void> FastFieldRangeWeight::insert_matches(const index::SegmentReader& reader,
                                                         std::span<uint64_t> words) const {
  KX_TRY(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  for_each_docset_buffered(*scorer, [words](std::span<const DocId> docs) {
    for (const DocId doc : docs) words[doc / 64] |= uint64_t{1} << (doc % 64);
  });
  KX_TRY(scorer->status());
  return {};
}

KestrixResult<Explanation> FastFieldRangeWeight::explain(const index::SegmentReader& reader,
                                                         DocId doc) const {
  KX_TRY(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  // A target past the segment's documents (END_OF_DOCS, say) is no member,
  // whatever seek answers for it.
  if (doc >= reader.max_doc() || scorer->seek(doc) != doc) return kx::Err(does_not_match(doc));
  return Explanation("Const", scorer->score());
}

}  // namespace kestrix::query
