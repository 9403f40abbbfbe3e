// TermQuery: the documents whose field holds one exact term, scored with
// BM25. Immutable; its weight (term_weight.h) is built per search.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/query/query.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/term_weight.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/schema/term.h"

namespace kestrix::query {

class TermQuery final : public QueryClone<TermQuery> {
 public:
  // Postings are read with the record option when scoring is enabled, with
  // Basic otherwise.
  TermQuery(schema::Term term, schema::IndexRecordOption index_record_option)
      : term_(std::move(term)), index_record_option_(index_record_option) {}

  const schema::Term& term() const { return term_; }
  schema::IndexRecordOption index_record_option() const { return index_record_option_; }

  // "TermQuery(" + the term's debug text + ")".
  std::string debug() const override;

  // A TermWeight; SchemaError "Field \"name\" is not indexed." for a field
  // that is not indexed, and the statistics' errors when scoring is enabled.
  // The term's field must belong to the context's schema.
  [[nodiscard]] KestrixResult<std::unique_ptr<Weight>> weight(
      const ScoringContext& context) const override;
  [[nodiscard]] KestrixResult<std::unique_ptr<TermWeight>> specialized_weight(
      const ScoringContext& context) const;
  // What specialized_weight gives for each query, in order, with the
  // lookups of all their terms in every segment run in one batch.
  [[nodiscard]] static std::vector<KestrixResult<std::unique_ptr<TermWeight>>> specialized_weights(
      const ScoringContext& context, std::span<const TermQuery* const> queries);

  // Its term, without positions.
  void query_terms(TermVisitor visitor) const override { visitor(term_, false); }

 private:
  schema::Term term_;
  schema::IndexRecordOption index_record_option_;
};

}  // namespace kestrix::query
