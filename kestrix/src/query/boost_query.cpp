/*
 * Scales a wrapped query's scores by a constant: the factor is folded into the boost handed down
 * when a scorer is built, so no extra scorer wraps the inner one.
 */
#include "kestrix/query/boost_query.h"

#include <fmt/format.h>

namespace kestrix::query {

std::string shortest_score_text(Score score) { return fmt::format("{}", score); }

std::string BoostQuery::debug() const {
  return "Boost(query=" + query_->debug() + ", boost=" + shortest_score_text(boost_) + ")";
}

KestrixResult<std::unique_ptr<Weight>> BoostQuery::weight(const ScoringContext& context) const {
  KX_TRY(std::unique_ptr<Weight> inner, query_->weight(context));
  // Without scoring the factor has no use, so the inner weight goes back unwrapped.
  if (!context.is_scoring_enabled()) return inner;
  return std::unique_ptr<Weight>(std::make_unique<BoostWeight>(std::move(inner), boost_));
}

KestrixResult<std::unique_ptr<Scorer>> BoostWeight::scorer(const index::SegmentReader& reader,
                                                           Score boost) const {
  // Nested boosts multiply: 2 around 3, called with 1, passes down 2, then 6.
  return weight_->scorer(reader, boost * boost_);
}

KestrixResult<Explanation> BoostWeight::explain(const index::SegmentReader& reader,
                                                DocId doc) const {
  KX_TRY(Explanation inner, weight_->explain(reader, doc));
  // Reads the inner value before the move below gives it away; 1.5 boosted by 2 explains as 3.
  Explanation explanation("Boost x" + shortest_score_text(boost_) + " of ...",
                          inner.value() * boost_);
  explanation.add_detail(std::move(inner));
  return explanation;
}

}  // namespace kestrix::query
