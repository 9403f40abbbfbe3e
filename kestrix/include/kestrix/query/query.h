// Query: what to match, as a client asked for it. Immutable once built and
// usable against any searcher from any thread; a search turns it into one
// weight (weight.h). Queries are owned behind this interface and copied with
// box_clone; is<T>/downcast<T> (scorer.h) recover the concrete type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/query/explanation.h"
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

  // How the document at the address scores: the weight built with scoring
  // enabled, explained on the address's segment. InvalidArgument for a
  // segment ordinal the searcher does not have. Defined with the searcher.
  [[nodiscard]] virtual KestrixResult<Explanation> explain(const core::Searcher& searcher,
                                                           DocAddress address) const;

  // The alive matches over every segment of the searcher, from a weight built
  // without scoring; the first segment error ends it. Defined with the
  // searcher.
  [[nodiscard]] virtual KestrixResult<uint64_t> count(const core::Searcher& searcher) const;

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
