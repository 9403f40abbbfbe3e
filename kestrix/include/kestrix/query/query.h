// Query: what to match, as a client asked for it. Immutable once built and
// usable against any searcher from any thread; a search turns it into one
// weight (weight.h). Queries are owned behind this interface and copied with
// box_clone; is<T>/downcast<T> (scorer.h) recover the concrete type.
#pragma once

#include <memory>
#include <string>

#include "kestrix/error.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/term.h"
#include "kx/function_ref.h"

namespace kestrix::query {

// A term a query matches on, and whether matching it needs its positions.
using TermVisitor = kx::FunctionRef<void(const schema::Term& term, bool needs_positions)>;

class Query {
 public:
  virtual ~Query() = default;

  // A new owned copy.
  virtual std::unique_ptr<Query> box_clone() const = 0;
  // The query's debug text.
  virtual std::string debug() const = 0;

  // The query prepared for one search.
  [[nodiscard]] virtual KestrixResult<std::unique_ptr<Weight>> weight(
      const ScoringContext& context) const = 0;

  // Reports the terms the query matches on; visits nothing by default.
  virtual void query_terms(TermVisitor visitor) const { (void)visitor; }
};

// box_clone for any copyable query: struct TermQuery : QueryClone<TermQuery>.
template <class Derived>
class QueryClone : public Query {
 public:
  std::unique_ptr<Query> box_clone() const final {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

}  // namespace kestrix::query
