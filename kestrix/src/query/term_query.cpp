#include "kestrix/query/term_query.h"

#include <array>

#include "kestrix/query/bm25.h"
#include "kestrix/schema/field_entry.h"
#include "kx/debug.h"

namespace kestrix::query {

std::string TermQuery::debug() const { return "TermQuery(" + term_.debug() + ")"; }

KestrixResult<std::unique_ptr<TermWeight>> TermQuery::specialized_weight(
    const ScoringContext& context) const {
  const schema::FieldEntry& entry = context.schema().get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    return kx::Err(
        KestrixError::SchemaError{"Field " + kx::quote(entry.name()) + " is not indexed."});
  }
  if (context.is_scoring_enabled()) {
    const std::array<schema::Term, 1> terms = {term_};
    KX_TRY(Bm25Weight similarity_weight,
           Bm25Weight::for_terms(context.statistics_provider(), terms));
    return std::make_unique<TermWeight>(term_, index_record_option_, std::move(similarity_weight),
                                        true);
  }
  return std::make_unique<TermWeight>(term_, schema::IndexRecordOption::Basic,
                                      Bm25Weight::unscored(), false);
}

KestrixResult<std::unique_ptr<Weight>> TermQuery::weight(const ScoringContext& context) const {
  KX_TRY(std::unique_ptr<TermWeight> weight, specialized_weight(context));
  return std::unique_ptr<Weight>(std::move(weight));
}

}  // namespace kestrix::query
