#include "velk_indexer/handlers/document.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "velk_indexer/rpc/rpc.h"

namespace velk_indexer {

namespace {

using kestrix::schema::Field;
using EngineType = kestrix::schema::FieldType;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::OwnedValue;
using kestrix_common::DateTime;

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
    // A value that does not suit its field is left out.
    const EngineType::Kind kind = schema.get_field_entry(field).field_type().kind();
    if (kind == EngineType::Kind::JsonObject) {
      if (value.is_object()) KX_TRY(doc.push_field_value(field, OwnedValue::from_json(value)));
    } else if (auto leaf = json_to_leaf(kind, value); leaf.is_ok()) {
      KX_TRY(doc.push_field_leaf(field, *leaf));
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

}  // namespace velk_indexer
