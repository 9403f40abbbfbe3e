// Layout: docs/formats/stored_document.md.
#include "kestrix/schema/document/stored_document.h"

#include <fmt/core.h>

namespace kestrix::schema::document {

// Entries whose field is unknown to the schema or not marked stored are left out silently; they
// cause no error.
kx::IoResult<void> write_stored_document(const Schema& schema, const CompactDoc& doc,
                                         std::vector<uint8_t>& out) {
  const auto is_stored = [&](Field field) {
    // The range check must come first, so that the schema is never asked for an entry it does not
    // have.
    return field.field_id() < schema.num_fields() && schema.get_field_entry(field).is_stored();
  };
  return write_stored_fields(doc, is_stored, out);
}

namespace {

// Every failure of the reading, an I/O error included, is a DeserializeError.
KestrixError read_failure(DeserializeError error) { return KestrixError(std::move(error)); }

}  // namespace

KestrixResult<std::optional<StoredEntryReader::Entry>> StoredEntryReader::next() {
  // The count is read on the first call, so a damaged count surfaces here and not in the
  // constructor.
  if (!left_.has_value()) {
    KX_TRY(const kestrix_common::VInt count, kestrix_common::VInt::deserialize(in_), read_failure);
    left_ = count.value;
  }
  if (*left_ == 0) return std::optional<Entry>();
  --*left_;
  KX_TRY(const uint32_t field, kestrix_common::deserialize<uint32_t>(in_), read_failure);
  // Taken after the field number and before the type code, so the span starts at the value's first
  // byte. It runs to the end of the input, not of the value.
  const std::span<const uint8_t> from = in_;
  KX_TRY(BinaryValueDeserializer value, BinaryValueDeserializer::from_reader(in_, store_version_),
         read_failure);
  if (field > UINT16_MAX) {
    // The value is read through before the field number is refused, so damage inside it is the
    // error reported.
    KX_TRY(, std::move(value).skip(), read_failure);
    return kx::Err(read_failure(DeserializeError(kx::IoError(
        kx::IoErrorKind::InvalidData,
        fmt::format("Field number {} is above 65535, the largest a document holds", field)))));
  }
  return std::optional<Entry>(Entry{Field(field), std::move(value), from});
}

KestrixResult<CompactDoc> read_stored_document(std::span<const uint8_t> bytes,
                                               uint32_t store_version) {
  StoredEntryReader entries(bytes, store_version);
  CompactDoc doc = CompactDoc::with_capacity();
  while (true) {
    // Values are read from the same input as the entries, so each one must be consumed before the
    // next call. The loop ends by the count, and bytes after the last value are ignored.
    KX_TRY(std::optional<StoredEntryReader::Entry> entry, entries.next());
    if (!entry.has_value()) return doc;
    // Scalars go straight into the document, borrowed from the input;
    // arrays and objects are built first.
    if (entry->value.is_leaf()) {
      KX_TRY(const ReferenceValueLeaf leaf, std::move(entry->value).deserialize_leaf(),
             read_failure);
      KX_TRY(doc.push_field_leaf(entry->field, leaf));
    } else {
      KX_TRY(const OwnedValue value, std::move(entry->value).deserialize(), read_failure);
      KX_TRY(doc.push_field_value(entry->field, value));
    }
  }
}

}  // namespace kestrix::schema::document
