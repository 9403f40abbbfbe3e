// The regular-expression parser: pattern text to syntax tree (Hir).
//
// The syntax, in Unicode mode unless the pattern turns it off:
//   literals, and escapes: \\ and any other ASCII punctuation or space for
//     itself; \a \f \t \n \r \v; \x7F \x{10FFFF} \u007F \u{7F} \U0000007F \U{7F}
//   .           any scalar but \n (with the flag s: any scalar)
//   [a-z] [^a]  bracket classes with ranges, negation, nested classes [a[0-9]],
//               intersection &&, difference --, symmetric difference ~~, and the
//               ASCII classes [:alpha:] [:^digit:] and the like; a ']' right after
//               the opening bracket and a '-' at an edge stand for themselves
//   \d \s \w    Unicode digits (Nd), white space (White_Space), word characters
//               (Alphabetic, M, Nd, Pc, Join_Control); \D \S \W negate them
//   \pL \p{Greek} \p{sc=Greek} \p{gc=Lu} \p{^Lu} \P{..}: Unicode classes by general
//               category, script, script extension or binary property
//   * + ? {n} {n,} {n,m}   greedy repetitions; a following ? makes them lazy
//   (..) (?P<name>..) (?<name>..) (?:..)   groups, capturing or not
//   (?flags) (?flags:..)   flags i (case-insensitive, by simple case folding),
//               m (multi-line), s (dot matches \n), U (swap greed), u (Unicode),
//               x (ignore white space, # comments); a '-' turns the following off
//   a|b         alternation
//   ^ $ \A \z   anchors; \b \B word boundaries
// Every repetition, group, alternation and concatenation deepens the tree by
// one level; a tree deeper than the nesting limit is refused, and so are more
// open groups or nested brackets than the limit. Walks of the tree may
// therefore recurse as deep as the limit. The classes of one pattern may hold
// 2^20 ranges in all (a class such as \pL holds hundreds), which keeps the
// memory of a tree in proportion to its pattern.
// Thread-safe: parsing reads only its arguments and ICU's immutable tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrix_fst/regex/syntax/error.h"
#include "kestrix_fst/regex/syntax/hir.h"
#include "kx/result.h"

namespace kestrix_fst::regex::syntax {

struct ParserOptions {
  bool unicode = true;
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_matches_new_line = false;
  bool swap_greed = false;
  bool ignore_whitespace = false;
  uint32_t nest_limit = 250;
};

// Parses a pattern; text that is not valid UTF-8 is an error.
[[nodiscard]] kx::Result<Hir, Error> parse(std::string_view pattern,
                                           const ParserOptions& options = {});

// The characters that the syntax treats as special; each stands for itself
// after a backslash.
inline constexpr std::string_view META_CHARACTERS = "\\.+*?()|[]{}^$#&-~";

// The text with a backslash before every character of META_CHARACTERS, so
// that the result parses as a literal that matches exactly the text.
std::string escape(std::string_view text);

}  // namespace kestrix_fst::regex::syntax
