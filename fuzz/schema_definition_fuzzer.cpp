// Reads arbitrary bytes as a JSON text and then as a schema definition; a
// definition that reads is built into an engine schema and described. Every
// failure must be an error value: no crash, no abort, no exception.
// links: velk_indexer
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velk_indexer/schema/schema_definition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk_indexer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  if (parsed.is_err()) return 0;
  auto def = SchemaDefinition::from_json(parsed.value());
  if (def.is_err()) {
    (void)AppError(def.error()).to_string();
    return 0;
  }
  auto schema = build_schema(def->fields);
  if (schema.is_err()) {
    // The engine's refusal of a field, named as the definition's fault.
    if (!schema.error().is<AppError::InvalidSchema>()) std::abort();
    return 0;
  }
  if (schema->num_fields() != def->fields.size()) std::abort();
  const Json described = describe_fields(*schema);
  if (described.size() != def->fields.size()) std::abort();
  (void)write_json(described);
  return 0;
}
