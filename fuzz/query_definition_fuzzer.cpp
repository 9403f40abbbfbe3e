// Feeds arbitrary text to the query definition reader, as the search methods
// would after the request body is parsed (nesting at most 1024 deep, the
// endpoint's limit). Reading must end in a definition or a reader error with
// a text; a definition must be released without trouble at any depth.
// links: velk_indexer
#include <cstdint>
#include <string_view>

#include "velk_indexer/query/query_definition.h"

namespace {
constexpr int MAX_NESTING = 1024;
}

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
  auto read = velk::indexer::QueryDefinition::from_json(value);
  if (read.is_err()) {
    (void)read.error().to_string();
    return 0;
  }
  (void)read.value().tag();
  return 0;
}
