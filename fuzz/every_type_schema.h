// The schema the document fuzzers convert against: one field of every type
// the service offers, named after its type.
#pragma once

#include <utility>
#include <vector>

#include "kestrix/schema/schema.h"
#include "velk_indexer/schema/schema_definition.h"

namespace fuzz_support {

inline const kestrix::schema::Schema& every_type_schema() {
  static const kestrix::schema::Schema schema = [] {
    using velk_indexer::FieldDefinition;
    using velk_indexer::FieldType;
    std::vector<FieldDefinition> fields;
    const std::pair<const char*, FieldType> named[] = {
        {"text", FieldType::Text},   {"str", FieldType::Str},         {"u64", FieldType::U64},
        {"i64", FieldType::I64},     {"f64", FieldType::F64},         {"date", FieldType::Date},
        {"bytes", FieldType::Bytes}, {"json", FieldType::JsonObject}, {"bool", FieldType::Bool},
        {"ip", FieldType::Ip}};
    for (const auto& [name, type] : named) {
      FieldDefinition field;
      field.name = name;
      field.type = type;
      fields.push_back(field);
    }
    return velk_indexer::build_schema(fields).value();
  }();
  return schema;
}

}  // namespace fuzz_support
