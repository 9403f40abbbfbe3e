/*
 * Gives the option structs their debug text and turns the index record level into its debug and
 * JSON names. Each debug() lists the members by name through a kx builder, handing over inner
 * options as fields. FastFieldTextOptions also answers whether fast is on and which tokenizer is
 * set, reading both from one variant.
 */
#include "kestrix/schema/bytes_options.h"
#include "kestrix/schema/date_options.h"
#include "kestrix/schema/facet_options.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/schema/ip_addr_options.h"
#include "kestrix/schema/json_object_options.h"
#include "kestrix/schema/numeric_options.h"
#include "kestrix/schema/text_options.h"
#include "kx/debug.h"
#include "kx/overloaded.h"

namespace kestrix::schema {
namespace {

// Capitalised names for debug text only; the JSON form has its own lower-case precision names.
std::string_view precision_debug_name(kestrix_common::DateTimePrecision precision) {
  switch (precision) {
    case kestrix_common::DateTimePrecision::Seconds: return "Seconds";
    case kestrix_common::DateTimePrecision::Milliseconds: return "Milliseconds";
    case kestrix_common::DateTimePrecision::Microseconds: return "Microseconds";
    case kestrix_common::DateTimePrecision::Nanoseconds: return "Nanoseconds";
  }
  // The switch has no default, so a compiler can warn when a new enumerator lacks a case; this
  // return serves only values outside the enum.
  return "Seconds";
}

}  // namespace

std::string_view debug_name(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::Basic: return "Basic";
    case IndexRecordOption::WithFreqs: return "WithFreqs";
    case IndexRecordOption::WithFreqsAndPositions: return "WithFreqsAndPositions";
  }
  return "Basic";
}

// The JSON reader finds these strings in RECORD_NAMES and casts the position back to the enum, so
// a name changed here must change there too.
std::string_view json_name(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::Basic: return "basic";
    case IndexRecordOption::WithFreqs: return "freq";
    case IndexRecordOption::WithFreqsAndPositions: return "position";
  }
  return "basic";
}

std::string TokenizerName::debug() const {
  return kx::DebugTuple("TokenizerName").field(name_).finish();
}

std::string TextFieldIndexing::debug() const {
  // debug_name() already gives finished text, so it goes through raw_field.
  return kx::DebugStruct("TextFieldIndexing")
      .raw_field("record", debug_name(record))
      .field("fieldnorms", fieldnorms)
      .field("tokenizer", tokenizer)
      .finish();
}

// Naming a tokenizer implies enabled; only the IsEnabled form can be off.
bool FastFieldTextOptions::is_enabled() const {
  return std::visit(kx::Overloaded{
                        [](const IsEnabled& v) { return v.enabled; },
                        [](const EnabledWithTokenizer&) { return true; },
                    },
                    kind_);
}

// A nullopt does not mean that fast is off: IsEnabled with true has no tokenizer name either. Ask
// is_enabled() for that.
std::optional<std::string_view> FastFieldTextOptions::tokenizer_name() const {
  if (const auto* with = std::get_if<EnabledWithTokenizer>(&kind_)) {
    return std::string_view(with->with_tokenizer.name());
  }
  return std::nullopt;
}

std::string FastFieldTextOptions::debug() const {
  return std::visit(
      kx::Overloaded{
          [](const IsEnabled& v) { return kx::DebugTuple("IsEnabled").field(v.enabled).finish(); },
          [](const EnabledWithTokenizer& v) {
            return kx::DebugStruct("EnabledWithTokenizer")
                .field("with_tokenizer", v.with_tokenizer)
                .finish();
          },
      },
      kind_);
}

std::string TextOptions::debug() const {
  return kx::DebugStruct("TextOptions")
      .field("indexing", indexing)
      .field("stored", stored)
      .field("fast", fast)
      .field("coerce", coerce)
      .finish();
}

std::string NumericOptions::debug() const {
  return kx::DebugStruct("NumericOptions")
      .field("indexed", indexed)
      .field("fieldnorms", fieldnorms)
      .field("fast", fast)
      .field("stored", stored)
      .field("coerce", coerce)
      .finish();
}

std::string DateOptions::debug() const {
  return kx::DebugStruct("DateOptions")
      .field("indexed", indexed)
      .field("fieldnorms", fieldnorms)
      .field("fast", fast)
      .field("stored", stored)
      .raw_field("precision", precision_debug_name(precision))
      .finish();
}

// Only stored can be chosen for a facet; FieldType reports facets as indexed and fast without
// asking the options.
std::string FacetOptions::debug() const {
  return kx::DebugStruct("FacetOptions").field("stored", stored).finish();
}

std::string BytesOptions::debug() const {
  return kx::DebugStruct("BytesOptions")
      .field("indexed", indexed)
      .field("fieldnorms", fieldnorms)
      .field("fast", fast)
      .field("stored", stored)
      .finish();
}

std::string JsonObjectOptions::debug() const {
  return kx::DebugStruct("JsonObjectOptions")
      .field("stored", stored)
      .field("indexing", indexing)
      .field("fast", fast)
      .field("expand_dots_enabled", expand_dots_enabled)
      .finish();
}

// Unlike in the numeric, date and bytes options, fast comes first; the JSON writer uses this same
// order for IP addresses.
std::string IpAddrOptions::debug() const {
  return kx::DebugStruct("IpAddrOptions")
      .field("fast", fast)
      .field("stored", stored)
      .field("indexed", indexed)
      .field("fieldnorms", fieldnorms)
      .finish();
}

}  // namespace kestrix::schema
