/*
 * Turns a JSON schema description into a search schema and describes a built schema as JSON again.
 * SchemaDefinition::from_json reads the field list through FieldDefinition::from_json, which fills
 * in defaults and stops at the first error. build_schema then adds the fields one by one, builds,
 * and checks the tokenizer names on the finished schema. describe_fields goes the other way,
 * working from the schema alone and not from the definitions it came from.
 */
#include "velk_indexer/schema/schema_definition.h"

#include <fmt/format.h>

#include <array>

#include "kestrix/tokenizer/tokenizer_manager.h"
#include "velk_indexer/rpc/record.h"

namespace velk_indexer {

namespace ks = kestrix::schema;

namespace {

// The order has to match the FieldType enumerators: field_type_name indexes this array with the
// enumerator's value, and field_type_from_name casts a position back to it.
constexpr std::array<std::string_view, 10> TYPE_NAMES = {"text", "str",   "u64",  "i64",  "f64",
                                                         "date", "bytes", "json", "bool", "ip"};

constexpr std::array<MemberSpec, 1> SCHEMA_MEMBERS = {{{"fields", true}}};

// The entries marked true are read below without a fallback value; the others get a default in
// FieldDefinition::from_json.
constexpr std::array<MemberSpec, 6> FIELD_MEMBERS = {{
    {"name", true},
    {"type", true},
    {"stored", false},
    {"indexed", false},
    {"fast", false},
    {"tokenizer", false},
}};
// Positions in FIELD_MEMBERS, so both lists must be reordered or extended together.
enum FieldMember : size_t { NAME, TYPE, STORED, INDEXED, FAST, TOKENIZER };

// Accepts two spellings of the same type, "u64" and {"u64": null}, and resolves both through
// by_name so that they share one error message.
JsonResult<FieldType> read_field_type(const Json& value, const std::string& what) {
  auto by_name = [&](const std::string& name) -> JsonResult<FieldType> {
    if (auto type = field_type_from_name(name)) return *type;
    return kx::Err(JsonError(fmt::format(
        "{}: unknown field type \"{}\", expected one of \"text\", \"str\", \"u64\", \"i64\", "
        "\"f64\", \"date\", \"bytes\", \"json\", \"bool\", \"ip\"",
        what, name)));
  };
  if (value.is_string()) return by_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // The size test runs first, so begin() is not dereferenced for an empty object.
    if (value.size() != 1 || !value.begin().value().is_null()) {
      return kx::Err(JsonError(fmt::format(
          "{}: expected an object with a field type name as its only key and null as its value",
          what)));
    }
    return by_name(value.begin().key());
  }
  return kx::Err(wrong_type_error(what, "a field type name", value));
}

ks::TextFieldIndexing indexing(std::string_view tokenizer, ks::IndexRecordOption record) {
  return ks::TextFieldIndexing{}.set_tokenizer(tokenizer).set_record(record).set_fieldnorms(true);
}

// Maps one definition to the builder call for its type. The tokenizer is used only by text and
// json fields; for the other types it has no effect.
kx::Result<ks::Field, kestrix::KestrixError> add_field(ks::SchemaBuilder& builder,
                                                       const FieldDefinition& def) {
  const ks::NumericOptions numeric{.indexed = def.indexed,
                                   .fieldnorms = def.indexed,
                                   .fast = def.fast,
                                   .stored = def.stored,
                                   .coerce = false};
  switch (def.type) {
    case FieldType::Text:
    case FieldType::Str: {
      ks::TextOptions options;
      // Without indexing the options stay unset, so the tokenizer name is dropped and
      // check_tokenizers passes over the field.
      if (def.indexed) {
        options.indexing =
            def.type == FieldType::Str
                ? indexing("raw", ks::IndexRecordOption::Basic)
                : indexing(def.tokenizer, ks::IndexRecordOption::WithFreqsAndPositions);
      }
      options.stored = def.stored;
      options.fast = ks::FastFieldTextOptions::enabled(def.fast);
      options.coerce = false;
      return builder.add_text_field(def.name, std::move(options));
    }
    case FieldType::U64: return builder.add_u64_field(def.name, numeric);
    case FieldType::I64: return builder.add_i64_field(def.name, numeric);
    case FieldType::F64: return builder.add_f64_field(def.name, numeric);
    case FieldType::Bool: return builder.add_bool_field(def.name, numeric);
    case FieldType::Date:
      return builder.add_date_field(def.name, ks::DateOptions{.indexed = def.indexed,
                                                              .fieldnorms = def.indexed,
                                                              .fast = def.fast,
                                                              .stored = def.stored});
    case FieldType::Bytes:
      // Unlike the other types, bytes fields get no fieldnorms even when indexed.
      return builder.add_bytes_field(
          def.name,
          ks::BytesOptions{
              .indexed = def.indexed, .fieldnorms = false, .fast = def.fast, .stored = def.stored});
    case FieldType::JsonObject: {
      ks::JsonObjectOptions options;
      options.stored = def.stored;
      if (def.indexed) {
        options.indexing = indexing(def.tokenizer, ks::IndexRecordOption::WithFreqsAndPositions);
      }
      options.fast = ks::FastFieldTextOptions::enabled(def.fast);
      options.expand_dots_enabled = false;
      return builder.add_json_field(def.name, std::move(options));
    }
    case FieldType::Ip:
      return builder.add_ip_addr_field(def.name, ks::IpAddrOptions{.fast = def.fast,
                                                                   .stored = def.stored,
                                                                   .indexed = def.indexed,
                                                                   .fieldnorms = def.indexed});
  }
  KX_ASSERT_MSG(false, "a field type outside the enumeration");
  return kx::Err(kestrix::KestrixError::InternalError{"unknown field type"});
}

// The number counts from zero, so the first field is reported as field 0.
AppError invalid_field(size_t number, std::string_view name, std::string_view why) {
  return AppError(AppError::InvalidSchema{fmt::format("field {} \"{}\": {}", number, name, why)});
}

// Every index of the service resolves its fields' analyzers by name in a new
// default registry, first when it builds a segment writer: a name missing
// there would fail every commit of the database, so it is refused now.
AppResult<void> check_tokenizers(const ks::Schema& schema) {
  const kestrix::tokenizer::TokenizerManager registry;
  const std::vector<ks::FieldEntry>& entries = schema.field_entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ks::TextFieldIndexing* indexing = entries[i].field_type().indexing_options();
    // Entries without indexing options have no tokenizer to check; the null test must stay ahead
    // of the registry lookup, which dereferences the pointer.
    if (indexing == nullptr || registry.get(indexing->tokenizer.name()).has_value()) continue;
    return kx::Err(invalid_field(
        i, entries[i].name(), fmt::format("unknown tokenizer \"{}\"", indexing->tokenizer.name())));
  }
  return {};
}

// The schema has one Str kind for both text and str, so the name is inferred from the tokenizer:
// "raw" reads as "str", while any other tokenizer, or no indexing at all, reads as "text". A text
// field defined with "raw" is therefore described as "str".
std::string_view describe_type(const ks::FieldEntry& entry) {
  const ks::FieldType& type = entry.field_type();
  switch (type.kind()) {
    case ks::FieldType::Kind::Str: {
      const ks::TextFieldIndexing* options = type.indexing_options();
      return options != nullptr && options->tokenizer.name() == "raw" ? "str" : "text";
    }
    case ks::FieldType::Kind::U64: return "u64";
    case ks::FieldType::Kind::I64: return "i64";
    case ks::FieldType::Kind::F64: return "f64";
    case ks::FieldType::Kind::Bool: return "bool";
    case ks::FieldType::Kind::Date: return "date";
    case ks::FieldType::Kind::Facet: return "facet";
    case ks::FieldType::Kind::Bytes: return "bytes";
    case ks::FieldType::Kind::JsonObject: return "json";
    case ks::FieldType::Kind::IpAddr: return "ip";
  }
  return "unknown";
}

}  // namespace

// The index is not range checked, so the argument must be a declared enumerator.
std::string_view field_type_name(FieldType type) { return TYPE_NAMES[static_cast<size_t>(type)]; }

// The match is exact and case-sensitive: "u64" is found, "U64" gives nullopt.
std::optional<FieldType> field_type_from_name(std::string_view name) {
  for (size_t i = 0; i < TYPE_NAMES.size(); ++i) {
    if (TYPE_NAMES[i] == name) return static_cast<FieldType>(i);
  }
  return std::nullopt;
}

// Each KX_TRY returns at the first failure, so one error is reported per call. A field given only
// as {"name": "id", "type": "u64"} comes out stored and indexed, not fast, with tokenizer
// "default".
JsonResult<FieldDefinition> FieldDefinition::from_json(Json& value, std::string_view what) {
  KX_TRY(Record record, Record::read(value, what, FIELD_MEMBERS));
  FieldDefinition def;
  KX_TRY(def.name, record.string(NAME));
  KX_TRY(def.type, read_field_type(*record.get(TYPE), record.path(TYPE)));
  KX_TRY(def.stored, record.boolean(STORED, true));
  KX_TRY(def.indexed, record.boolean(INDEXED, true));
  KX_TRY(def.fast, record.boolean(FAST, false));
  KX_TRY(def.tokenizer, record.string(TOKENIZER, "default"));
  return def;
}

JsonResult<SchemaDefinition> SchemaDefinition::from_json(Json& value, std::string_view what) {
  KX_TRY(Record record, Record::read(value, what, SCHEMA_MEMBERS));
  // Index 0 is "fields", the sole entry of SCHEMA_MEMBERS.
  Json& fields = *record.get(0);
  if (!fields.is_array()) return kx::Err(record.wrong_type(0, "an array"));
  SchemaDefinition def;
  def.fields.reserve(fields.size());
  // Extended with the position for each element, so an error in the third field carries a path
  // ending in [2].
  const std::string fields_path = record.path(0);
  for (size_t i = 0; i < fields.size(); ++i) {
    KX_TRY(FieldDefinition field,
           FieldDefinition::from_json(fields[i], fmt::format("{}[{}]", fields_path, i)));
    def.fields.push_back(std::move(field));
  }
  return def;
}

AppResult<ks::Schema> build_schema(const std::vector<FieldDefinition>& fields) {
  ks::SchemaBuilder builder;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Attaches the position and name of the current field to a builder error, which KX_TRY passes
    // through this function before returning it.
    const auto refused = [&](const kestrix::KestrixError& error) {
      return invalid_field(i, fields[i].name, error.to_string());
    };
    KX_TRY(, add_field(builder, fields[i]), refused);
  }
  // Building consumes the builder, and the tokenizer check comes afterwards because it reads the
  // entries of the finished schema.
  ks::Schema schema = std::move(builder).build();
  KX_TRY(check_tokenizers(schema));
  return schema;
}

Json describe_fields(const ks::Schema& schema) {
  // Starts as an explicit array, since a default Json is null and a schema without fields would
  // otherwise be described as null instead of [].
  Json out = Json::array();
  for (const auto& [field, entry] : schema.fields()) {
    // The tokenizer is not part of the output, so a definition with a custom one cannot be rebuilt
    // from this description.
    out.push_back(Json{{"name", entry.name()},
                       {"type", describe_type(entry)},
                       {"stored", entry.is_stored()},
                       {"indexed", entry.is_indexed()},
                       {"fast", entry.is_fast()}});
  }
  return out;
}

}  // namespace velk_indexer
