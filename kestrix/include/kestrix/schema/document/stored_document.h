// The stored form of one document, the opaque byte string the document store
// keeps per document: a VInt count, then per stored value its field number
// (4 bytes) and the value (binary_codec.h). Layout in
// docs/formats/stored_document.md. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/schema/document/binary_codec.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/schema.h"
#include "kestrix_common/byte_order.h"
#include "kx/io_error.h"

namespace kestrix::schema::document {

// Appends the values of the fields that `is_stored(Field)` accepts, in
// entry order. Fails with the I/O error of a value that cannot be written;
// the output may then hold part of the document.
template <class IsStored>
kx::IoResult<void> write_stored_fields(const CompactDoc& doc, IsStored&& is_stored,
                                       std::vector<uint8_t>& out) {
  uint64_t count = 0;
  for (const auto& [field, value] : doc.entries()) {
    if (is_stored(field)) ++count;
  }
  kestrix_common::serialize_vint_into_vec(count, out);
  uint64_t written = 0;
  BinaryValueSerializer serializer(out);
  for (const auto& [field, value] : doc.entries()) {
    if (!is_stored(field)) continue;
    const uint32_t id = field.field_id();
    kestrix_common::append_le(id, 4, out);
    KX_TRY(serializer.serialize_value(value));
    ++written;
  }
  if (written != count) return kx::Err(unexpected_number_of_entries(count, written));
  return {};
}

// Appends the stored form of the document: the values of the fields that the
// schema marks stored (a field the schema does not know is not stored), in
// entry order, each field's values all written and never regrouped.
kx::IoResult<void> write_stored_document(const Schema& schema, const CompactDoc& doc,
                                         std::vector<uint8_t>& out);

// The entries of one document's stored bytes, in stored order, one at a time.
// Entries read from this reader's input, so it neither moves nor copies.
class StoredEntryReader {
 public:
  struct Entry {
    Field field;
    // Stands at the entry's value, which the caller reads whole
    // (deserialize_leaf(), deserialize(), walk() or skip()) before asking for
    // the next entry.
    BinaryValueDeserializer value;
    // The input from the value's code on: with remaining() once the value is
    // read, it bounds the value's bytes.
    std::span<const uint8_t> from;
  };

  // `store_version` as for read_stored_document.
  StoredEntryReader(std::span<const uint8_t> bytes, uint32_t store_version)
      : in_(bytes), store_version_(store_version) {}
  StoredEntryReader(const StoredEntryReader&) = delete;
  StoredEntryReader& operator=(const StoredEntryReader&) = delete;

  // The next entry, nothing after the last. Fails with the DeserializeError
  // variant of KestrixError; an entry whose field number is above 65535 fails
  // once its value has been read, so the value's own damage is told first.
  [[nodiscard]] KestrixResult<std::optional<Entry>> next();
  std::span<const uint8_t> remaining() const { return in_; }

 private:
  kestrix_common::ByteReader in_;
  uint32_t store_version_;
  std::optional<uint64_t> left_;  // the entries still to come, once the count is read
};

// Rebuilds a document from its stored bytes. `store_version` is the document
// store's format version: 1 means dates were stored in microseconds, any
// other value nanoseconds. Every failure is the DeserializeError variant of
// KestrixError; bytes after the last value are ignored. A field number above
// 65535 cannot be held by a document and is refused as a corrupted value.
KestrixResult<CompactDoc> read_stored_document(std::span<const uint8_t> bytes,
                                               uint32_t store_version);

}  // namespace kestrix::schema::document
