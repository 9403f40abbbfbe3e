// Feeds arbitrary text to the query definition reader, as the search methods
// would after the request body is parsed (nesting at most 1024 deep, the
// endpoint's limit), and translates what it reads against a schema with a
// field of every type. Reading must end in a definition or a reader error
// with a text, translation in an engine query or an AppError with its code
// and text; definitions and queries must be released without trouble at any
// depth.
// links: velk_indexer
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velk_indexer/query/query_definition.h"
#include "velk_indexer/query/query_translation.h"
#include "velk_indexer/schema/schema_definition.h"

namespace {

constexpr int MAX_NESTING = 1024;

const kestrix::schema::Schema& every_type_schema() {
  static const kestrix::schema::Schema schema = [] {
    using velk_indexer::FieldType;
    std::vector<velk_indexer::FieldDefinition> fields;
    const std::pair<const char*, FieldType> named[] = {
        {"title", FieldType::Text}, {"tag", FieldType::Str},    {"count", FieldType::U64},
        {"delta", FieldType::I64},  {"ratio", FieldType::F64},  {"flag", FieldType::Bool},
        {"when", FieldType::Date},  {"blob", FieldType::Bytes}, {"attrs", FieldType::JsonObject},
        {"addr", FieldType::Ip}};
    for (const auto& [name, type] : named) {
      velk_indexer::FieldDefinition field;
      field.name = name;
      field.type = type;
      fields.push_back(field);
    }
    auto built = velk_indexer::build_schema(fields);
    if (built.is_err()) std::abort();
    return std::move(built).value();
  }();
  return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int deepest = 0;
  const nlohmann::json::parser_callback_t track =
      [&deepest](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > deepest) deepest = depth;
        return true;
      };
  const nlohmann::json value = nlohmann::json::parse(text, track, /*allow_exceptions=*/false);
  if (value.is_discarded() || deepest > MAX_NESTING) return 0;
  auto read = velk_indexer::QueryDefinition::from_json(value);
  if (read.is_err()) {
    (void)read.error().to_string();
    return 0;
  }
  (void)read.value().tag();
  auto query = read.value().to_kestrix_query(every_type_schema());
  if (query.is_err()) {
    const int32_t code = query.error().code();
    if (code != -32005 && code != -32007 && code != -32603) std::abort();
    (void)query.error().to_string();
    return 0;
  }
  (void)query.value()->debug();
  return 0;
}
