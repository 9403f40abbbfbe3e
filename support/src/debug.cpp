/*
 * Builds the debug texts of strings, tuples and structs. quote() walks the text one UTF-8 sequence
 * at a time and escapes what would not print plainly, while the two builders append fields to one
 * string until finish() hands it over.
 */
#include "kx/debug.h"

#include <fmt/core.h>

#include "kx/utf8.h"

namespace kx {

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    const size_t len = utf8_sequence_len(text, i);
    // An invalid byte is escaped alone, as 0xff to \x{ff}, and the scan resumes at the next byte.
    if (len == 0) {
      out += fmt::format("\\x{{{:x}}}", c);
      ++i;
      continue;
    }
    if (len > 1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string quote_path(const std::filesystem::path& path) {
  return quote(std::string_view(path.native()));
}

DebugTuple& DebugTuple::raw_field(std::string_view text) {
  // The first field opens the bracket, so a tuple without fields stays a bare name.
  out_ += has_fields_ ? ", " : "(";
  out_ += text;
  has_fields_ = true;
  return *this;
}

std::string DebugTuple::finish() {
  if (has_fields_) out_ += ')';
  // Moves the text out: the builder is spent after this call.
  return std::move(out_);
}

DebugStruct& DebugStruct::raw_field(std::string_view name, std::string_view text) {
  out_ += has_fields_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += text;
  has_fields_ = true;
  return *this;
}

std::string DebugStruct::finish() {
  if (has_fields_) out_ += " }";
  return std::move(out_);
}

}  // namespace kx
