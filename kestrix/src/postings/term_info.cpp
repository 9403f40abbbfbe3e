/*
 * Formats a term's document count and its postings and positions ranges as one line; doubled
 * braces print as single ones.
 */
#include "kestrix/postings/term_info.h"

#include <fmt/core.h>

namespace kestrix::postings {

std::string TermInfo::debug() const {
  return fmt::format("TermInfo {{ doc_freq: {}, postings_range: {}..{}, positions_range: {}..{} }}",
                     doc_freq, postings_range.start, postings_range.end, positions_range.start,
                     positions_range.end);
}

}  // namespace kestrix::postings
