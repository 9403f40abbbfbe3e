// Reader and writer of the schema's JSON form; see docs/formats/schema_json.md.
#include "kestrix/schema/schema_json.h"

#include <fmt/core.h>

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kx/overloaded.h"

namespace kestrix::schema {
namespace {

using kestrix_common::backquoted_list;
using kestrix_common::DateTimePrecision;
using kestrix_common::JsonCursor;
using kestrix_common::JsonEvent;
using kestrix_common::JsonReadError;
using kestrix_common::JsonResult;
using Kind = JsonEvent::Kind;

// Indexed by FieldType::Kind: read_field_entry casts the position found here to a Kind, so the
// order must follow that enum. The spellings must equal those of json_type_name, or a written
// schema could not be read back.
constexpr std::array<std::string_view, FieldType::NUM_KINDS> TYPE_NAMES = {
    "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};
// read_indexing casts the position to IndexRecordOption, so the order must follow that enum; the
// spellings are those json_name writes.
constexpr std::array<std::string_view, 3> RECORD_NAMES = {"basic", "freq", "position"};
// read_flags casts the position to DateTimePrecision, so a new name must stand at the place its
// enum value has.
constexpr std::array<std::string_view, 4> PRECISION_NAMES = {"seconds", "milliseconds",
                                                             "microseconds", "nanoseconds"};

// Only builds the error; callers wrap it in kx::Err. The event passed is the EndObject of the
// object lacking the key, so the error is placed at its closing brace wherever the cursor is by
// then.
JsonReadError missing_field(const JsonCursor& cursor, const JsonEvent& end, std::string_view key) {
  return cursor.error_after(end, fmt::format("missing field `{}`", key));
}

// Reads an object whose known keys are `keys`: on_key(key) is called for each
// of them with the cursor at its value and must consume it. Other keys are
// skipped, even when given twice; a known key given twice fails with
// "duplicate field `key`". Returns the EndObject event.
template <class OnKey>
JsonResult<const JsonEvent*> read_keys(JsonCursor& cursor, std::string_view expected,
                                       std::span<const std::string_view> keys, OnKey&& on_key) {
  // read_fields names a key by its index in the table. Turning it back into text lets the
  // callbacks compare names, so the order of a table does not decide which branch runs.
  return cursor.read_fields(expected, keys, [&](size_t i) { return on_key(keys[i]); });
}

// A key must be listed in its table and also handled in the reader's callback: one missing from
// the table is skipped as unknown and never reaches the callback.
constexpr std::array<std::string_view, 3> INDEXING_KEYS = {"record", "fieldnorms", "tokenizer"};
constexpr std::array<std::string_view, 1> FAST_KEYS = {"with_tokenizer"};
constexpr std::array<std::string_view, 4> TEXT_KEYS = {"indexing", "stored", "fast", "coerce"};
constexpr std::array<std::string_view, 4> JSON_OBJECT_KEYS = {"stored", "indexing", "fast",
                                                              "expand_dots_enabled"};
constexpr std::array<std::string_view, 3> FIELD_ENTRY_KEYS = {"name", "type", "options"};

// An enumerated value: one of the names, or the variant number.
template <size_t N>
JsonResult<size_t> read_variant(JsonCursor& cursor, const std::array<std::string_view, N>& names) {
  // The token is consumed before it is judged, so the errors below point to the value itself.
  const JsonEvent& event = cursor.next();
  if (event.kind == Kind::String) {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == event.text) return i;
    }
    return kx::Err(cursor.error_after(
        event,
        fmt::format("unknown variant `{}`, expected one of {}", event.text,
                    backquoted_list(std::vector<std::string_view>(names.begin(), names.end())))));
  }
  if (event.kind == Kind::Unsigned) {
    // Compared in full width before the cast. With RECORD_NAMES, 2 means "position", while 3 fails
    // with "expected variant index 0 <= i < 3".
    if (event.unsigned_value < N) return static_cast<size_t>(event.unsigned_value);
    return kx::Err(cursor.error_after(
        event, fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}",
                           event.unsigned_value, N)));
  }
  // Signed and floating numbers end here too, since only an Unsigned event is taken as an index.
  return kx::Err(cursor.invalid_type(event, "variant identifier"));
}

// No key is required: whatever is absent keeps the default of TextFieldIndexing, so {"record":
// "freq"} sets the record level alone.
JsonResult<TextFieldIndexing> read_indexing(JsonCursor& cursor) {
  TextFieldIndexing indexing;
  KX_TRY(read_keys(cursor, "struct TextFieldIndexing", INDEXING_KEYS,
                   [&](std::string_view key) -> JsonResult<void> {
                     if (key == "record") {
                       KX_TRY(size_t record, read_variant(cursor, RECORD_NAMES));
                       indexing.record = static_cast<IndexRecordOption>(record);
                     } else if (key == "fieldnorms") {
                       KX_TRY(indexing.fieldnorms, cursor.read_bool());
                     } else if (key == "tokenizer") {
                       KX_TRY(std::string name, cursor.read_string());
                       indexing.tokenizer = TokenizerName(std::move(name));
                     } else {
                       // Keeps the rule that the callback consumes the value, should a key be
                       // added to the table without a branch here.
                       return cursor.skip_value();
                     }
                     return {};
                   }));
  return indexing;
}

// Absent indexing options are written as null (or left out).
JsonResult<std::optional<TextFieldIndexing>> read_optional_indexing(JsonCursor& cursor) {
  // Only peeks, because an object must still be in front of the cursor for read_indexing.
  if (cursor.peek().kind == Kind::Null) {
    cursor.next();
    return std::optional<TextFieldIndexing>();
  }
  KX_TRY(TextFieldIndexing indexing, read_indexing(cursor));
  return std::optional<TextFieldIndexing>(std::move(indexing));
}

// A boolean, or an object with a string "with_tokenizer"; anything else is
// refused as a whole, after the value has been read.
JsonResult<FastFieldTextOptions> read_fast_text(JsonCursor& cursor) {
  const JsonEvent& first = cursor.peek();
  if (first.kind == Kind::Bool) {
    cursor.next();
    return FastFieldTextOptions::enabled(first.boolean);
  }
  // The value is walked twice: once to find its end, and for an object once more from here to read
  // the tokenizer name.
  const size_t start = cursor.index();
  // An error met while skipping is returned as it is; the general message at the end is for values
  // that could be skipped but have the wrong shape.
  KX_TRY(cursor.skip_value());
  const size_t after = cursor.index();
  // Taken before the seek back, while the previous event is still the last one of this value; the
  // error is placed there.
  const JsonEvent& last = cursor.previous();
  if (first.kind == Kind::BeginObject) {
    cursor.seek(start);
    std::optional<std::string> with_tokenizer;
    auto read = read_keys(cursor, "struct EnabledWithTokenizer", FAST_KEYS,
                          [&](std::string_view key) -> JsonResult<void> {
                            if (key != "with_tokenizer") return cursor.skip_value();
                            KX_TRY(std::string name, cursor.read_string());
                            with_tokenizer = std::move(name);
                            return {};
                          });
    // A failed read can stop in the middle of the object, so the cursor is set past the value in
    // either case.
    cursor.seek(after);
    // An empty object reads without error but has no name, and {"with_tokenizer": 1} fails to
    // read; both get the general message below.
    if (read.is_ok() && with_tokenizer.has_value()) {
      return FastFieldTextOptions::with_tokenizer(std::move(*with_tokenizer));
    }
  }
  return kx::Err(cursor.error_after(
      last, "data did not match any variant of untagged enum FastFieldTextOptions"));
}

// Every key may be left out, so {} yields the default TextOptions.
JsonResult<TextOptions> read_text_options(JsonCursor& cursor) {
  TextOptions options;
  KX_TRY(read_keys(cursor, "struct TextOptions", TEXT_KEYS,
                   [&](std::string_view key) -> JsonResult<void> {
                     if (key == "indexing") {
                       KX_TRY(options.indexing, read_optional_indexing(cursor));
                     } else if (key == "stored") {
                       KX_TRY(options.stored, cursor.read_bool());
                     } else if (key == "fast") {
                       KX_TRY(options.fast, read_fast_text(cursor));
                     } else if (key == "coerce") {
                       KX_TRY(options.coerce, cursor.read_bool());
                     } else {
                       return cursor.skip_value();
                     }
                     return {};
                   }));
  return options;
}

// The flags of the numeric, date, facet, bytes and IP address options, as
// read: absent, and for fieldnorms also null.
struct FlagsRead {
  std::optional<bool> indexed;
  // Three states: outer empty for an absent key, inner empty for null, otherwise the value read.
  std::optional<std::optional<bool>> fieldnorms;
  std::optional<bool> fast;
  std::optional<bool> stored;
  std::optional<bool> coerce;
  std::optional<DateTimePrecision> precision;
};

// Selects in read_flags which keys are known and whether fieldnorms may be null.
enum class FlagSet { Numeric, Date, Facet, Bytes, IpAddr };

// Reads an options object of flags. fieldnorms may be null where it defaults
// to indexed (numbers, bytes).
JsonResult<const JsonEvent*> read_flags(JsonCursor& cursor, std::string_view expected, FlagSet set,
                                        FlagsRead& flags) {
  const bool optional_fieldnorms = set == FlagSet::Numeric || set == FlagSet::Bytes;
  // "stored" alone for facets; "coerce" for numbers only, "precision" for
  // dates only.
  std::vector<std::string_view> keys = {"stored"};
  // Numbers thus know stored, indexed, fieldnorms, fast and coerce. A key outside the set is
  // skipped, not refused, so "precision" in a numeric field has no effect.
  if (set != FlagSet::Facet) keys.insert(keys.end(), {"indexed", "fieldnorms", "fast"});
  if (set == FlagSet::Numeric) keys.push_back("coerce");
  if (set == FlagSet::Date) keys.push_back("precision");
  return read_keys(cursor, expected, keys, [&](std::string_view key) -> JsonResult<void> {
    if (key == "stored") {
      KX_TRY(bool stored, cursor.read_bool());
      flags.stored = stored;
      return {};
    }
    if (set == FlagSet::Facet) return cursor.skip_value();
    if (key == "indexed") {
      KX_TRY(bool indexed, cursor.read_bool());
      flags.indexed = indexed;
    } else if (key == "fieldnorms") {
      if (optional_fieldnorms) {
        KX_TRY(std::optional<bool> fieldnorms, cursor.read_optional_bool());
        flags.fieldnorms = fieldnorms;
      } else {
        KX_TRY(bool fieldnorms, cursor.read_bool());
        // The inner optional is always set here, which lets read_date and read_ip_addr dereference
        // twice once the key is known to be present.
        flags.fieldnorms = std::optional<bool>(fieldnorms);
      }
    } else if (key == "fast") {
      KX_TRY(bool fast, cursor.read_bool());
      flags.fast = fast;
    } else if (key == "coerce" && set == FlagSet::Numeric) {
      KX_TRY(bool coerce, cursor.read_bool());
      flags.coerce = coerce;
    } else if (key == "precision" && set == FlagSet::Date) {
      KX_TRY(size_t precision, read_variant(cursor, PRECISION_NAMES));
      flags.precision = static_cast<DateTimePrecision>(precision);
    } else {
      return cursor.skip_value();
    }
    return {};
  });
}

// The first of the required keys that is absent, in table order.
JsonResult<void> require(const JsonCursor& cursor, const JsonEvent& end,
                         std::initializer_list<std::pair<std::string_view, bool>> keys) {
  // Only the first gap is reported: for an empty numeric object that is "indexed", although
  // "stored" is absent as well.
  for (const auto& [key, present] : keys) {
    if (!present) return kx::Err(missing_field(cursor, end, key));
  }
  return {};
}

// Shared by the three number kinds and booleans. "indexed" and "stored" must be given; fast and
// coerce default to false.
JsonResult<FieldType> read_numeric(JsonCursor& cursor, FieldType::Kind kind) {
  FlagsRead f;
  KX_TRY(const JsonEvent* end,
         read_flags(cursor, "struct NumericOptionsDeser", FlagSet::Numeric, f));
  // Must run before the values are taken out below, since dereferencing an empty optional is
  // undefined.
  KX_TRY(require(cursor, *end,
                 {{"indexed", f.indexed.has_value()}, {"stored", f.stored.has_value()}}));
  NumericOptions o;
  o.indexed = *f.indexed;
  // The first value_or merges absent and null, the second falls back to indexed. With indexed
  // true, a null fieldnorms becomes true; an explicit false stays false.
  o.fieldnorms = f.fieldnorms.value_or(std::nullopt).value_or(o.indexed);
  o.fast = f.fast.value_or(false);
  o.stored = *f.stored;
  o.coerce = f.coerce.value_or(false);
  switch (kind) {
    case FieldType::Kind::U64: return FieldType::u64(o);
    case FieldType::Kind::I64: return FieldType::i64(o);
    case FieldType::Kind::F64: return FieldType::f64(o);
    // Stands for Bool, the only other kind read_options sends here.
    default: return FieldType::boolean(o);
  }
}

// Unlike for numbers, fieldnorms has no fallback: it must be present and cannot be null. A missing
// precision means seconds.
JsonResult<FieldType> read_date(JsonCursor& cursor) {
  FlagsRead f;
  KX_TRY(const JsonEvent* end, read_flags(cursor, "struct DateOptions", FlagSet::Date, f));
  KX_TRY(require(cursor, *end,
                 {{"indexed", f.indexed.has_value()},
                  {"fieldnorms", f.fieldnorms.has_value()},
                  {"stored", f.stored.has_value()}}));
  DateOptions o;
  o.indexed = *f.indexed;
  o.fieldnorms = **f.fieldnorms;
  o.fast = f.fast.value_or(false);
  o.stored = *f.stored;
  o.precision = f.precision.value_or(DateTimePrecision::Seconds);
  return FieldType::date(o);
}

// "indexed" or "fast" in a facet's options is skipped as unknown; FieldType treats facets as both
// in any case.
JsonResult<FieldType> read_facet(JsonCursor& cursor) {
  FlagsRead f;
  KX_TRY(const JsonEvent* end, read_flags(cursor, "struct FacetOptions", FlagSet::Facet, f));
  KX_TRY(require(cursor, *end, {{"stored", f.stored.has_value()}}));
  return FieldType::facet(FacetOptions{*f.stored});
}

// Here "fast" is required, while for numbers it defaults to false; fieldnorms falls back to
// indexed as it does there.
JsonResult<FieldType> read_bytes(JsonCursor& cursor) {
  FlagsRead f;
  KX_TRY(const JsonEvent* end, read_flags(cursor, "struct BytesOptionsDeser", FlagSet::Bytes, f));
  KX_TRY(require(cursor, *end,
                 {{"indexed", f.indexed.has_value()},
                  {"fast", f.fast.has_value()},
                  {"stored", f.stored.has_value()}}));
  BytesOptions o;
  o.indexed = *f.indexed;
  o.fieldnorms = f.fieldnorms.value_or(std::nullopt).value_or(o.indexed);
  o.fast = *f.fast;
  o.stored = *f.stored;
  return FieldType::bytes(o);
}

// All four flags are required, so no default applies. The order of the list decides which gap is
// named first.
JsonResult<FieldType> read_ip_addr(JsonCursor& cursor) {
  FlagsRead f;
  KX_TRY(const JsonEvent* end, read_flags(cursor, "struct IpAddrOptions", FlagSet::IpAddr, f));
  KX_TRY(require(cursor, *end,
                 {{"fast", f.fast.has_value()},
                  {"stored", f.stored.has_value()},
                  {"indexed", f.indexed.has_value()},
                  {"fieldnorms", f.fieldnorms.has_value()}}));
  IpAddrOptions o;
  o.fast = *f.fast;
  o.stored = *f.stored;
  o.indexed = *f.indexed;
  o.fieldnorms = **f.fieldnorms;
  return FieldType::ip_addr(o);
}

// Values are gathered in optionals first, so that an absent "stored" or "fast" can be told from a
// given one.
JsonResult<FieldType> read_json_object(JsonCursor& cursor) {
  std::optional<bool> stored;
  std::optional<TextFieldIndexing> indexing;
  std::optional<FastFieldTextOptions> fast;
  std::optional<bool> expand_dots;
  KX_TRY(const JsonEvent* end, read_keys(cursor, "struct JsonObjectOptions", JSON_OBJECT_KEYS,
                                         [&](std::string_view key) -> JsonResult<void> {
                                           if (key == "stored") {
                                             KX_TRY(bool value, cursor.read_bool());
                                             stored = value;
                                           } else if (key == "indexing") {
                                             // Null and an absent key both leave this empty,
                                             // meaning not indexed, which is why "indexing" is not
                                             // among the required keys.
                                             KX_TRY(indexing, read_optional_indexing(cursor));
                                           } else if (key == "fast") {
                                             KX_TRY(FastFieldTextOptions value,
                                                    read_fast_text(cursor));
                                             fast = std::move(value);
                                           } else if (key == "expand_dots_enabled") {
                                             KX_TRY(bool value, cursor.read_bool());
                                             expand_dots = value;
                                           } else {
                                             return cursor.skip_value();
                                           }
                                           return {};
                                         }));
  KX_TRY(require(cursor, *end, {{"stored", stored.has_value()}, {"fast", fast.has_value()}}));
  JsonObjectOptions o;
  o.stored = *stored;
  o.indexing = std::move(indexing);
  o.fast = std::move(*fast);
  o.expand_dots_enabled = expand_dots.value_or(false);
  return FieldType::json_object(std::move(o));
}

// The shape of the options depends on the kind, so the type must be known before the cursor is
// placed at the options.
JsonResult<FieldType> read_options(JsonCursor& cursor, FieldType::Kind kind) {
  switch (kind) {
    case FieldType::Kind::Str: {
      KX_TRY(TextOptions options, read_text_options(cursor));
      return FieldType::str(std::move(options));
    }
    case FieldType::Kind::U64:
    case FieldType::Kind::I64:
    case FieldType::Kind::F64:
    case FieldType::Kind::Bool: return read_numeric(cursor, kind);
    case FieldType::Kind::Date: return read_date(cursor);
    case FieldType::Kind::Facet: return read_facet(cursor);
    case FieldType::Kind::Bytes: return read_bytes(cursor);
    case FieldType::Kind::JsonObject: return read_json_object(cursor);
    case FieldType::Kind::IpAddr: return read_ip_addr(cursor);
  }
  return read_ip_addr(cursor);
}

// One field object. "name" is read where it stands; "type" and "options"
// are set aside and read once the object has ended.
JsonResult<std::pair<FieldEntry, const JsonEvent*>> read_field_entry(JsonCursor& cursor) {
  // Keys may come in any order. In {"options": {...}, "type": "u64", "name": "id"} the options
  // stand before the type that says how to read them, so only positions are kept for these two.
  std::optional<std::string> name;
  std::optional<size_t> type_at;
  std::optional<size_t> options_at;
  KX_TRY(const JsonEvent* end, read_keys(cursor, "struct FieldEntry", FIELD_ENTRY_KEYS,
                                         [&](std::string_view key) -> JsonResult<void> {
                                           if (key == "name") {
                                             KX_TRY(std::string value, cursor.read_string());
                                             name = std::move(value);
                                             return {};
                                           }
                                           if (key == "type") type_at = cursor.index();
                                           if (key == "options") options_at = cursor.index();
                                           // Steps over the value for now; an error found while
                                           // skipping it is already returned here.
                                           return cursor.skip_value();
                                         }));
  if (!name.has_value()) return kx::Err(missing_field(cursor, *end, "name"));
  if (!type_at.has_value()) return kx::Err(missing_field(cursor, *end, "type"));
  // The position just past the whole field object, to return to after the jumps back.
  const size_t resume = cursor.index();
  cursor.seek(*type_at);
  KX_TRY(size_t kind, read_variant(cursor, TYPE_NAMES));
  // Checked only after the type has been read, so an unknown type is reported ahead of missing
  // options.
  if (!options_at.has_value()) return kx::Err(missing_field(cursor, *end, "options"));
  cursor.seek(*options_at);
  KX_TRY(FieldType field_type, read_options(cursor, static_cast<FieldType::Kind>(kind)));
  // Without this the cursor would stay behind the options value, inside the object, and the array
  // loop would go on from there.
  cursor.seek(resume);
  // The end event goes along so that read_schema can place an error from adding the field at this
  // object.
  return std::pair<FieldEntry, const JsonEvent*>(
      FieldEntry(std::move(*name), std::move(field_type)), end);
}

// ordered_json keeps keys in the order of insertion, so these statements fix the order in the
// output.
nlohmann::ordered_json indexing_json(const TextFieldIndexing& indexing) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["record"] = json_name(indexing.record);
  out["fieldnorms"] = indexing.fieldnorms;
  out["tokenizer"] = indexing.tokenizer.name();
  return out;
}

// Writes the two forms that read_fast_text accepts: a plain boolean, or an object with
// "with_tokenizer".
nlohmann::ordered_json fast_text_json(const FastFieldTextOptions& fast) {
  return std::visit(kx::Overloaded{
                        [](const FastFieldTextOptions::IsEnabled& v) {
                          return nlohmann::ordered_json(v.enabled);
                        },
                        [](const FastFieldTextOptions::EnabledWithTokenizer& v) {
                          nlohmann::ordered_json out = nlohmann::ordered_json::object();
                          out["with_tokenizer"] = v.with_tokenizer.name();
                          return out;
                        },
                    },
                    fast.kind());
}

// Exactly one accessor is expected to match the type. The numeric branch serves U64, I64, F64 and
// Bool alike, since the kind is written separately as "type".
nlohmann::ordered_json options_json(const FieldType& type) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const TextOptions* text = type.as_text()) {
    // Left out when absent, whereas the JSON object branch writes null; read_optional_indexing and
    // the defaults cover both.
    if (text->indexing.has_value()) out["indexing"] = indexing_json(*text->indexing);
    out["stored"] = text->stored;
    out["fast"] = fast_text_json(text->fast);
    if (text->coerce) out["coerce"] = true;
  } else if (const NumericOptions* numeric = type.as_numeric()) {
    out["indexed"] = numeric->indexed;
    out["fieldnorms"] = numeric->fieldnorms;
    out["fast"] = numeric->fast;
    out["stored"] = numeric->stored;
    // Written only when true; read_numeric takes a missing key as false, so nothing is lost.
    if (numeric->coerce) out["coerce"] = true;
  } else if (const DateOptions* date = type.as_date()) {
    out["indexed"] = date->indexed;
    out["fieldnorms"] = date->fieldnorms;
    out["fast"] = date->fast;
    out["stored"] = date->stored;
    out["precision"] = kestrix_common::precision_name(date->precision);
  } else if (const FacetOptions* facet = type.as_facet()) {
    out["stored"] = facet->stored;
  } else if (const BytesOptions* bytes = type.as_bytes()) {
    out["indexed"] = bytes->indexed;
    out["fieldnorms"] = bytes->fieldnorms;
    out["fast"] = bytes->fast;
    out["stored"] = bytes->stored;
  } else if (const JsonObjectOptions* json = type.as_json_object()) {
    out["stored"] = json->stored;
    out["indexing"] = json->indexing.has_value() ? indexing_json(*json->indexing) : nullptr;
    out["fast"] = fast_text_json(json->fast);
    out["expand_dots_enabled"] = json->expand_dots_enabled;
  } else if (const IpAddrOptions* ip = type.as_ip_addr()) {
    out["fast"] = ip->fast;
    out["stored"] = ip->stored;
    out["indexed"] = ip->indexed;
    out["fieldnorms"] = ip->fieldnorms;
  }
  return out;
}

}  // namespace

// Reads an array of field objects and adds each to the builder in turn, so a field's place in the
// array becomes its id. The first failing entry ends the read and no schema is returned.
kestrix_common::JsonResult<Schema> read_schema(kestrix_common::JsonCursor& cursor) {
  SchemaBuilder builder;
  KX_TRY(cursor.read_array("struct Schema", [&]() -> JsonResult<void> {
    using EntryRead = std::pair<FieldEntry, const JsonEvent*>;
    KX_TRY(EntryRead read, read_field_entry(cursor));
    KX_TRY(, builder.add_field(std::move(read.first)), [&](const KestrixError& e) {
      // A SchemaError, such as a duplicate name, is shown by its bare text and other kinds by
      // to_string(). Either way the position is the closing brace of the field object.
      const auto* schema_error = std::get_if<KestrixError::SchemaError>(&e.kind());
      return cursor.error_after(*read.second,
                                schema_error != nullptr ? schema_error->text : e.to_string());
    });
    return {};
  }));
  // build() can be called only on an rvalue, hence the move.
  return std::move(builder).build();
}

kestrix_common::JsonResult<Schema> schema_from_json(std::string_view text) {
  return kestrix_common::read_document(text,
                                       [](JsonCursor& cursor) { return read_schema(cursor); });
}

// Fields are written in the order field_entries() gives them, which matters because read_schema
// numbers fields by their place in the array.
nlohmann::ordered_json schema_to_json(const Schema& schema) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const FieldEntry& entry : schema.field_entries()) {
    nlohmann::ordered_json field = nlohmann::ordered_json::object();
    field["name"] = entry.name();
    field["type"] = entry.field_type().json_type_name();
    field["options"] = options_json(entry.field_type());
    out.push_back(std::move(field));
  }
  return out;
}

// A negative indent gives one compact line, 0 or more breaks lines. Non-ASCII text is written as
// it is, and invalid UTF-8 in a name is replaced by U+FFFD, where the default handler would throw.
std::string schema_to_json_text(const Schema& schema, int indent) {
  return schema_to_json(schema).dump(indent, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrix::schema
