// BooleanQuery: sub-queries combined by their Occur: Must clauses are
// intersected, Should clauses unioned (or, with a minimum number of them,
// counted by a disjunction), MustNot clauses subtracted; the scores of the
// matching clauses are summed. Immutable; its weight (boolean_weight.h) is
// built per search.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/query/query.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/weight.h"
#include "kestrix_query_grammar/occur.h"

namespace kestrix::query {

using kestrix_query_grammar::Occur;

class BooleanQuery final : public QueryClone<BooleanQuery> {
 public:
  using Clause = std::pair<Occur, std::unique_ptr<Query>>;

  // The clauses in this order; minimum_number_should_match is 1 when there
  // is at least one clause and all are Should, 0 otherwise.
  explicit BooleanQuery(std::vector<Clause> subqueries);
  // The clauses with an explicit minimum of matching Should clauses.
  static BooleanQuery with_minimum_number_should_match(std::vector<Clause> subqueries,
                                                       size_t minimum_number_should_match);

  // Copies every sub-query (box_clone).
  BooleanQuery(const BooleanQuery& other);
  BooleanQuery& operator=(const BooleanQuery& other);
  BooleanQuery(BooleanQuery&&) = default;
  BooleanQuery& operator=(BooleanQuery&&) = default;
  ~BooleanQuery() override = default;

  const std::vector<Clause>& subqueries() const { return subqueries_; }
  size_t minimum_number_should_match() const { return minimum_number_should_match_; }

  // BooleanQuery { subqueries: [(Should, TermQuery(..)), ..],
  // minimum_number_should_match: 1 }
  std::string debug() const override;

  // A BooleanWeight over the sub-queries' weights, asked in clause order
  // with the same context; the first error is returned.
  [[nodiscard]] KestrixResult<std::unique_ptr<Weight>> weight(
      const ScoringContext& context) const override;

  // Every clause's terms, in clause order, MustNot clauses included.
  void query_terms(TermVisitor visitor) const override;

 private:
  BooleanQuery(std::vector<Clause> subqueries, size_t minimum_number_should_match)
      : subqueries_(std::move(subqueries)),
        minimum_number_should_match_(minimum_number_should_match) {}

  std::vector<Clause> subqueries_;
  size_t minimum_number_should_match_;
};

}  // namespace kestrix::query
