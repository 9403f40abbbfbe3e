#include "kestrix/schema/facet.h"

namespace kestrix::schema {
namespace {

// Appends a segment with every backslash and slash written as the two
// characters backslash and slash (a direct scan for the two characters).
void append_escaped(std::string_view segment, std::string& out) {
  size_t from = 0;
  while (true) {
    const size_t found = segment.find_first_of("\\/", from);
    if (found == std::string_view::npos) {
      out.append(segment.substr(from));
      return;
    }
    out.append(segment.substr(from, found - from));
    out += "\\/";
    from = found + 1;
  }
}

}  // namespace

std::string Facet::to_string() const {
  std::string out;
  out.reserve(encoded_.size() + 1);
  const std::string_view encoded(encoded_);
  size_t from = 0;
  while (true) {
    // An empty encoded form is one empty segment; a separator at the end
    // gives a final empty segment.
    const size_t separator = encoded.find(FACET_SEP_BYTE, from);
    out += '/';
    if (separator == std::string_view::npos) {
      append_escaped(encoded.substr(from), out);
      return out;
    }
    append_escaped(encoded.substr(from, separator - from), out);
    from = separator + 1;
  }
}

std::string Facet::debug() const { return "Facet(" + to_string() + ")"; }

std::ostream& operator<<(std::ostream& out, const Facet& facet) { return out << facet.to_string(); }

}  // namespace kestrix::schema
