// RangeQuery: the documents whose value of one field lies between two bounds
// (each included, excluded or absent), every match scored with the boost.
// Its weight scans the field's fast-field column when the field is fast
// (fast_field_range_weight.h) and walks the field's term dictionary between
// the bounds otherwise (range_weight.h). Immutable; usable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kestrix/error.h"
#include "kestrix/query/query.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/term.h"
#include "kestrix_common/bounds.h"

namespace kestrix::query {

using TermBound = kestrix_common::Bound<schema::Term>;
using TermBoundsRange = kestrix_common::BoundsRange<schema::Term>;

class RangeQuery final : public QueryClone<RangeQuery> {
 public:
  // The bounds are terms of the query's field with one value type, built by
  // the Term constructors of the field's type; building never fails.
  RangeQuery(TermBound lower_bound, TermBound upper_bound)
      : bounds_(std::move(lower_bound), std::move(upper_bound)) {}
  explicit RangeQuery(TermBoundsRange bounds) : bounds_(std::move(bounds)) {}

  const TermBoundsRange& bounds() const { return bounds_; }
  // The field of the lower bound's term, else of the upper bound's; none
  // when both bounds are absent.
  std::optional<schema::Field> field() const;

  // "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(...)),
  // upper_bound: Unbounded } }".
  std::string debug() const override;

  // A FastFieldRangeWeight for a fast field (facets always) whose terms the
  // column scan takes (values of type d, f, i, j, o, p, s or u), otherwise
  // an InvertedIndexRangeWeight; only the context's schema is read.
  // InvalidArgument: "At least one bound must be set" without any bound;
  // "RangeQuery on JSON is only supported for fast fields currently" for a
  // JSON field that is not fast; bounds of two fields or two value types,
  // or a field outside the schema.
  [[nodiscard]] KestrixResult<std::unique_ptr<Weight>> weight(
      const ScoringContext& context) const override;

 private:
  TermBoundsRange bounds_;
};

}  // namespace kestrix::query
