// Layout: docs/formats/stored_document.md.
#include "kestrix/schema/document/stored_document.h"

#include <fmt/core.h>

namespace kestrix::schema::document {

kx::IoResult<void> write_stored_document(const Schema& schema, const CompactDoc& doc,
                                         std::vector<uint8_t>& out) {
  const auto is_stored = [&](Field field) {
    return field.field_id() < schema.num_fields() && schema.get_field_entry(field).is_stored();
  };
  return write_stored_fields(doc, is_stored, out);
}

KestrixResult<CompactDoc> read_stored_document(std::span<const uint8_t> bytes,
                                               uint32_t store_version) {
  // Every failure of the reading, an I/O error included, is a DeserializeError.
  const auto fail = [](DeserializeError error) { return KestrixError(std::move(error)); };
  kestrix_common::ByteReader in = bytes;
  KX_TRY(const kestrix_common::VInt count, kestrix_common::VInt::deserialize(in), fail);
  CompactDoc doc = CompactDoc::with_capacity();
  for (uint64_t i = 0; i < count.value; ++i) {
    KX_TRY(const uint32_t field, kestrix_common::deserialize<uint32_t>(in), fail);
    KX_TRY(BinaryValueDeserializer reader, BinaryValueDeserializer::from_reader(in, store_version),
           fail);
    const bool is_leaf = reader.is_leaf();
    // Scalars go straight into the document, borrowed from the input;
    // arrays and objects are built first.
    std::optional<ReferenceValueLeaf> leaf;
    std::optional<OwnedValue> value;
    if (is_leaf) {
      KX_TRY(ReferenceValueLeaf read, std::move(reader).deserialize_leaf(), fail);
      leaf.emplace(std::move(read));
    } else {
      KX_TRY(OwnedValue read, std::move(reader).deserialize(), fail);
      value.emplace(std::move(read));
    }
    if (field > UINT16_MAX) {
      return kx::Err(fail(DeserializeError(kx::IoError(
          kx::IoErrorKind::InvalidData,
          fmt::format("Field number {} is above 65535, the largest a document holds", field)))));
    }
    if (is_leaf) {
      KX_TRY(doc.push_field_leaf(Field(field), *leaf));
    } else {
      KX_TRY(doc.push_field_value(Field(field), *value));
    }
  }
  return doc;
}

}  // namespace kestrix::schema::document
