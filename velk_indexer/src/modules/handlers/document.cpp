#include "velk_indexer/document.h"

#include <date/date.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "velk_indexer/rpc.h"

namespace velk::indexer {

namespace {

using kestrix::schema::Field;
using EngineType = kestrix::schema::FieldType;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::OwnedValue;
using kestrix::schema::document::ReferenceValueLeaf;
using kestrix_common::DateTime;

// The value an entry gets for a field of this type, or none when the type
// takes no such value.
struct Converted {
  std::optional<ReferenceValueLeaf> leaf;
  std::optional<OwnedValue> object;
};

Converted convert_value(EngineType::Kind kind, const Json& value) {
  Converted out;
  switch (kind) {
    case EngineType::Kind::Str:
      if (value.is_string())
        out.leaf = ReferenceValueLeaf::str(value.get_ref<const std::string&>());
      break;
    case EngineType::Kind::U64:
      if (value.is_number_unsigned()) {
        out.leaf = ReferenceValueLeaf::u64(value.get<uint64_t>());
      } else if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        out.leaf = ReferenceValueLeaf::u64(static_cast<uint64_t>(value.get<int64_t>()));
      }
      break;
    case EngineType::Kind::I64:
      if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          out.leaf = ReferenceValueLeaf::i64(static_cast<int64_t>(number));
        }
      } else if (value.is_number_integer()) {
        out.leaf = ReferenceValueLeaf::i64(value.get<int64_t>());
      }
      break;
    case EngineType::Kind::F64:
      if (value.is_number()) out.leaf = ReferenceValueLeaf::f64(value.get<double>());
      break;
    case EngineType::Kind::Bool:
      if (value.is_boolean()) out.leaf = ReferenceValueLeaf::boolean(value.get<bool>());
      break;
    case EngineType::Kind::Date:
      if (value.is_string()) {
        if (auto date = parse_document_date(value.get_ref<const std::string&>())) {
          out.leaf = ReferenceValueLeaf::date(*date);
        }
      }
      break;
    case EngineType::Kind::JsonObject:
      if (value.is_object()) out.object = OwnedValue::from_json(value);
      break;
    case EngineType::Kind::Facet:
    case EngineType::Kind::Bytes:
    case EngineType::Kind::IpAddr: break;
  }
  return out;
}

// Reads exactly `count` digits at `at` as a number.
std::optional<uint32_t> digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

bool char_at(std::string_view text, size_t at, char expected) {
  return at < text.size() && text[at] == expected;
}

constexpr std::string_view MINUS_SIGN = "\xE2\x88\x92";  // U+2212
constexpr int64_t MICROS_PER_SECOND = 1'000'000;
// The microsecond counts whose nanoseconds fit in signed 64 bits.
constexpr int64_t MIN_MICROS = std::numeric_limits<int64_t>::min() / 1000;
constexpr int64_t MAX_MICROS = std::numeric_limits<int64_t>::max() / 1000;

// The JSON of a value tree, the containers being filled kept on an explicit
// stack.
Json convert_owned(const OwnedValue& root) {
  struct Open {
    const OwnedValue* value;
    size_t next = 0;  // the next element or member to visit
    Json json;
  };
  // The JSON of a leaf, or none for an array or object.
  auto leaf_json = [](const OwnedValue& value) -> std::optional<Json> {
    switch (value.kind()) {
      case OwnedValue::Kind::Str: return Json(*value.as_str());
      case OwnedValue::Kind::U64: return Json(*value.as_u64());
      case OwnedValue::Kind::I64: return Json(*value.as_i64());
      case OwnedValue::Kind::F64:
        return std::isfinite(*value.as_f64()) ? Json(*value.as_f64()) : Json();
      case OwnedValue::Kind::Bool: return Json(*value.as_bool());
      case OwnedValue::Kind::Date: return Json(date_text(*value.as_date()));
      case OwnedValue::Kind::Array:
      case OwnedValue::Kind::Object: return std::nullopt;
      case OwnedValue::Kind::Null:
      case OwnedValue::Kind::PreTokStr:
      case OwnedValue::Kind::Facet:
      case OwnedValue::Kind::Bytes:
      case OwnedValue::Kind::IpAddr: break;
    }
    return Json();
  };
  auto start = [](const OwnedValue& value) {
    return Open{&value, 0, value.as_array() ? Json::array() : Json::object()};
  };

  if (auto leaf = leaf_json(root)) return std::move(*leaf);
  std::vector<Open> stack;
  stack.push_back(start(root));
  Json done;
  while (!stack.empty()) {
    Open& top = stack.back();
    const OwnedValue* child = nullptr;
    const std::string* key = nullptr;
    if (const auto* elements = top.value->as_array()) {
      if (top.next < elements->size()) child = &(*elements)[top.next];
    } else if (const auto* members = top.value->as_object()) {
      if (top.next < members->size()) {
        key = &(*members)[top.next].first;
        child = &(*members)[top.next].second;
      }
    }
    if (child == nullptr) {
      Json finished = std::move(top.json);
      stack.pop_back();
      if (stack.empty()) {
        done = std::move(finished);
        break;
      }
      // The finished container fills the slot its parent left for it.
      Open& parent = stack.back();
      if (parent.json.is_array()) {
        parent.json.back() = std::move(finished);
      } else {
        parent.json[(*parent.value->as_object())[parent.next - 1].first] = std::move(finished);
      }
      continue;
    }
    ++top.next;
    std::optional<Json> leaf = leaf_json(*child);
    const bool nested = !leaf.has_value();
    // Past the depth a request can carry, a container is written as null.
    if (nested && stack.size() >= static_cast<size_t>(MAX_REQUEST_DEPTH)) leaf = Json();
    if (top.json.is_array()) {
      top.json.push_back(leaf ? std::move(*leaf) : Json());
    } else {
      top.json[*key] = leaf ? std::move(*leaf) : Json();
    }
    if (leaf) continue;
    stack.push_back(start(*child));
  }
  return done;
}

}  // namespace

AppResult<CompactDoc> json_to_document(const kestrix::schema::Schema& schema,
                                       const Json& document) {
  if (!document.is_object()) {
    return kx::Err(AppError(AppError::InvalidDocument{"Document must be a JSON object"}));
  }
  CompactDoc doc = CompactDoc::with_capacity();
  // The JSON value keeps object members in byte order of their keys.
  for (const auto& [key, value] : document.items()) {
    auto found = schema.get_field(key);
    if (found.is_err()) return kx::Err(AppError(AppError::FieldNotFound{key}));
    const Field field = found.value();
    if (field.field_id() > MAX_DOCUMENT_FIELD) {
      return kx::Err(AppError(AppError::InvalidDocument{
          fmt::format("field \"{}\" is number {}, and a document holds values only of the fields "
                      "numbered 0 to {}",
                      key, field.field_id(), MAX_DOCUMENT_FIELD)}));
    }
    const Converted converted =
        convert_value(schema.get_field_entry(field).field_type().kind(), value);
    if (converted.leaf) {
      KX_TRY(doc.push_field_leaf(field, *converted.leaf));
    } else if (converted.object) {
      KX_TRY(doc.push_field_value(field, *converted.object));
    }
  }
  return doc;
}

boost::asio::awaitable<AppResult<kestrix::Opstamp>> add_document(const SharedIndexHandle& handle,
                                                                 const Json& document) {
  AppResult<CompactDoc> doc = json_to_document(handle->schema(), document);
  if (doc.is_err()) co_return kx::Err(std::move(doc).error());
  AppResult<IndexHandle::WriterGuard> writer = co_await handle->writer();
  if (writer.is_err()) co_return kx::Err(std::move(writer).error());
  kestrix::KestrixResult<kestrix::Opstamp> added = (*writer)->add_document(std::move(doc).value());
  writer->unlock();
  if (added.is_err()) co_return kx::Err(AppError(std::move(added).error()));
  co_return added.value();
}

std::optional<DateTime> parse_document_date(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  if (!year || !char_at(text, 4, '-') || !month || !char_at(text, 7, '-') || !day) {
    return std::nullopt;
  }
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
  if (!civil.ok()) return std::nullopt;

  size_t at = 19;
  int64_t micros = 0;
  if (char_at(text, at, '.')) {
    ++at;
    const size_t first = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (at - first < 6) micros = micros * 10 + (text[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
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
    offset_seconds = sign * (int64_t{*offset_hours} * 3600 + int64_t{*offset_minutes} * 60);
    at += 5;
  }
  if (at != text.size()) return std::nullopt;

  // Years 0 to 9999 keep these sums far inside 64 bits; second 60 simply
  // runs into the next minute.
  const int64_t days = date::sys_days(civil).time_since_epoch().count();
  const int64_t seconds = days * 86'400 + int64_t{*hour} * 3600 + int64_t{*minute} * 60 +
                          int64_t{*second} - offset_seconds;
  const int64_t total_micros = seconds * MICROS_PER_SECOND + micros;
  if (total_micros < MIN_MICROS || total_micros > MAX_MICROS) return std::nullopt;
  return DateTime::from_timestamp_nanos(total_micros * 1000);
}

std::string date_text(DateTime value) {
  const kestrix_common::OffsetDateTime utc = value.into_utc();
  std::string fraction = fmt::format("{:09}", utc.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00", utc.year, utc.month, utc.day,
                     utc.hour, utc.minute, utc.second, fraction);
}

Json owned_value_to_json(const OwnedValue& value) { return convert_owned(value); }

Json doc_to_json(const kestrix::schema::Schema& schema, const CompactDoc& document) {
  Json out = Json::object();
  for (const auto& [field, value] : document.entries()) {
    if (field.field_id() >= schema.num_fields()) continue;
    out[schema.get_field_name(field)] = owned_value_to_json(OwnedValue::from_value(value));
  }
  return out;
}

}  // namespace velk::indexer
