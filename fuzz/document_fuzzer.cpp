// Feeds arbitrary text, read as a JSON value the way a request body is
// (nesting at most 1024 deep), to the document conversion against a schema
// holding every field type. Conversion must end in a document or in one of
// its two refusals; a document must hold only values its fields' types take,
// survive the stored-document codec unchanged and convert back to JSON, the
// text written straight from its stored bytes being that JSON's text.
// links: velk_indexer velk_indexer_testing
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "every_type_schema.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/store/reader.h"
#include "velk_indexer/handlers/document.h"
#include "velk_indexer/handlers/document_testing.h"
#include "velk_indexer/rpc/json.h"

namespace {

namespace ks = kestrix::schema;
using fuzz_support::every_type_schema;

constexpr int MAX_NESTING = 1024;

// Whether the value's shape is one the field's type takes.
bool fits(ks::FieldType::Kind kind, const ks::document::CompactDocValue& value) {
  using ks::document::LeafType;
  const auto view = value.as_value();
  const ks::document::ReferenceValueLeaf* leaf = view.as_leaf();
  if (leaf == nullptr) return kind == ks::FieldType::Kind::JsonObject;
  switch (kind) {
    case ks::FieldType::Kind::Str: return leaf->type() == LeafType::Str;
    case ks::FieldType::Kind::U64: return leaf->type() == LeafType::U64;
    case ks::FieldType::Kind::I64: return leaf->type() == LeafType::I64;
    case ks::FieldType::Kind::F64: return leaf->type() == LeafType::F64;
    case ks::FieldType::Kind::Bool: return leaf->type() == LeafType::Bool;
    case ks::FieldType::Kind::Date:
      return leaf->type() == LeafType::Date && leaf->date().into_timestamp_nanos() % 1000 == 0;
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int deepest = 0;
  const nlohmann::json::parser_callback_t track =
      [&deepest](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > deepest) deepest = depth;
        return true;
      };
  const nlohmann::json value = nlohmann::json::parse(text, track, /*allow_exceptions=*/false);
  if (value.is_discarded() || deepest > MAX_NESTING) return 0;

  const ks::Schema& schema = every_type_schema();
  auto converted = velk_indexer::json_to_document(schema, value);
  if (converted.is_err()) {
    const int32_t code = converted.error().code();
    if (code != -32006 && code != -32007) std::abort();
    return 0;
  }
  const ks::document::CompactDoc& doc = converted.value();
  for (const auto& [field, entry] : doc.entries()) {
    if (field.field_id() >= schema.num_fields()) std::abort();
    if (!fits(schema.get_field_entry(field).field_type().kind(), entry)) std::abort();
  }
  std::vector<uint8_t> stored;
  if (ks::document::write_stored_document(schema, doc, stored).is_err()) std::abort();
  auto read = ks::document::read_stored_document(stored, kestrix::store::DOC_STORE_VERSION);
  if (read.is_err()) std::abort();
  const nlohmann::json stored_json = velk_indexer::testutil::doc_to_json(schema, read.value());
  if (stored_json != velk_indexer::testutil::doc_to_json(schema, doc)) std::abort();
  // The text search.query writes straight from the stored bytes is the
  // general path's.
  std::string written;
  velk_indexer::StoredDocJsonWriter writer(schema);
  if (writer.append(written, stored, kestrix::store::DOC_STORE_VERSION).is_err()) std::abort();
  if (written != velk_indexer::write_json(stored_json)) std::abort();
  return 0;
}
