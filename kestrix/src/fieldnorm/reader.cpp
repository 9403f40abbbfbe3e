/*
 * Reads back the per-document fieldnorm ids kept in a composite file with one section per field.
 * Opening parses the composite once and holds it in a shared immutable object, from which single
 * fields are then loaded on request. The remapping function works on loaded readers and builds the
 * id column of a new segment out of old ones.
 */
#include "kestrix/fieldnorm/reader.h"

#include "kx/assert.h"

namespace kestrix::fieldnorm {

KestrixResult<FieldNormReaders> FieldNormReaders::open(const kestrix_common::FileSlice& file) {
  KX_TRY(directory::CompositeFile composite, directory::CompositeFile::open(file));
  return FieldNormReaders(std::make_shared<const directory::CompositeFile>(std::move(composite)));
}

KestrixResult<std::optional<FieldNormReader>> FieldNormReaders::get_field(
    schema::Field field) const {
  std::optional<kestrix_common::FileSlice> section = data_->open_read(field.field_id());
  // A field without a section gives an empty optional, not an error.
  if (!section.has_value()) return std::optional<FieldNormReader>();
  KX_TRY(kestrix_common::SharedBytes bytes, section->read_bytes());
  return std::optional<FieldNormReader>(FieldNormReader(std::move(bytes)));
}

std::optional<std::pair<schema::Field, uint64_t>> FieldNormReaders::find_short_section(
    uint32_t num_docs) const {
  for (const auto& [addr, range] : data_->sections()) {
    if (addr.ordinal != 0) continue;  // never read
    const uint64_t len = range.second - range.first;
    // For 10 documents, a 9-byte section is returned with length 9; one of 10 bytes or more
    // passes.
    if (len < num_docs) return std::make_pair(schema::Field(addr.field), len);
  }
  return std::nullopt;
}

std::vector<uint8_t> remap_fieldnorm_ids(std::span<const FieldNormReader> readers,
                                         std::span<const DocAddress> new_to_old) {
  std::vector<uint8_t> ids;
  ids.reserve(new_to_old.size());
  for (const auto& [segment_ord, old_doc] : new_to_old) {
    KX_ASSERT(segment_ord < readers.size());
    ids.push_back(readers[segment_ord].id_for_doc(old_doc));
  }
  return ids;
}

}  // namespace kestrix::fieldnorm
