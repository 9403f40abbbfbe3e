/*
 * Joins several scorers into one that stops only on documents they all hold. The inputs are
 * ordered by size hint and moved to their first common document, then handed over as left, right
 * and the rest. No input gives an empty scorer, and a single input is returned as it is.
 */
#include "kestrix/query/intersection.h"

#include <algorithm>

#include "kestrix/query/empty_scorer.h"
#include "kestrix/query/term_scorer.h"

namespace kestrix::query {

std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers.front());
  // The two smallest hints become left and right; equal hints keep the caller's order.
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const std::unique_ptr<Scorer>& a, const std::unique_ptr<Scorer>& b) {
                     return a->size_hint() < b->size_hint();
                   });
  // Runs before the moves below, while the scorers can still be reached by index.
  const DocId first = first_common_doc(
      scorers.size(), [&](size_t i, DocId target) { return scorers[i]->seek(target); },
      [&](size_t i) { return scorers[i]->doc(); });
  // A sub-scorer that ended on damaged bytes goes on reporting it from the
  // intersection, which then stands at the end.
  const bool is_damaged = std::any_of(scorers.begin(), scorers.end(),
                                      [](const auto& scorer) { return scorer->status().is_err(); });
  if (first == END_OF_DOCS && !is_damaged) return std::make_unique<EmptyScorer>();
  std::unique_ptr<Scorer> left = std::move(scorers[0]);
  std::unique_ptr<Scorer> right = std::move(scorers[1]);
  std::vector<std::unique_ptr<Scorer>> others(std::make_move_iterator(scorers.begin() + 2),
                                              std::make_move_iterator(scorers.end()));
  using Boxed = std::unique_ptr<Scorer>;
  // Two term scorers are unboxed and stored by value; the others stay boxed.
  if (is<TermScorer>(*left) && is<TermScorer>(*right)) {
    std::unique_ptr<TermScorer> left_term = downcast<TermScorer>(left);
    std::unique_ptr<TermScorer> right_term = downcast<TermScorer>(right);
    return std::make_unique<Intersection<TermScorer, Boxed>>(
        std::move(*left_term), std::move(*right_term), std::move(others));
  }
  return std::make_unique<Intersection<Boxed, Boxed>>(std::move(left), std::move(right),
                                                      std::move(others));
}

}  // namespace kestrix::query
