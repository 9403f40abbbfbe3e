// Block-max pruning over term scorers, the top-hits paths of
// BooleanWeight::for_each_pruning for a union of terms and for a union or
// an intersection of two unions of terms (the terms then in groups). Which
// terms may take part is decided here too: from the term weight before its
// postings open (term_prunes), and from the opened scorer (is_prunable).
#pragma once

#include <vector>

#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/boolean_weight.h"
#include "kestrix/query/term_scorer.h"
#include "kestrix/query/term_weight.h"
#include "kestrix/query/weight.h"

namespace kestrix::query {

// Whether a union of term scorers may be pruned with this one's block
// maxima: the bounds come from term frequencies, and they bound scores only
// for a weight >= 0 (a negative boost turns the maximum into the minimum;
// NaN bounds nothing). A term absent from the segment (its cursor ended
// undamaged) adds nothing and takes no part.
bool is_prunable(const TermScorer& scorer);

// Whether the term's scorer in the segment, opened with boost 1, will be
// prunable, asked of the weight and the schema before any postings open:
// its field records frequencies, its weight reads them and is >= 0, or the
// segment lacks the term. False only when is_prunable is false of that scorer; true may still
// meet a scorer that is not (a long term written without frequencies in a
// field that records them, or postings damaged at their first block), which
// the caller then asks of the scorer.
[[nodiscard]] KestrixResult<bool> term_prunes(const TermWeight& term,
                                              const index::SegmentReader& reader);

// Block-max pruning over the term union (the term-union form of
// for_each_pruning): the callback's documents are exactly those whose score
// is strictly above the threshold in force when they are reached. Consumes
// the scorers; returns the first damaged postings' error.
[[nodiscard]] KestrixResult<void> block_max_pruning(std::vector<TermScorer> scorers,
                                                    Score threshold, PruningCallback callback);

// Block-max pruning over a union of (at most two) unions of terms, the
// document's score being the sum over its groups, in group order, of each
// group's sum of its terms' scores. The callback sees what
// block_max_pruning promises. Consumes the scorers; returns the first
// damaged postings' error.
[[nodiscard]] KestrixResult<void> grouped_block_max_pruning(TermGroups groups, Score threshold,
                                                            PruningCallback callback);
// The same over the intersection of two groups, each a union of terms: the
// documents every group matches, scored as the sum of the two groups' sums
// (term_group_conjunction.cpp).
[[nodiscard]] KestrixResult<void> grouped_block_max_conjunction(TermGroups groups, Score threshold,
                                                                PruningCallback callback);

}  // namespace kestrix::query
