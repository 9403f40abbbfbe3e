// Top hits of the union of two terms (a word in title OR in body), a window
// of blocks at a time. Used by block_max_pruning in block_max_pruning.cpp.
#pragma once

#include "kestrix/query/term_scorer.h"
#include "kestrix/query/weight.h"

namespace kestrix::query {

// Block-max pruning over first OR second, the score of a document being the
// sum of the scores of the terms it holds: the callback gets exactly the
// documents whose score is strictly above the threshold in force when they
// are reached, in document order, with the scores the union scorer gives.
// Both scorers are on their first documents (or ended); damage ends a
// cursor, and is asked of them afterwards.
void term_pair_block_max_pruning(TermScorer& first, TermScorer& second, Score threshold,
                                 PruningCallback callback);

}  // namespace kestrix::query
