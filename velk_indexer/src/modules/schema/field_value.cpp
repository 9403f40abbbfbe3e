// One switch over the field types; numbers keep nlohmann's three kinds
// (unsigned, signed, floating point), so the integer types read the first
// two and refuse the third without rounding.
#include "velk_indexer/schema/field_value.h"

#include <date/date.h>

#include <cstdint>
#include <limits>
#include <string>

#include "kx/assert.h"

namespace velk_indexer {

namespace {

using kestrix::schema::Field;
using kestrix::schema::Term;
using kestrix::schema::document::LeafType;
using kestrix::schema::document::ReferenceValueLeaf;
using kestrix_common::DateTime;
using Kind = kestrix::schema::FieldType::Kind;

using LeafResult = kx::Result<ReferenceValueLeaf, FieldValueError>;

// A JSON number that a u64 cannot hold is OutOfRange, while anything that is not a number is
// WrongType, so callers can tell the two apart.
LeafResult to_u64(const Json& value) {
  if (value.is_number_unsigned()) return ReferenceValueLeaf::u64(value.get<uint64_t>());
  // A non-negative integer built in code is held signed.
  if (value.is_number_integer()) {
    const auto number = value.get<int64_t>();
    if (number >= 0) return ReferenceValueLeaf::u64(static_cast<uint64_t>(number));
    return kx::Err(FieldValueError::OutOfRange);
  }
  // Reached by floating point numbers, whole ones included: 5.0 and 1e2 give OutOfRange, "5" and
  // null give WrongType.
  return kx::Err(value.is_number() ? FieldValueError::OutOfRange : FieldValueError::WrongType);
}

LeafResult to_i64(const Json& value) {
  // This test has to come first, because nlohmann's is_number_integer is also true for unsigned
  // values, and reading 9223372036854775808 as int64_t would turn it negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return ReferenceValueLeaf::i64(static_cast<int64_t>(number));
    }
    return kx::Err(FieldValueError::OutOfRange);
  }
  if (value.is_number_integer()) return ReferenceValueLeaf::i64(value.get<int64_t>());
  return kx::Err(value.is_number() ? FieldValueError::OutOfRange : FieldValueError::WrongType);
}

// Reads exactly `count` digits at `at` as a number.
std::optional<uint32_t> digits(std::string_view text, size_t at, size_t count) {
  // Text that ends too early gives nullopt, so callers can ask for fixed positions without
  // checking the length first.
  if (at + count > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

// A position past the end compares as false, which makes it fit for probing optional parts.
bool char_at(std::string_view text, size_t at, char expected) {
  return at < text.size() && text[at] == expected;
}

// Three bytes in UTF-8, so the parser has to step over its size and not over one character.
constexpr std::string_view MINUS_SIGN = "\xE2\x88\x92";  // U+2212
constexpr int64_t MICROS_PER_SECOND = 1'000'000;
// The microsecond counts whose nanoseconds fit in signed 64 bits.
constexpr int64_t MIN_MICROS = std::numeric_limits<int64_t>::min() / 1000;
// Division truncates towards zero, so multiplying either bound by 1000 again stays in range:
// 9223372036854775 becomes 9223372036854775000.
constexpr int64_t MAX_MICROS = std::numeric_limits<int64_t>::max() / 1000;

}  // namespace

// Every break ends in WrongType, so a string that is no valid date is reported just like a value
// of another JSON type.
LeafResult json_to_leaf(Kind kind, const Json& value) {
  switch (kind) {
    case Kind::Str:
      if (value.is_string()) return ReferenceValueLeaf::str(value.get_ref<const std::string&>());
      break;
    case Kind::U64: return to_u64(value);
    case Kind::I64: return to_i64(value);
    case Kind::F64:
      // Integers are accepted too and become the nearest double, so large ones can lose their low
      // digits.
      if (value.is_number()) return ReferenceValueLeaf::f64(value.get<double>());
      break;
    case Kind::Bool:
      if (value.is_boolean()) return ReferenceValueLeaf::boolean(value.get<bool>());
      break;
    case Kind::Date:
      if (value.is_string()) {
        if (auto date = parse_document_date(value.get_ref<const std::string&>())) {
          return ReferenceValueLeaf::date(*date);
        }
      }
      break;
    case Kind::Facet:
    case Kind::Bytes:
    case Kind::JsonObject:
    case Kind::IpAddr: break;
  }
  return kx::Err(FieldValueError::WrongType);
}

// Picks the term constructor from the type the leaf carries, not from the field, so the caller has
// to pair a field with a leaf converted for that field's kind.
Term leaf_term(Field field, const ReferenceValueLeaf& leaf) {
  switch (leaf.type()) {
    case LeafType::Str: return Term::from_field_text(field, leaf.str());
    case LeafType::U64: return Term::from_field_u64(field, leaf.u64());
    case LeafType::I64: return Term::from_field_i64(field, leaf.i64());
    case LeafType::F64: return Term::from_field_f64(field, leaf.f64());
    case LeafType::Bool: return Term::from_field_bool(field, leaf.boolean());
    case LeafType::Date: return Term::from_field_date(field, leaf.date());
    default: break;
  }
  KX_PANIC("leaf_term takes only what json_to_leaf gives");
}

// Date, separator and time sit at fixed positions 0 to 18; from there a cursor walks the optional
// fraction and the required zone. Any departure from that shape gives nullopt.
std::optional<DateTime> parse_document_date(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  if (!year || !char_at(text, 4, '-') || !month || !char_at(text, 7, '-') || !day) {
    return std::nullopt;
  }
  // The length test guards text[10]; a bare date of ten characters stops here.
  if (text.size() <= 10 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
    return std::nullopt;
  }
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!hour || !char_at(text, 13, ':') || !minute || !char_at(text, 16, ':') || !second) {
    return std::nullopt;
  }
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const date::year_month_day civil{date::year(static_cast<int>(*year)), date::month(*month),
                                   date::day(*day)};
  // Catches what the digit checks let through, such as month 13 or 2023-02-29.
  if (!civil.ok()) return std::nullopt;

  size_t at = 19;
  int64_t micros = 0;
  if (char_at(text, at, '.')) {
    ++at;
    const size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits after the sixth are consumed but dropped, not rounded: .1234567 counts as 123456
      // microseconds.
      if (at - first < 6) micros = micros * 10 + (text[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
    // Scales short fractions up: .5 is read as 5 and multiplied by ten five times, giving 500000.
    for (size_t kept = at - first; kept < 6; ++kept) micros *= 10;
  }

  int64_t offset_seconds = 0;
  if (char_at(text, at, 'Z') || char_at(text, at, 'z')) {
    ++at;
  } else {
    int64_t sign = 0;
    if (char_at(text, at, '+')) {
      sign = 1;
      at += 1;
    } else if (char_at(text, at, '-')) {
      sign = -1;
      // The cursor never passes the end of the text, so the substr below cannot throw; a text that
      // stops before its zone falls through to the refusal.
      at += 1;
    } else if (text.substr(at).starts_with(MINUS_SIGN)) {
      sign = -1;
      at += MINUS_SIGN.size();
    } else {
      return std::nullopt;
    }
    const auto offset_hours = digits(text, at, 2);
    const auto offset_minutes = digits(text, at + 3, 2);
    if (!offset_hours || !char_at(text, at + 2, ':') || !offset_minutes) return std::nullopt;
    if (*offset_hours > 23 || *offset_minutes > 59) return std::nullopt;
    // For +02:00 this is 7200, which is subtracted later, so 12:00:00+02:00 becomes 10:00:00 UTC.
    offset_seconds = sign * (int64_t{*offset_hours} * 3600 + int64_t{*offset_minutes} * 60);
    at += 5;
  }
  // Refuses trailing characters, such as a space after the Z.
  if (at != text.size()) return std::nullopt;

  // Years 0 to 9999 keep these sums far inside 64 bits; second 60 simply
  // runs into the next minute.
  const int64_t days = date::sys_days(civil).time_since_epoch().count();
  const int64_t seconds = days * 86'400 + int64_t{*hour} * 3600 + int64_t{*minute} * 60 +
                          int64_t{*second} - offset_seconds;
  const int64_t total_micros = seconds * MICROS_PER_SECOND + micros;
  // Must precede the multiplication by 1000, which would overflow for a date such as year 9999.
  if (total_micros < MIN_MICROS || total_micros > MAX_MICROS) return std::nullopt;
  return DateTime::from_timestamp_nanos(total_micros * 1000);
}

}  // namespace velk_indexer
