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
    auto value = deserialize_value(in, store_version);
    if (value.is_err()) return fail(std::move(value).error());
    if (field.value() > UINT16_MAX) {
      return fail(DeserializeError(
          kx::IoError(kx::IoErrorKind::InvalidData,
                      fmt::format("Field number {} is above 65535, the largest a document holds",
                                  field.value()))));
    }
    KX_TRY(doc.push_field_value(Field(field.value()), value.value()));
  }
  return doc;
}

}  // namespace kestrix::schema::document
