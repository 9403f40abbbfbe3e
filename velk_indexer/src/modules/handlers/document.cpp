#include "velk_indexer/handlers/document.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/schema/document/binary_codec.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/schema/document/value.h"
#include "velk_indexer/rpc/rpc.h"

namespace velk_indexer {

namespace {

using kestrix::schema::Field;
using EngineType = kestrix::schema::FieldType;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::LeafType;
using kestrix::schema::document::OwnedValue;
using kestrix::schema::document::ReferenceValueLeaf;
using kestrix_common::DateTime;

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
  KX_CO_TRY(CompactDoc doc, json_to_document(handle->schema(), document));
  std::vector<CompactDoc> one;
  one.push_back(std::move(doc));
  co_return co_await handle->add_documents(std::move(one));
}

std::string date_text(DateTime value) {
  const kestrix_common::OffsetDateTime utc = value.into_utc();
  std::string fraction = fmt::format("{:09}", utc.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00", utc.year, utc.month, utc.day,
                     utc.hour, utc.minute, utc.second, fraction);
}

namespace {

// A scalar as the JSON library writes its value: a float that is not finite
// and every pre-tokenized string, facet, bytes or IP value as null.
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

// Stored values nest no deeper than the request depth past which the JSON
// value of a document writes null, so the text written straight needs no
// such cut.
static_assert(kestrix::schema::document::MAX_VALUE_NESTING <= MAX_REQUEST_DEPTH);

// The events of a value as text: commas before all but the first element or
// pair, and each key noted with where its member starts, so that an object
// whose keys came out of order can be reordered when it closes.
class StoredDocJsonWriter::ValueText {
 public:
  ValueText(StoredDocJsonWriter& writer, std::string& out) : writer_(&writer), out_(&out) {}

  void leaf(ReferenceValueLeaf& leaf) {
    before_value();
    append_leaf_json(*out_, leaf);
  }
  void begin_array(size_t) { open(false, '['); }
  void begin_object(size_t) { open(true, '{'); }
  void key(std::string_view key) {
    Open& top = writer_->open_.back();
    if (top.count++ > 0) {
      *out_ += ',';
      if (key <= writer_->keys_.back().key) top.is_disordered = true;
    }
    writer_->keys_.push_back(Key{key, out_->size()});
    append_json_string(*out_, key);
    *out_ += ':';
  }
  void end() {
    const Open top = writer_->open_.back();
    writer_->open_.pop_back();
    if (!top.is_object) {
      *out_ += ']';
      return;
    }
    if (top.is_disordered) reorder(top.first_key);
    writer_->keys_.resize(top.first_key);
    *out_ += '}';
  }

 private:
  // An element of an array follows a comma; a pair's value follows its key.
  void before_value() {
    if (writer_->open_.empty()) return;
    Open& top = writer_->open_.back();
    if (!top.is_object && top.count++ > 0) *out_ += ',';
  }
  void open(bool is_object, char bracket) {
    before_value();
    *out_ += bracket;
    writer_->open_.push_back(Open{is_object, false, 0, writer_->keys_.size()});
  }
  // The members of the object being closed, from keys_[first] on, put in
  // byte order of their keys; of equal keys the last written stays, as in a
  // JSON value. A member's text runs from its key to the comma before the
  // next member, the last one's to the end of the output.
  void reorder(size_t first) {
    const std::vector<Key>& keys = writer_->keys_;
    std::vector<size_t>& order = writer_->order_;
    order.resize(keys.size() - first);
    for (size_t i = 0; i < order.size(); ++i) order[i] = first + i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return keys[a].key < keys[b].key; });
    std::string& text = writer_->reordered_;
    text.clear();
    for (size_t k = 0; k < order.size(); ++k) {
      const size_t i = order[k];
      if (k + 1 < order.size() && keys[order[k + 1]].key == keys[i].key) continue;
      const size_t end = i + 1 < keys.size() ? keys[i + 1].at - 1 : out_->size();
      if (!text.empty()) text += ',';
      text.append(*out_, keys[i].at, end - keys[i].at);
    }
    out_->resize(keys[first].at);
    *out_ += text;
  }

  StoredDocJsonWriter* writer_;
  std::string* out_;
};

kestrix::KestrixResult<void> StoredDocJsonWriter::append(std::string& out,
                                                         std::span<const uint8_t> bytes,
                                                         uint32_t store_version) {
  const size_t start = out.size();
  kestrix::KestrixResult<void> written = collect(bytes, store_version);
  if (written.is_ok()) written = write(out, store_version);
  members_.clear();
  open_.clear();
  keys_.clear();
  if (written.is_err()) out.resize(start);
  return written;
}

// The last entry of each field the schema knows, read as read_stored_document
// reads it: scalars decoded, arrays and objects checked and kept as bytes.
kestrix::KestrixResult<void> StoredDocJsonWriter::collect(std::span<const uint8_t> bytes,
                                                          uint32_t store_version) {
  using kestrix::schema::document::StoredEntryReader;
  StoredEntryReader entries(bytes, store_version);
  while (true) {
    KX_TRY(std::optional<StoredEntryReader::Entry> entry, entries.next());
    if (!entry.has_value()) return {};
    Member read;
    if (entry->value.is_leaf()) {
      KX_TRY(read.leaf, std::move(entry->value).deserialize_leaf(), kestrix::KestrixError);
    } else {
      KX_TRY(, std::move(entry->value).skip(), kestrix::KestrixError);
      read.value = entry->from.first(entry->from.size() - entries.remaining().size());
    }
    if (entry->field.field_id() >= schema_->num_fields()) continue;
    read.name = schema_->get_field_name(entry->field);
    const auto same = std::find_if(members_.begin(), members_.end(),
                                   [&](const Member& m) { return m.name == read.name; });
    if (same != members_.end()) {
      *same = std::move(read);
    } else {
      members_.push_back(std::move(read));
    }
  }
}

// The members by name, arrays and objects walked a second time into text.
kestrix::KestrixResult<void> StoredDocJsonWriter::write(std::string& out, uint32_t store_version) {
  std::sort(members_.begin(), members_.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
  out += '{';
  for (size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, members_[i].name);
    out += ':';
    if (members_[i].value.empty()) {
      append_leaf_json(out, members_[i].leaf);
      continue;
    }
    kestrix_common::ByteReader in = members_[i].value;
    KX_TRY(kestrix::schema::document::BinaryValueDeserializer value,
           kestrix::schema::document::BinaryValueDeserializer::from_reader(in, store_version),
           kestrix::KestrixError);
    ValueText text(*this, out);
    KX_TRY(, std::move(value).walk(text), kestrix::KestrixError);
  }
  out += '}';
  return {};
}

}  // namespace velk_indexer
