/*
 * Collects one fieldnorm id byte per document for each field that has fieldnorms, in memory, and
 * hands the columns to the serializer at the end. Within a field, documents must be recorded in
 * ascending order, with gaps filled by id 0. Padding to the final document count has to come
 * before writing, so that trailing documents get their byte too.
 */
#include "kestrix/fieldnorm/writer.h"

#include "kestrix/fieldnorm/code.h"
#include "kx/assert.h"

namespace kestrix::fieldnorm {

FieldNormsWriter FieldNormsWriter::from_schema(const schema::Schema& schema) {
  FieldNormsWriter writer;
  writer.fieldnorms_buffers_.resize(schema.num_fields());
  for (const auto& [field, entry] : schema.fields()) {
    if (!entry.has_fieldnorms()) continue;
    auto& buffer = writer.fieldnorms_buffers_[field.field_id()].emplace();
    buffer.reserve(1000);
  }
  return writer;
}

void FieldNormsWriter::record(DocId doc, schema::Field field, uint32_t length) {
  if (field.field_id() >= fieldnorms_buffers_.size()) return;
  auto& slot = fieldnorms_buffers_[field.field_id()];
  if (!slot.has_value()) return;
  std::vector<uint8_t>& ids = *slot;
  // With 2 ids stored and doc 5, ids 2 to 4 become 0 and doc 5 lands at index 5.
  if (ids.size() < doc) ids.resize(doc, 0);
  if (ids.size() > doc) KX_PANIC("Cannot register a given fieldnorm twice");
  ids.push_back(length_to_fieldnorm_id(length));
}

size_t FieldNormsWriter::memory_usage() const {
  size_t total = 0;
  for (const auto& slot : fieldnorms_buffers_) {
    if (slot.has_value()) total += slot->capacity();
  }
  return total;
}

void FieldNormsWriter::pad_to(DocId max_doc) {
  for (auto& slot : fieldnorms_buffers_) {
    // A max_doc below the recorded count would cut ids off.
    if (slot.has_value()) slot->resize(max_doc, 0);
  }
}

std::optional<std::span<const uint8_t>> FieldNormsWriter::fieldnorm_ids(schema::Field field) const {
  if (field.field_id() >= fieldnorms_buffers_.size()) return std::nullopt;
  const auto& slot = fieldnorms_buffers_[field.field_id()];
  if (!slot.has_value()) return std::nullopt;
  // The span views the buffer, so a later record or pad_to can invalidate it.
  return std::span<const uint8_t>(*slot);
}

kx::IoResult<void> FieldNormsWriter::write_to(FieldNormsSerializer& serializer) const {
  for (size_t field = 0; field < fieldnorms_buffers_.size(); ++field) {
    const auto& slot = fieldnorms_buffers_[field];
    if (!slot.has_value()) continue;
    KX_TRY(serializer.serialize_field(schema::Field(static_cast<uint32_t>(field)), *slot));
  }
  return {};
}

}  // namespace kestrix::fieldnorm
