/*
 * Turns clauses, each a subquery paired with its Occur, into one BooleanWeight. The minimum of
 * Should clauses is settled at construction, derived from the clauses or given by the caller, and
 * is passed on unchanged. Copies clone each subquery through box_clone, so two queries never own
 * the same one. weight() makes the clause weights in clause order and leaves the matching and
 * summing of scores to BooleanWeight.
 */
#include "kestrix/query/boolean_query.h"

#include <algorithm>

#include "kestrix/query/boolean_weight.h"
#include "kestrix/query/term_query.h"
#include "kx/debug.h"

namespace kestrix::query {

namespace {

std::vector<BooleanQuery::Clause> clone_clauses(const std::vector<BooleanQuery::Clause>& clauses) {
  std::vector<BooleanQuery::Clause> copy;
  copy.reserve(clauses.size());
  for (const auto& [occur, query] : clauses) copy.emplace_back(occur, query->box_clone());
  return copy;
}

// The empty list needs its own test because all_of holds for no elements and would give 1. Two
// Should clauses give 1; a Should beside a Must or MustNot gives 0.
size_t default_minimum(const std::vector<BooleanQuery::Clause>& clauses) {
  const bool all_should =
      std::all_of(clauses.begin(), clauses.end(),
                  [](const BooleanQuery::Clause& clause) { return clause.first == Occur::Should; });
  return !clauses.empty() && all_should ? 1 : 0;
}

}  // namespace

BooleanQuery::BooleanQuery(std::vector<Clause> subqueries)
    : minimum_number_should_match_(default_minimum(subqueries)) {
  // Moved in the body, after the initializer has counted the clauses. Initializers run in the
  // members' declaration order, so a move there could empty the argument before default_minimum
  // reads it.
  subqueries_ = std::move(subqueries);
}

BooleanQuery BooleanQuery::with_minimum_number_should_match(std::vector<Clause> subqueries,
                                                            size_t minimum_number_should_match) {
  return BooleanQuery(std::move(subqueries), minimum_number_should_match);
}

BooleanQuery::BooleanQuery(const BooleanQuery& other)
    : subqueries_(clone_clauses(other.subqueries_)),
      minimum_number_should_match_(other.minimum_number_should_match_) {}

BooleanQuery& BooleanQuery::operator=(const BooleanQuery& other) {
  if (this != &other) {
    subqueries_ = clone_clauses(other.subqueries_);
    minimum_number_should_match_ = other.minimum_number_should_match_;
  }
  return *this;
}

std::string BooleanQuery::debug() const {
  std::string list = "[";
  for (size_t i = 0; i < subqueries_.size(); ++i) {
    if (i > 0) list += ", ";
    list += "(";
    list += kestrix_query_grammar::occur_name(subqueries_[i].first);
    list += ", " + subqueries_[i].second->debug() + ")";
  }
  list += "]";
  return kx::DebugStruct("BooleanQuery")
      .raw_field("subqueries", list)
      .field("minimum_number_should_match", minimum_number_should_match_)
      .finish();
}

KestrixResult<std::unique_ptr<Weight>> BooleanQuery::weight(const ScoringContext& context) const {
  // Over few segments, the term clauses' weights first, their lookups in
  // one batch: a term's walks alone leave the memory idle between the reads
  // of each step, which the others' walks fill. Over many, one term's walks
  // already keep it busy, and a larger batch only waits longer. The clauses
  // still give their errors in clause order.
  constexpr size_t MAX_BATCHED_SEGMENTS = 4;
  std::vector<const TermQuery*> terms;
  if (context.segment_readers().size() < MAX_BATCHED_SEGMENTS) {
    for (const auto& [occur, query] : subqueries_) {
      if (const auto* term = downcast<TermQuery>(query.get())) terms.push_back(term);
    }
  }
  // Holds one result per entry of terms, in the same order, or stays empty when fewer than two
  // term clauses were collected.
  std::vector<KestrixResult<std::unique_ptr<TermWeight>>> term_weights;
  if (terms.size() >= 2) term_weights = TermQuery::specialized_weights(context, terms);
  std::vector<BooleanWeight::Clause> weights;
  weights.reserve(subqueries_.size());
  size_t next_term = 0;
  for (const auto& [occur, query] : subqueries_) {
    // Must pick the same clauses as the downcast above, or next_term slips. For a term, a phrase
    // and a term, the terms take results 0 and 1 and the phrase builds its own weight.
    if (!term_weights.empty() && is<TermQuery>(*query)) {
      KX_TRY(std::unique_ptr<TermWeight> weight, std::move(term_weights[next_term++]));
      weights.emplace_back(occur, std::move(weight));
      continue;
    }
    KX_TRY(std::unique_ptr<Weight> weight, query->weight(context));
    weights.emplace_back(occur, std::move(weight));
  }
  return std::unique_ptr<Weight>(
      std::make_unique<BooleanWeight>(std::move(weights), minimum_number_should_match_,
                                      context.is_scoring_enabled(), [] { return SumCombiner(); }));
}

void BooleanQuery::query_terms(TermVisitor visitor) const {
  // Occur is ignored, so the terms of MustNot clauses are visited too.
  for (const auto& [occur, query] : subqueries_) query->query_terms(visitor);
}

}  // namespace kestrix::query
