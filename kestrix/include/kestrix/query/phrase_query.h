// PhraseQuery: the documents in which its terms occur, in one field, at the
// given relative positions, with at most `slop` positions of slack in all
// (0: exactly). Immutable; its weight (phrase_weight.h) is built per search
// and its scorer (phrase_scorer.h) matches positions per segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/query/phrase_weight.h"
#include "kestrix/query/query.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/term.h"

namespace kestrix::query {

class PhraseQuery final : public QueryClone<PhraseQuery> {
 public:
  // A term and its position within the phrase.
  using PhraseTerm = std::pair<size_t, schema::Term>;

  // The terms at offsets 0, 1, 2, ..., matched exactly.
  [[nodiscard]] static KestrixResult<PhraseQuery> create(std::vector<schema::Term> terms);
  // The terms at the offsets given, sorted by offset (stable: terms of one
  // offset keep their order), matched within slop. InvalidArgument "A
  // phrase query is required to have strictly more than one term." for
  // fewer than two terms and "All terms from a phrase query must belong to
  // the same field" when their fields differ.
  [[nodiscard]] static KestrixResult<PhraseQuery> create_with_offset_and_slop(
      std::vector<PhraseTerm> terms, uint32_t slop);

  // The field of every term.
  schema::Field field() const { return field_; }
  // Sorted by offset ascending.
  const std::vector<PhraseTerm>& phrase_terms() const { return phrase_terms_; }
  uint32_t slop() const { return slop_; }

  // "PhraseQuery { field: Field(n), phrase_terms: [(0, Term(...)), ...],
  // slop: n }".
  std::string debug() const override;

  // A PhraseWeight; SchemaError "Applied phrase query on field \"name\",
  // which does not have positions indexed" unless the field is a text or
  // JSON field recording positions, and the statistics' errors when scoring
  // is enabled. The field must belong to the context's schema.
  [[nodiscard]] KestrixResult<std::unique_ptr<Weight>> weight(
      const ScoringContext& context) const override;
  [[nodiscard]] KestrixResult<std::unique_ptr<PhraseWeight>> specialized_weight(
      const ScoringContext& context) const;

  // Every term in phrase order, with positions.
  void query_terms(TermVisitor visitor) const override;

 private:
  PhraseQuery(schema::Field field, std::vector<PhraseTerm> phrase_terms, uint32_t slop)
      : field_(field), phrase_terms_(std::move(phrase_terms)), slop_(slop) {}

  schema::Field field_;
  std::vector<PhraseTerm> phrase_terms_;
  uint32_t slop_;
};

}  // namespace kestrix::query
