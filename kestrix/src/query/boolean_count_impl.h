// Counts of boolean weights without scorers, the fast paths of
// BooleanWeight::count (boolean_weight.cpp): bits per document for trees of
// plain unions and intersections of terms, and document frequencies for a
// union of two terms. Each answers exactly what the weight's scorer counts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/boolean_weight.h"
#include "kestrix/query/weight.h"

namespace kestrix::query {

// A bit per document of the segment: bit d % 64 of word d / 64.
using DocWords = std::vector<uint64_t>;

// The matches of the weight in the segment, deleted documents included, a
// bit per document, when it is a term, a constant-score weight or a tree of
// plain unions and plain intersections of those; nothing for any other
// weight (or a tree too deep). Decodes each term's postings a block at a
// time and never steps a scorer.
[[nodiscard]] KestrixResult<std::optional<DocWords>> match_words(
    const Weight& weight, const index::SegmentReader& reader);

// The count of a plain union of two terms in a segment without deletions:
// both document frequencies less the documents both hold, which the two
// cursors find by leapfrog (the longer one skips whole blocks through its
// skip data), with no bit per document of the segment to clear and count.
// Nothing for another weight or a segment with deletions.
[[nodiscard]] KestrixResult<std::optional<uint32_t>> count_union_of_two_terms(
    const BooleanWeight& weight, const index::SegmentReader& reader);

}  // namespace kestrix::query
