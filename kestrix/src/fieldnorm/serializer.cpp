/*
 * Writes the given fieldnorm ids of one field as a composite file section, then flushes that
 * section.
 */
#include "kestrix/fieldnorm/serializer.h"

namespace kestrix::fieldnorm {

kx::IoResult<void> FieldNormsSerializer::serialize_field(schema::Field field,
                                                         std::span<const uint8_t> fieldnorm_ids) {
  auto& section = composite_write_.start_section(field.field_id());
  KX_TRY(section.write_all(fieldnorm_ids));
  return section.flush();
}

}  // namespace kestrix::fieldnorm
