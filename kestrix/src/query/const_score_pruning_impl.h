// Top hits of a scoring boolean query whose clauses are all constant-score
// weights (const_score_weight.h): each clause's scorer gives its matches 1,
// so a document of a union scores the number of clauses that match it and
// every document of an intersection the number of clauses. The walk reads
// the clauses' matches as bits and visits only the documents whose score
// beats the threshold, in doc id order, as the boolean scorer's walk would
// hand them over; it ends where no score can beat it, before any bit is set
// when none ever could. Memory: max_doc bits per clause. Any thread.
#pragma once

#include <optional>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/boolean_weight.h"
#include "kestrix/query/const_score_weight.h"
#include "kestrix/query/weight.h"

namespace kestrix::query {

// The most Must or Should clauses the walk takes.
inline constexpr size_t MAX_CONST_SCORE_CLAUSES = 8;

struct ConstScoreClauses {
  std::vector<const ConstScoreWeight*> scored;    // the Must or the Should clauses
  std::vector<const ConstScoreWeight*> excluded;  // the MustNot clauses
  bool conjunction = false;                       // Must clauses, else Should clauses
};

// The clauses of a scoring boolean weight whose clauses are all
// constant-score weights, with 1 to MAX_CONST_SCORE_CLAUSES Must clauses and
// no Should clause (a minimum of 0), or Should clauses and no Must clause (a
// minimum of at most 1), and any MustNot clauses; none for another weight.
std::optional<ConstScoreClauses> const_score_clauses(const BooleanWeight& weight);

// The boolean weight's for_each_pruning over such clauses: the callback sees
// exactly the documents, scores and order that the boolean scorer's walk
// gives it. Returns the first clause's error.
[[nodiscard]] KestrixResult<void> const_score_pruning(const ConstScoreClauses& clauses,
                                                      const index::SegmentReader& reader,
                                                      Score threshold, PruningCallback callback);

}  // namespace kestrix::query
