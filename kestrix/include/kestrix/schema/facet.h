// A facet: a hierarchical path such as /category/books, held in its encoded
// form, the segments joined by the byte 0 (the root facet is the empty
// string). It is indexed under itself and every ancestor, the root included
// (see kestrix/tokenizer/facet_tokenizer.h). Plain value.
#pragma once

#include <compare>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace kestrix::schema {

// The byte that separates segments in the encoded form.
inline constexpr char FACET_SEP_BYTE = '\0';

class Facet {
 public:
  // The root facet.
  Facet() = default;

  // From the encoded form (segments joined by the byte 0), taken as it is.
  static Facet from_encoded_string(std::string encoded) { return Facet(std::move(encoded)); }

  static Facet root() { return Facet(); }
  bool is_root() const { return encoded_.empty(); }

  // The encoded form.
  const std::string& encoded_str() const { return encoded_; }
  std::string into_encoded_string() && { return std::move(encoded_); }

  // Display form: "/" before each segment, a backslash or slash inside a
  // segment shown as backslash and slash; the root shows as "/".
  std::string to_string() const;
  // Debug form: Facet(/a/b)
  std::string debug() const;

  auto operator<=>(const Facet&) const = default;
  bool operator==(const Facet&) const = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}

  std::string encoded_;
};

// Writes the display form.
std::ostream& operator<<(std::ostream& out, const Facet& facet);

}  // namespace kestrix::schema
