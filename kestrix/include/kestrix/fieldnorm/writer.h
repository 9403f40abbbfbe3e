// FieldNormsWriter: collects the fieldnorm id of every document for each
// field with field norms while a segment is indexed, then writes them as
// the segment's ".fieldnorm" file (docs/formats/fieldnorm.md). Belongs to
// the segment writer of one indexing thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/fieldnorm/serializer.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/schema.h"
#include "kx/io_error.h"

namespace kestrix::fieldnorm {

class FieldNormsWriter {
 public:
  // A byte vector (1,000 bytes reserved) for every field whose entry has
  // field norms, nothing for the others.
  static FieldNormsWriter from_schema(const schema::Schema& schema);

  // Records the length of a field in a document: ids 0 fill the documents
  // before it that recorded nothing. A field without field norms, or beyond
  // the schema, is ignored. Documents come in increasing order and each
  // (document, field) once: a second record stops the program.
  void record(DocId doc, schema::Field field, uint32_t length);

  // The capacities of the byte vectors.
  size_t memory_usage() const;

  // Brings every byte vector to exactly max_doc ids, appending 0 for the
  // documents at the end that recorded nothing (a longer vector is cut).
  void pad_to(DocId max_doc);

  // The ids of a field by document, none for a field without field norms.
  std::optional<std::span<const uint8_t>> fieldnorm_ids(schema::Field field) const;

  // One section per field with field norms, in field order; stops at the
  // first error.
  [[nodiscard]] kx::IoResult<void> write_to(FieldNormsSerializer& serializer) const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> fieldnorms_buffers_;  // by field number
};

}  // namespace kestrix::fieldnorm
