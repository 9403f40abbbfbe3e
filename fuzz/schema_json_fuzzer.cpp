// Feeds arbitrary bytes to the schema JSON reader. A text that reads must
// write back and read again into an equal schema.
// links: kestrix
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrix/schema/schema_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = kestrix::schema::schema_from_json(text);
  if (read.is_err()) {
    (void)read.error().to_string();
    (void)read.error().debug();
    return 0;
  }
  const kestrix::schema::Schema& schema = read.value();
  for (const auto& [field, entry] : schema.fields()) {
    (void)entry.debug();
    (void)entry.is_indexed();
    (void)entry.has_fieldnorms();
    (void)entry.field_type().index_record_option();
  }
  for (int indent : {-1, 2}) {
    auto again =
        kestrix::schema::schema_from_json(kestrix::schema::schema_to_json_text(schema, indent));
    if (again.is_err() || !(again.value() == schema)) std::abort();
  }
  return 0;
}
