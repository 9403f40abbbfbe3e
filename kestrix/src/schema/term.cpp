// Term bytes; the layout is in docs/formats/term.md.
#include "kestrix/schema/term.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>

#include "kestrix_common/json_path_writer.h"
#include "kx/debug.h"
#include "kx/utf8.h"

namespace kestrix::schema {
namespace {

// Prefix and one 8-byte value.
constexpr size_t NUMERIC_TERM_CAPACITY = TERM_METADATA_LENGTH + 8;

// Writes the most significant byte first, so comparing the bytes from left to right gives the same
// order as comparing the numbers. The loop fills from the end: 258 ends in the bytes 1, 2. The
// caller must provide 8 writable bytes.
void put_u64_be(uint8_t* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The inverse of put_u64_be. It reads exactly 8 bytes and does no length check, so callers must
// check first, as fast_value does.
uint64_t get_u64_be(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

KestrixError invalid_type_code() {
  return DataCorruption::comment_only("The term has an invalid type code");
}

// Copies nothing; the view is valid only as long as the bytes behind it.
std::string_view as_chars(std::span<const uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Date terms hold whole seconds (truncated toward zero), encoded as I64.
uint64_t date_to_u64(kestrix_common::DateTime value) {
  // Only the precision is seconds; the stored unit stays nanoseconds. A time of 1.5 s becomes
  // 1000000000, which as_date reads back with from_timestamp_nanos.
  return i64_to_u64(
      value.truncate(kestrix_common::DateTimePrecision::Seconds).into_timestamp_nanos());
}

}  // namespace

// Formats an address as text in three steps: split it into eight 16-bit groups, find the zero run
// to shorten, then print lowercase hex without leading zeros. Addresses of the ::ffff: form are
// handled first and end in dotted decimal.
std::string ipv6_to_string(const Ipv6Bytes& addr) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  if (mapped) {
    return fmt::format("::ffff:{}.{}.{}.{}", addr[12], addr[13], addr[14], addr[15]);
  }
  // The longest run of zero groups, the first one on ties; a single zero
  // group is not shortened.
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    // j ends one past the zero run, so j - i is its length. The strict comparison below is what
    // keeps the first of two equal runs.
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Skips the rest of the run; the loop's own ++i takes the last step. For
      // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so i goes to 6, then 7, and the
      // output is 2001:db8::1.
      i += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no second separator is added. An address of
    // zeros only prints just "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

// Prints the shortest digits that read back as the same double, and keeps a mark that it is a
// float: 3 prints as 3.0. NaN and infinities are handled first, since the range tests below are
// meant for finite values.
std::string f64_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  const double abs = std::fabs(v);
  // Zero is excluded, or it would count as smaller than 1e-4 and take the exponential form; it
  // prints as 0.0.
  if (abs != 0 && (abs < 1e-4 || abs >= 1e16)) {
    // Shortest digits in exponential form, written as 1.5e-5 / 1e16.
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string text(buf, end);
    // to_chars writes a sign and at least two exponent digits. 1.5e-05 splits into "1.5" and
    // "-05"; the sign is noted and removed, the leading zero is dropped, and the result is 1.5e-5.
    // A plus sign disappears, so 1e+16 becomes 1e16.
    const size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  std::string text(buf, end);
  // Whole numbers come back from to_chars without a point.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// The first byte is the type code. Empty bytes and an unknown code give the same error.
kx::Result<Type, KestrixError> ValueBytes::typ() const {
  if (bytes_.empty()) return kx::Err(invalid_type_code());
  const std::optional<Type> type = type_from_code(bytes_[0]);
  if (!type.has_value()) return kx::Err(invalid_type_code());
  return *type;
}

// Shared reader for the types stored as 8 bytes. It wants exactly nine bytes and a matching code,
// so a wrong type, a short value or trailing bytes all give std::nullopt. The callers then turn
// the raw bits into their own type.
std::optional<uint64_t> ValueBytes::fast_value(Type type) const {
  if (bytes_.size() != 1 + 8 || bytes_[0] != to_code(type)) return std::nullopt;
  return get_u64_be(bytes_.data() + 1);
}

std::optional<uint64_t> ValueBytes::as_u64() const { return fast_value(Type::U64); }

std::optional<int64_t> ValueBytes::as_i64() const {
  const auto v = fast_value(Type::I64);
  if (!v) return std::nullopt;
  return u64_to_i64(*v);
}

std::optional<double> ValueBytes::as_f64() const {
  const auto v = fast_value(Type::F64);
  if (!v) return std::nullopt;
  return u64_to_f64(*v);
}

std::optional<bool> ValueBytes::as_bool() const {
  const auto v = fast_value(Type::Bool);
  if (!v) return std::nullopt;
  // Writing stores 1 or 0, but reading takes any nonzero value as true.
  return *v != 0;
}

std::optional<kestrix_common::DateTime> ValueBytes::as_date() const {
  const auto v = fast_value(Type::Date);
  if (!v) return std::nullopt;
  return kestrix_common::DateTime::from_timestamp_nanos(u64_to_i64(*v));
}

// The returned view points into the term bytes and must not outlive them. Bytes that are not valid
// UTF-8 give std::nullopt.
std::optional<std::string_view> ValueBytes::as_str() const {
  if (bytes_.empty() || bytes_[0] != to_code(Type::Str)) return std::nullopt;
  const std::string_view text = as_chars(value_bytes());
  if (!kx::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<Facet> ValueBytes::as_facet() const {
  if (bytes_.empty() || bytes_[0] != to_code(Type::Facet)) return std::nullopt;
  const std::string_view text = as_chars(value_bytes());
  if (!kx::is_valid_utf8(text)) return std::nullopt;
  return Facet::from_encoded_string(std::string(text));
}

std::optional<std::span<const uint8_t>> ValueBytes::as_bytes() const {
  if (bytes_.empty() || bytes_[0] != to_code(Type::Bytes)) return std::nullopt;
  return value_bytes();
}

std::optional<Ipv6Bytes> ValueBytes::as_ip_addr() const {
  if (bytes_.size() != 1 + 16 || bytes_[0] != to_code(Type::IpAddr)) return std::nullopt;
  Ipv6Bytes addr;
  std::memcpy(addr.data(), bytes_.data() + 1, addr.size());
  return addr;
}

// Splits a JSON value laid out as type code, path, end marker, then a nested value with its own
// type code. The first marker ends the path, so later bytes of the same value stay in the leaf.
// Both returned parts are views into the same bytes, and the leaf's code is not checked here.
std::optional<std::pair<std::string_view, ValueBytes>> ValueBytes::as_json() const {
  if (bytes_.empty() || bytes_[0] != to_code(Type::Json)) return std::nullopt;
  const std::span<const uint8_t> rest = value_bytes();
  const std::string_view chars = as_chars(rest);
  const size_t end_of_path = chars.find(static_cast<char>(JSON_END_OF_PATH));
  if (end_of_path == std::string_view::npos) return std::nullopt;
  const std::string_view path = chars.substr(0, end_of_path);
  if (!kx::is_valid_utf8(path)) return std::nullopt;
  return std::pair<std::string_view, ValueBytes>(path, ValueBytes(rest.subspan(end_of_path + 1)));
}

// Fails only when a type code is invalid, in the value itself or in a JSON leaf. If the code is
// known but the value does not decode, the text simply ends after "type=..., ".
kx::Result<std::string, KestrixError> ValueBytes::try_debug() const {
  KX_TRY(Type type, typ());
  std::string out = fmt::format("type={}, ", debug_name(type));
  switch (type) {
    case Type::Str:
      if (auto v = as_str()) out += kx::quote(*v);
      break;
    case Type::U64:
      if (auto v = as_u64()) out += std::to_string(*v);
      break;
    case Type::I64:
      if (auto v = as_i64()) out += std::to_string(*v);
      break;
    case Type::F64:
      if (auto v = as_f64()) out += f64_debug(*v);
      break;
    case Type::Bool:
      if (auto v = as_bool()) out += *v ? "true" : "false";
      break;
    case Type::Date:
      if (auto v = as_date()) out += v->debug();
      break;
    case Type::Facet:
      if (auto v = as_facet()) out += v->debug();
      break;
    case Type::Bytes:
      if (auto v = as_bytes()) {
        out += '[';
        for (size_t i = 0; i < v->size(); ++i) {
          if (i > 0) out += ", ";
          out += std::to_string((*v)[i]);
        }
        out += ']';
      }
      break;
    case Type::IpAddr:
      if (auto v = as_ip_addr()) out += ipv6_to_string(*v);
      break;
    case Type::Json:
      if (auto v = as_json()) {
        // Copied because the separators are replaced with dots for display; the term bytes stay
        // unchanged.
        std::string path(v->first);
        for (char& c : path) {
          if (c == kestrix_common::JSON_PATH_SEGMENT_SEP) c = '.';
        }
        out += "path=" + path + ", ";
        // The leaf's own debug form; a JSON leaf inside a JSON leaf would only
        // come from damaged bytes, so nesting is not followed.
        if (v->second.typ().is_ok() && *v->second.typ() == Type::Json) {
          out += "type=Json, ";
        } else {
          // This call goes at most one level deep, since a JSON leaf is caught by the branch
          // above. An invalid leaf code makes the whole call fail.
          KX_TRY(std::string leaf, v->second.try_debug());
          out += leaf;
        }
      }
      break;
  }
  return out;
}

// Reads the big-endian id that set_field_and_type writes. Fewer than four bytes give std::nullopt,
// which the debug functions print as field 0.
std::optional<Field> TermView::field() const {
  if (bytes_.size() < 4) return std::nullopt;
  return Field(static_cast<uint32_t>(bytes_[0]) << 24 | static_cast<uint32_t>(bytes_[1]) << 16 |
               static_cast<uint32_t>(bytes_[2]) << 8 | static_cast<uint32_t>(bytes_[3]));
}

kx::Result<std::string, KestrixError> TermView::try_debug() const {
  const std::optional<Field> f = field();
  KX_TRY(std::string value, this->value().try_debug());
  return fmt::format("Term(field={}, {})", f ? f->field_id() : 0, value);
}

// Unlike try_debug this yields text in either case: when the value has an invalid type code, the
// error message takes its place.
std::string TermView::debug() const {
  auto checked = try_debug();
  if (checked.is_ok()) return std::move(checked).value();
  const std::optional<Field> f = field();
  return fmt::format("Term(field={}, {})", f ? f->field_id() : 0, checked.error().to_string());
}

// The capacity counts value bytes only; room for the metadata is added here. The metadata starts
// as zeros, so the factories below set field and type before the value.
Term Term::with_capacity(size_t value_capacity) {
  Term term;
  // Filled before reserving: a resize after the reserve makes g++ 12 warn
  // (-Warray-bounds) about a copy that cannot happen.
  term.bytes_.assign(TERM_METADATA_LENGTH, 0);
  term.bytes_.reserve(TERM_METADATA_LENGTH + value_capacity);
  return term;
}

// Reserves room for an 8-byte value, so the numeric setters that follow need not grow the buffer.
Term Term::with_type_and_field(Type type, Field field) {
  Term term = with_capacity(NUMERIC_TERM_CAPACITY - TERM_METADATA_LENGTH);
  term.set_field_and_type(field, type);
  return term;
}

Term Term::from_field_u64(Field field, uint64_t value) {
  Term term = with_type_and_field(Type::U64, field);
  term.set_u64(value);
  return term;
}

Term Term::from_field_i64(Field field, int64_t value) {
  Term term = with_type_and_field(Type::I64, field);
  term.set_i64(value);
  return term;
}

Term Term::from_field_f64(Field field, double value) {
  Term term = with_type_and_field(Type::F64, field);
  term.set_f64(value);
  return term;
}

Term Term::from_field_bool(Field field, bool value) {
  Term term = with_type_and_field(Type::Bool, field);
  term.set_bool(value);
  return term;
}

Term Term::from_field_date(Field field, kestrix_common::DateTime value) {
  Term term = with_type_and_field(Type::Date, field);
  term.set_date(value);
  return term;
}

Term Term::from_field_text(Field field, std::string_view text) {
  Term term = with_capacity(text.size());
  term.set_field_and_type(field, Type::Str);
  term.set_text(text);
  return term;
}

Term Term::from_facet(Field field, const Facet& facet) {
  // The facet is stored in its encoded form, which as_facet hands back to from_encoded_string.
  const std::string& encoded = facet.encoded_str();
  Term term = with_capacity(encoded.size());
  term.set_field_and_type(field, Type::Facet);
  term.set_text(encoded);
  return term;
}

Term Term::from_field_bytes(Field field, std::span<const uint8_t> bytes) {
  Term term = with_capacity(bytes.size());
  term.set_field_and_type(field, Type::Bytes);
  term.set_bytes(bytes);
  return term;
}

Term Term::from_field_ip_addr(Field field, const Ipv6Bytes& addr) {
  Term term = with_capacity(addr.size());
  term.set_field_and_type(field, Type::IpAddr);
  term.set_ip_addr(addr);
  return term;
}

// Resizing to the metadata length drops any value already present, so this must run before a value
// setter. The id is written big-endian, which makes terms sort by field first, then by type code.
void Term::set_field_and_type(Field field, Type type) {
  bytes_.resize(TERM_METADATA_LENGTH);
  const uint32_t id = field.field_id();
  bytes_[0] = static_cast<uint8_t>(id >> 24);
  bytes_[1] = static_cast<uint8_t>(id >> 16);
  bytes_[2] = static_cast<uint8_t>(id >> 8);
  bytes_[3] = static_cast<uint8_t>(id);
  bytes_[4] = to_code(type);
}

// The resize fixes the value at 8 bytes whatever was there before, so a term can be reused for
// another number without leftovers.
void Term::set_fast_bits(uint64_t bits) {
  bytes_.resize(TERM_METADATA_LENGTH + 8);
  put_u64_be(bytes_.data() + TERM_METADATA_LENGTH, bits);
}

void Term::set_date(kestrix_common::DateTime value) { set_fast_bits(date_to_u64(value)); }

void Term::set_text(std::string_view text) {
  // Drops the old value but keeps field and type, so one term can be refilled with many texts. The
  // text is not checked for UTF-8 here; as_str does that on reading.
  truncate_value_bytes(0);
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

void Term::set_bytes(std::span<const uint8_t> bytes) {
  truncate_value_bytes(0);
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void Term::set_ip_addr(const Ipv6Bytes& addr) { set_bytes(addr); }

// Only ever shortens: a len at or beyond the current value length changes nothing.
void Term::truncate_value_bytes(size_t len) {
  if (TERM_METADATA_LENGTH + len < bytes_.size()) bytes_.resize(TERM_METADATA_LENGTH + len);
}

// Returns the appended bytes in place so the caller can edit them. A later append may reallocate
// the buffer and leave the span dangling.
std::span<uint8_t> Term::append_bytes(std::span<const uint8_t> bytes) {
  const size_t start = bytes_.size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return std::span<uint8_t>(bytes_).subspan(start);
}

// Adds a nested value of nine bytes, the exact form fast_value expects, behind what the term
// already holds. This fits the leaf that as_json finds after the path.
void Term::append_fast_bits(Type type, uint64_t bits) {
  uint8_t buf[9];
  buf[0] = to_code(type);
  put_u64_be(buf + 1, bits);
  bytes_.insert(bytes_.end(), buf, buf + sizeof(buf));
}

// The argument's static type picks the overload and with it the stored type code. A plain int
// literal is ambiguous between these overloads, so pass the exact type.
void Term::append_type_and_fast_value(uint64_t value) { append_fast_bits(Type::U64, value); }
void Term::append_type_and_fast_value(int64_t value) {
  append_fast_bits(Type::I64, i64_to_u64(value));
}
void Term::append_type_and_fast_value(double value) {
  append_fast_bits(Type::F64, f64_to_u64(value));
}
void Term::append_type_and_fast_value(bool value) { append_fast_bits(Type::Bool, value ? 1 : 0); }
void Term::append_type_and_fast_value(kestrix_common::DateTime value) {
  append_fast_bits(Type::Date, date_to_u64(value));
}

// No length is written, so the string runs to the end of the term and must be the last thing
// appended.
void Term::append_type_and_str(std::string_view text) {
  bytes_.push_back(to_code(Type::Str));
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

}  // namespace kestrix::schema
