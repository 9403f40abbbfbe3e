// Unicode data for the regular-expression parser, taken from ICU: the Perl
// classes in their Unicode meaning, classes by general category, script and
// binary property, and simple case folding. Tables are built once on first use
// (thread-safe) and read-only afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrix_fst/regex/syntax/hir.h"

namespace kestrix_fst::regex::syntax::unicode {

// \d: general category Nd.
const IntervalSet& perl_digit();
// \s: the White_Space property.
const IntervalSet& perl_space();
// \w: Alphabetic, the marks (M), Nd, Pc and Join_Control.
const IntervalSet& perl_word();

// The class that \p{text} names, where text is a name ("Greek", "Lu",
// "Letter", "Alphabetic", "Any", "ASCII", "Assigned") or a property and a
// value joined by '=' or ':' ("sc=Greek", "gc:Lu", "scx=Hira"). Names match
// loosely: case, spaces, '_' and '-' are ignored. None when nothing matches.
std::optional<IntervalSet> property_class(std::string_view text);

// Adds to the set every scalar that has the same simple case folding as one
// of its members.
void add_simple_case_folding(IntervalSet& set);

}  // namespace kestrix_fst::regex::syntax::unicode
