#include "velk_indexer/rpc/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <cmath>

#include "kx/utf8.h"

namespace velk_indexer {

namespace {

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
std::string without_exception_tag(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

JsonResult<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return kx::Err(json_error(e));
  }
}

JsonError json_error(const Json::exception& e) {
  return JsonError(without_exception_tag(e.what()));
}

namespace {

// The library's own text of a value, the reference for everything below.
void append_dumped(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The escape of a byte below 0x20, a quotation mark or a reverse solidus,
// as the library writes it.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: {
      constexpr char HEX[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
      out.append(escaped, sizeof(escaped));
    }
  }
}

// The position of the first of the 16 bytes at `p` that is a control byte,
// a quotation mark, a reverse solidus or not ASCII: the bytes a string
// cannot copy as they are. 16 when there is none.
int first_special_byte(const char* p) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compares: bytes from 0x80 are negative, so below 0x20 too.
  const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  const int mask = _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash)));
  return mask == 0 ? 16 : __builtin_ctz(static_cast<unsigned>(mask));
#else
  for (int i = 0; i < 16; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
  }
  return 16;
#endif
}

}  // namespace

// A string in quotes: runs of bytes that need no escape are copied whole,
// found 16 bytes at a time, each look going on from the first byte that may
// need one. A string that is not valid UTF-8 is left to the library, which
// replaces its bad sequences.
void append_json_string(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out += '"';
  size_t copied = 0;  // bytes of s already in out
  size_t i = 0;
  while (i < s.size()) {
    if (i + 16 <= s.size()) {
      // Plain bytes are skipped up to the first special one.
      const int plain = first_special_byte(s.data() + i);
      i += static_cast<size_t>(plain);
      if (plain == 16) continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t length = kx::utf8_sequence_len(s, i);
      if (length == 0) {
        out.resize(start);
        append_dumped(out, Json(std::string(s)));
        return;
      }
      i += length;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      out.append(s, copied, i - copied);
      append_escape(out, c);
      copied = ++i;
    } else {
      ++i;
    }
  }
  out.append(s, copied, s.size() - copied);
  out += '"';
}

void append_json_number(std::string& out, uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

void append_json_number(std::string& out, int64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The library's own shortest form, as its writer produces it.
  char digits[64];
  char* end = nlohmann::detail::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, end);
}

// The library's compact text, written without its per-byte decoding of
// strings: everything but binary values here, as the library writes them.
void append_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_json(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_unsigned: append_json_number(out, value.get<uint64_t>()); return;
    case Json::value_t::number_integer: append_json_number(out, value.get<int64_t>()); return;
    case Json::value_t::number_float: append_json_number(out, value.get<double>()); return;
    default: append_dumped(out, value);
  }
}

std::string write_json(const Json& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string_view json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary:
    case Json::value_t::discarded: break;
  }
  return "an unknown value";
}

}  // namespace velk_indexer
