// Schema definitions: the fields a client gives for a new database (the
// `schema` parameter of db.create), read from JSON, built into an engine
// schema, and described back for schema.get. Plain values; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/schema/schema.h"
#include "velk_indexer/error/error.h"
#include "velk_indexer/rpc/json.h"

namespace velk_indexer {

// The service's own type names, each mapped to one engine field type.
enum class FieldType { Text, Str, U64, I64, F64, Date, Bytes, JsonObject, Bool, Ip };

// "text", "str", "u64", "i64", "f64", "date", "bytes", "json", "bool", "ip".
std::string_view field_type_name(FieldType type);
// The type of exactly one of the ten names (case-sensitive); none otherwise.
std::optional<FieldType> field_type_from_name(std::string_view name);

struct FieldDefinition {
  std::string name;
  FieldType type = FieldType::Text;
  bool stored = true;
  bool indexed = true;
  bool fast = false;
  std::string tokenizer = "default";  // "text" and "json" only

  // An object {"name", "type", "stored", "indexed", "fast", "tokenizer"}
  // (name and type required) or an array of 2 to 6 elements in that order.
  // `what` names the value in messages.
  [[nodiscard]] static JsonResult<FieldDefinition> from_json(Json& value, std::string_view what);
  bool operator==(const FieldDefinition&) const = default;
};

struct SchemaDefinition {
  std::vector<FieldDefinition> fields;

  // An object with the array "fields", or an array holding only that array.
  [[nodiscard]] static JsonResult<SchemaDefinition> from_json(Json& value,
                                                              std::string_view what = "schema");
};

// The engine schema of the definitions, fields numbered in list order, or
// AppError::InvalidSchema naming the first field that the engine refuses: a
// name its schema builder refuses (empty, starting with "-", or repeated;
// the builder's text follows), or a tokenizer that the default registry,
// which every index of the service resolves its fields' names in, lacks.
[[nodiscard]] AppResult<kestrix::schema::Schema> build_schema(
    const std::vector<FieldDefinition>& fields);

// One object {"fast", "indexed", "name", "stored", "type"} per field, in
// field-number order, as the engine's field entries report them.
Json describe_fields(const kestrix::schema::Schema& schema);

}  // namespace velk_indexer
