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
  const auto fail = [](DeserializeError error) { return kx::Err(KestrixError(std::move(error))); };
  kestrix_common::ByteReader in = bytes;
  auto count = kestrix_common::VInt::deserialize(in);
  if (count.is_err()) return fail(DeserializeError(std::move(count).error()));
  CompactDoc doc = CompactDoc::with_capacity();
  for (uint64_t i = 0; i < count.value().value; ++i) {
    auto field = kestrix_common::deserialize<uint32_t>(in);
    if (field.is_err()) return fail(DeserializeError(std::move(field).error()));
    auto reader = BinaryValueDeserializer::from_reader(in, store_version);
    if (reader.is_err()) return fail(std::move(reader).error());
    const bool is_leaf = reader->is_leaf();
    // Scalars go straight into the document, borrowed from the input;
    // arrays and objects are built first.
    std::optional<ReferenceValueLeaf> leaf;
    std::optional<OwnedValue> value;
    if (is_leaf) {
      auto read = std::move(reader).value().deserialize_leaf();
      if (read.is_err()) return fail(std::move(read).error());
      leaf.emplace(std::move(read).value());
    } else {
      auto read = std::move(reader).value().deserialize();
      if (read.is_err()) return fail(std::move(read).error());
      value.emplace(std::move(read).value());
    }
    if (field.value() > UINT16_MAX) {
      return fail(DeserializeError(
          kx::IoError(kx::IoErrorKind::InvalidData,
                      fmt::format("Field number {} is above 65535, the largest a document holds",
                                  field.value()))));
    }
    if (is_leaf) {
      KX_TRY(doc.push_field_leaf(Field(field.value()), *leaf));
    } else {
      KX_TRY(doc.push_field_value(Field(field.value()), *value));
    }
  }
  return doc;
}

}  // namespace kestrix::schema::document
