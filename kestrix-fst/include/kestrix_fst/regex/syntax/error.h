// The error of the regular-expression parser: what is wrong and where, as a
// character position in the pattern. Plain value.
#pragma once

#include <cstddef>
#include <string>

namespace kestrix_fst::regex::syntax {

struct Error {
  // What is wrong, in lower case without a final period ("unclosed group").
  std::string message;
  // Index of the offending character, from 0; the pattern's length in
  // characters when the problem is at its end.
  size_t position = 0;
  bool at_end = false;

  // "regex parse error at character 3: unclosed group" (characters counted
  // from 1), or "regex parse error at the end of the pattern: ...".
  std::string to_string() const;
  // Error { message: "unclosed group", position: 2, at_end: false }
  std::string debug() const;

  bool operator==(const Error&) const = default;
};

}  // namespace kestrix_fst::regex::syntax
