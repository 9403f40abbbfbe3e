/*
 * Describes what a field holds and how it is indexed. A FieldType pairs a kind with a variant of
 * option structs, and the queries here visit the variant so that callers need not know which
 * options apply. The four numeric kinds share NumericOptions, so only the kind tells U64 from F64,
 * and kind and variant must agree. Separate functions map codes to types, and types and kinds to
 * names.
 */
#include "kestrix/schema/field_type.h"

#include "kx/debug.h"
#include "kx/overloaded.h"

namespace kestrix::schema {

// The letter is not always the first of the name: 'b' is Bytes while Bool is 'o', 'f' is F64 while
// Facet is 'h', 'i' is I64 while IpAddr is 'p'. Other bytes give nullopt, which the caller must
// handle.
std::optional<Type> type_from_code(uint8_t code) {
  switch (code) {
    case 's': return Type::Str;
    case 'u': return Type::U64;
    case 'i': return Type::I64;
    case 'f': return Type::F64;
    case 'o': return Type::Bool;
    case 'd': return Type::Date;
    case 'h': return Type::Facet;
    case 'b': return Type::Bytes;
    case 'j': return Type::Json;
    case 'p': return Type::IpAddr;
    default: return std::nullopt;
  }
}

std::string_view debug_name(Type type) {
  switch (type) {
    case Type::Str: return "Str";
    case Type::U64: return "U64";
    case Type::I64: return "I64";
    case Type::F64: return "F64";
    case Type::Bool: return "Bool";
    case Type::Date: return "Date";
    case Type::Facet: return "Facet";
    case Type::Bytes: return "Bytes";
    case Type::Json: return "Json";
    case Type::IpAddr: return "IpAddr";
  }
  return "Str";
}

// The schema writer puts these names under "type" and the reader looks them up in TYPE_NAMES, so
// both must spell them alike. Str is "text" here, unlike in kind_name.
std::string_view FieldType::json_type_name(Kind kind) {
  switch (kind) {
    case Kind::Str: return "text";
    case Kind::U64: return "u64";
    case Kind::I64: return "i64";
    case Kind::F64: return "f64";
    case Kind::Bool: return "bool";
    case Kind::Date: return "date";
    case Kind::Facet: return "facet";
    case Kind::Bytes: return "bytes";
    case Kind::JsonObject: return "json_object";
    case Kind::IpAddr: return "ip_addr";
  }
  return "text";
}

std::string_view FieldType::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Str: return "Str";
    case Kind::U64: return "U64";
    case Kind::I64: return "I64";
    case Kind::F64: return "F64";
    case Kind::Bool: return "Bool";
    case Kind::Date: return "Date";
    case Kind::Facet: return "Facet";
    case Kind::Bytes: return "Bytes";
    case Kind::JsonObject: return "JsonObject";
    case Kind::IpAddr: return "IpAddr";
  }
  return "Str";
}

// Text and JSON fields count as indexed when indexing options are present; facets have no switch
// and are always indexed.
bool FieldType::is_indexed() const {
  return std::visit(kx::Overloaded{
                        [](const TextOptions& o) { return o.indexing.has_value(); },
                        [](const NumericOptions& o) { return o.indexed; },
                        [](const DateOptions& o) { return o.indexed; },
                        [](const FacetOptions&) { return true; },
                        [](const BytesOptions& o) { return o.indexed; },
                        [](const JsonObjectOptions& o) { return o.indexing.has_value(); },
                        [](const IpAddrOptions& o) { return o.indexed; },
                    },
                    options_);
}

bool FieldType::is_stored() const {
  // Needs no overloads because each options struct has a plain stored flag.
  return std::visit([](const auto& o) { return o.stored; }, options_);
}

bool FieldType::is_fast() const {
  // The exact overloads win over the generic one, which serves the structs whose fast member is a
  // plain bool.
  return std::visit(kx::Overloaded{
                        [](const TextOptions& o) { return o.fast.is_enabled(); },
                        [](const FacetOptions&) { return true; },
                        [](const JsonObjectOptions& o) { return o.fast.is_enabled(); },
                        [](const auto& o) { return o.fast; },
                    },
                    options_);
}

bool FieldType::has_fieldnorms() const {
  // Text, numeric and date fields need indexing as well as the flag: a numeric field with indexed
  // false and fieldnorms true gives false.
  return std::visit(
      kx::Overloaded{
          [](const TextOptions& o) { return o.indexing.has_value() && o.indexing->fieldnorms; },
          [](const NumericOptions& o) { return o.indexed && o.fieldnorms; },
          [](const DateOptions& o) { return o.indexed && o.fieldnorms; },
          [](const FacetOptions&) { return false; },
          [](const BytesOptions& o) { return o.fieldnorms; },
          [](const JsonObjectOptions&) { return false; },
          [](const IpAddrOptions& o) { return o.fieldnorms; },
      },
      options_);
}

// The pointer refers to the options held by this FieldType and must not outlive it. Null means
// either not indexed or a type without such options.
const TextFieldIndexing* FieldType::indexing_options() const {
  if (const auto* text = as_text()) return text->indexing ? &*text->indexing : nullptr;
  if (const auto* json = as_json_object()) return json->indexing ? &*json->indexing : nullptr;
  return nullptr;
}

const FastFieldTextOptions* FieldType::fast_field_text_options() const {
  if (const auto* text = as_text()) return &text->fast;
  if (const auto* json = as_json_object()) return &json->fast;
  return nullptr;
}

std::optional<IndexRecordOption> FieldType::index_record_option() const {
  // Text and JSON carry their own record level; other kinds give Basic once indexed.
  if (kind_ == Kind::Str || kind_ == Kind::JsonObject) {
    const TextFieldIndexing* indexing = indexing_options();
    if (indexing == nullptr) return std::nullopt;
    return indexing->record;
  }
  if (is_indexed()) return IndexRecordOption::Basic;
  return std::nullopt;
}

std::string FieldType::debug() const {
  return kx::DebugTuple(kind_name(kind_))
      .raw_field(std::visit([](const auto& o) { return o.debug(); }, options_))
      .finish();
}

}  // namespace kestrix::schema
