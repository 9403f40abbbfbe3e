#include "velk_indexer/handlers/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/schema/document/value.h"
#include "velk_indexer/rpc/rpc.h"

namespace velk_indexer {

namespace {

using kestrix::schema::Field;
using EngineType = kestrix::schema::FieldType;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::CompactDocValue;
using kestrix::schema::document::LeafType;
using kestrix::schema::document::OwnedValue;
using kestrix::schema::document::ReferenceValueLeaf;
using kestrix_common::DateTime;

// The JSON of a viewed value, built while walk_value visits it: the arrays
// and objects being filled wait on a stack, and a finished value goes into
// the one on top (of pairs with one key the last wins) or is the result. A
// container past the request depth is written as null, and what it holds
// only walked through.
template <class V>
class JsonBuilder {
 public:
  using Step = kx::Result<void, std::monostate>;

  Step leaf(const ReferenceValueLeaf& leaf) {
    if (skipped_ == 0) add(leaf_json(leaf));
    return {};
  }
  Step begin_array(const typename V::ArrayIter&) { return open(Json::array()); }
  Step begin_object(const typename V::ObjectIter&) { return open(Json::object()); }
  kx::Result<bool, std::monostate> key(std::string_view key) {
    if (skipped_ > 0) return false;
    open_.back().key = key;
    return true;
  }
  Step end_pair() { return {}; }
  Step end() {
    if (skipped_ > 0) {
      --skipped_;
      return {};
    }
    Json finished = std::move(open_.back().json);
    open_.pop_back();
    add(std::move(finished));
    return {};
  }

  Json take() { return std::move(done_); }

 private:
  struct Open {
    Json json;
    std::string_view key;  // of the pair being walked, borrowed from the value
  };

  static Json leaf_json(const ReferenceValueLeaf& leaf) {
    switch (leaf.type()) {
      case LeafType::Str: return Json(std::string(leaf.str()));
      case LeafType::U64: return Json(leaf.u64());
      case LeafType::I64: return Json(leaf.i64());
      case LeafType::F64: return std::isfinite(leaf.f64()) ? Json(leaf.f64()) : Json();
      case LeafType::Bool: return Json(leaf.boolean());
      case LeafType::Date: return Json(date_text(leaf.date()));
      case LeafType::Null:
      case LeafType::PreTokStr:
      case LeafType::Facet:
      case LeafType::Bytes:
      case LeafType::IpAddr: break;
    }
    return Json();
  }

  Step open(Json container) {
    if (skipped_ > 0 || open_.size() >= static_cast<size_t>(MAX_REQUEST_DEPTH)) {
      if (skipped_ == 0) add(Json());
      ++skipped_;
      return {};
    }
    open_.push_back(Open{std::move(container), {}});
    return {};
  }

  void add(Json value) {
    if (open_.empty()) {
      done_ = std::move(value);
    } else if (Json& parent = open_.back().json; parent.is_array()) {
      parent.push_back(std::move(value));
    } else {
      parent[std::string(open_.back().key)] = std::move(value);
    }
  }

  std::vector<Open> open_;
  size_t skipped_ = 0;  // containers open past the depth, the outermost included
  Json done_;
};

template <class V>
Json value_json(const V& value) {
  JsonBuilder<V> builder;
  (void)kestrix::schema::document::walk_value(value, builder);  // never fails
  return builder.take();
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

Json owned_value_to_json(const OwnedValue& value) { return value_json(value); }

namespace {

// A scalar as leaf_json's value is written.
void append_leaf_json(std::string& out, const ReferenceValueLeaf& leaf) {
  switch (leaf.type()) {
    case LeafType::Str: append_json_string(out, leaf.str()); return;
    case LeafType::U64: append_json_number(out, leaf.u64()); return;
    case LeafType::I64: append_json_number(out, leaf.i64()); return;
    case LeafType::F64: append_json_number(out, leaf.f64()); return;
    case LeafType::Bool: out += leaf.boolean() ? "true" : "false"; return;
    case LeafType::Date: append_json_string(out, date_text(leaf.date())); return;
    case LeafType::Null:
    case LeafType::PreTokStr:
    case LeafType::Facet:
    case LeafType::Bytes:
    case LeafType::IpAddr: break;
  }
  out += "null";
}

}  // namespace

void append_doc_json(std::string& out, const kestrix::schema::Schema& schema,
                     const CompactDoc& document) {
  // The members by name, a field's last entry standing for it; on the stack
  // for the usual few entries.
  struct Member {
    std::string_view name;
    CompactDoc::EntryIterator entry;
  };
  constexpr size_t INLINE_MEMBERS = 16;
  std::array<Member, INLINE_MEMBERS> inline_members;
  std::vector<Member> many;
  Member* members = inline_members.data();
  if (document.num_entries() > INLINE_MEMBERS) {
    many.resize(document.num_entries());
    members = many.data();
  }
  size_t count = 0;
  const auto entries = document.entries();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    const Field field = (*it).first;
    if (field.field_id() >= schema.num_fields()) continue;
    const std::string_view name = schema.get_field_name(field);
    Member* same =
        std::find_if(members, members + count, [&](const Member& m) { return m.name == name; });
    if (same != members + count) {
      same->entry = it;
    } else {
      members[count++] = Member{name, it};
    }
  }
  std::sort(members, members + count,
            [](const Member& a, const Member& b) { return a.name < b.name; });
  out += '{';
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    append_json_string(out, members[i].name);
    out += ':';
    const CompactDocValue value = (*members[i].entry).second;
    const auto viewed = value.as_value();
    if (const ReferenceValueLeaf* leaf = viewed.as_leaf()) {
      append_leaf_json(out, *leaf);
    } else {
      // Arrays and objects (of json fields) through their JSON value, whose
      // objects order and merge their keys.
      append_json(out, value_json(value));
    }
  }
  out += '}';
}

Json doc_to_json(const kestrix::schema::Schema& schema, const CompactDoc& document) {
  Json out = Json::object();
  for (const auto& [field, value] : document.entries()) {
    if (field.field_id() >= schema.num_fields()) continue;
    out[schema.get_field_name(field)] = value_json(value);
  }
  return out;
}

}  // namespace velk_indexer
