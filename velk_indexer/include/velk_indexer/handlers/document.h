// Documents between their JSON form and the engine's: a client's JSON object
// converted by a database's schema into a CompactDoc (leniently: a value that
// does not fit its field is left out) and added through the database's
// writer, and a stored document written back as a JSON object straight from
// its stored bytes. No shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/document/value.h"
#include "kestrix/schema/schema.h"
#include "kestrix_common/datetime.h"
#include "openrpc/asio.h"
#include "velk_indexer/error/error.h"
#include "velk_indexer/index_manager/index_manager.h"
#include "velk_indexer/rpc/json.h"
#include "velk_indexer/schema/field_value.h"

namespace velk_indexer {

// The highest field number a document entry can hold.
inline constexpr uint32_t MAX_DOCUMENT_FIELD = 65535;

// The engine document of a JSON object, keys visited in byte order:
// InvalidDocument "Document must be a JSON object" for any other value;
// FieldNotFound with the first key (in byte order) that names no field;
// InvalidDocument naming the field for a key whose field is numbered above
// MAX_DOCUMENT_FIELD. Values are taken by the field's type:
//   text        a string
//   u64         an integer from 0 to 2^64 - 1 (written without fraction or
//               exponent, so 1.0 is not one)
//   i64         an integer from -2^63 to 2^63 - 1 (likewise)
//   f64         any number, as a 64-bit float
//   bool        true or false
//   date        a string that parse_document_date accepts
//               (json_to_leaf converts all but json)
//   json        an object, through the engine's JSON-to-value conversion
//   bytes, ip, facet: nothing
// and every other value (null, arrays included) is skipped without a word.
[[nodiscard]] AppResult<kestrix::schema::document::CompactDoc> json_to_document(
    const kestrix::schema::Schema& schema, const Json& document);

// Converts the document by the handle's schema (json_to_document), then
// hands it to the handle's writer (IndexHandle::add_documents), holding the
// writer lock for that one call only: the opstamp, or the conversion's
// error, or AppError::Index.
boost::asio::awaitable<AppResult<kestrix::Opstamp>> add_document(const SharedIndexHandle& handle,
                                                                 const Json& document);

// The UTC instant as "YYYY-MM-DD H:MM:SS.F +00:00:00": hour without leading
// zero, F the nanoseconds as nine digits without trailing zeros, at least
// one digit kept ("10:30:00.0", "9:05:03.25").
std::string date_text(kestrix_common::DateTime value);

// Writes the JSON text of stored documents straight from their stored bytes:
// the text of write_json(testutil::doc_to_json(schema, read_stored_document(bytes,
// store_version))), byte for byte, with no document or JSON value built on
// the way. Arrays and objects of json fields are walked in their stored
// form; an object whose keys are not stored in byte order (no current writer
// stores such) has its members' text reordered, of equal keys the last kept.
// Keeps its scratch room from one document to the next; one thread at a
// time, and the schema must outlive it.
class StoredDocJsonWriter {
 public:
  explicit StoredDocJsonWriter(const kestrix::schema::Schema& schema) : schema_(&schema) {}

  // Appends the document's text. Fails exactly where read_stored_document
  // fails, with its error, and then leaves `out` as it was.
  [[nodiscard]] kestrix::KestrixResult<void> append(std::string& out,
                                                    std::span<const uint8_t> bytes,
                                                    uint32_t store_version);

 private:
  // Writes one value's events as text (document.cpp).
  class ValueText;

  // A field's last entry: its scalar, or its array's or object's bytes.
  struct Member {
    std::string_view name;
    kestrix::schema::document::ReferenceValueLeaf leaf;
    std::span<const uint8_t> value;  // empty for a scalar
  };
  // One key of an open object and where its member's text starts in the output.
  struct Key {
    std::string_view key;
    size_t at;
  };
  // One open array or object of the value being written.
  struct Open {
    bool is_object;
    bool is_disordered;  // a key not above the one before it was met
    size_t count;        // elements, or pairs, written so far
    size_t first_key;    // of its keys in keys_
  };

  kestrix::KestrixResult<void> collect(std::span<const uint8_t> bytes, uint32_t store_version);
  kestrix::KestrixResult<void> write(std::string& out, uint32_t store_version);

  const kestrix::schema::Schema* schema_;
  std::vector<Member> members_;
  std::vector<Open> open_;
  std::vector<Key> keys_;
  std::vector<size_t> order_;
  std::string reordered_;
};

}  // namespace velk_indexer
