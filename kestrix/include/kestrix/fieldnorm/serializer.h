// FieldNormsSerializer: writes a segment's ".fieldnorm" file, a composite
// file with one section of one id per document for each field with field
// norms (docs/formats/fieldnorm.md). Used by one thread: the flush of a new
// segment or the field norm step of a merge.
#pragma once

#include <cstdint>
#include <span>

#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/write_ptr.h"
#include "kestrix/schema/field.h"
#include "kx/io_error.h"

namespace kestrix::fieldnorm {

class FieldNormsSerializer {
 public:
  explicit FieldNormsSerializer(directory::WritePtr write) : composite_write_(std::move(write)) {}

  // Writes the field's section (field, 0) and flushes. A field written
  // twice stops the program.
  [[nodiscard]] kx::IoResult<void> serialize_field(schema::Field field,
                                                   std::span<const uint8_t> fieldnorm_ids);

  // Writes the table of sections and terminates the file.
  [[nodiscard]] kx::IoResult<void> close() && { return std::move(composite_write_).close(); }

 private:
  directory::CompositeWrite<directory::WritePtr> composite_write_;
};

}  // namespace kestrix::fieldnorm
