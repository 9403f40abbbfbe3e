#include "kestrix/query/phrase_query.h"

#include <algorithm>

#include "kestrix/schema/field_entry.h"
#include "kx/debug.h"

namespace kestrix::query {

namespace {

KestrixError invalid_argument(std::string text) {
  return KestrixError::InvalidArgument{std::move(text)};
}

}  // namespace

KestrixResult<PhraseQuery> PhraseQuery::create(std::vector<schema::Term> terms) {
  std::vector<PhraseTerm> phrase_terms;
  phrase_terms.reserve(terms.size());
  for (size_t offset = 0; offset < terms.size(); ++offset) {
    phrase_terms.emplace_back(offset, std::move(terms[offset]));
  }
  return create_with_offset_and_slop(std::move(phrase_terms), 0);
}

KestrixResult<PhraseQuery> PhraseQuery::create_with_offset_and_slop(std::vector<PhraseTerm> terms,
                                                                    uint32_t slop) {
  if (terms.size() < 2) {
    return kx::Err(
        invalid_argument("A phrase query is required to have strictly more than one term."));
  }
  std::stable_sort(terms.begin(), terms.end(),
                   [](const PhraseTerm& a, const PhraseTerm& b) { return a.first < b.first; });
  const schema::Field field = terms.front().second.field();
  for (const PhraseTerm& term : terms) {
    if (term.second.field() != field) {
      return kx::Err(
          invalid_argument("All terms from a phrase query must belong to the same field"));
    }
  }
  return PhraseQuery(field, std::move(terms), slop);
}

std::string PhraseQuery::debug() const {
  std::string list = "[";
  for (size_t i = 0; i < phrase_terms_.size(); ++i) {
    if (i > 0) list += ", ";
    // Appended piece by piece: a chain of + on temporaries here draws a false
    // -Wrestrict from g++ 12 at -O3.
    list += '(';
    list += std::to_string(phrase_terms_[i].first);
    list += ", ";
    list += phrase_terms_[i].second.debug();
    list += ')';
  }
  list += "]";
  return kx::DebugStruct("PhraseQuery")
      .raw_field("field", field_.debug())
      .raw_field("phrase_terms", list)
      .field("slop", slop_)
      .finish();
}

KestrixResult<std::unique_ptr<PhraseWeight>> PhraseQuery::specialized_weight(
    const ScoringContext& context) const {
  const schema::FieldEntry& entry = context.schema().get_field_entry(field_);
  const schema::TextFieldIndexing* indexing = entry.field_type().indexing_options();
  if (indexing == nullptr || indexing->record != schema::IndexRecordOption::WithFreqsAndPositions) {
    return kx::Err(KestrixError::SchemaError{"Applied phrase query on field " +
                                             kx::quote(entry.name()) +
                                             ", which does not have positions indexed"});
  }
  std::optional<Bm25Weight> similarity_weight;
  if (context.is_scoring_enabled()) {
    std::vector<schema::Term> terms;
    terms.reserve(phrase_terms_.size());
    for (const PhraseTerm& term : phrase_terms_) terms.push_back(term.second);
    KX_TRY(Bm25Weight weight, Bm25Weight::for_terms(context.statistics_provider(), terms));
    similarity_weight.emplace(std::move(weight));
  }
  return std::make_unique<PhraseWeight>(phrase_terms_, std::move(similarity_weight), slop_);
}

KestrixResult<std::unique_ptr<Weight>> PhraseQuery::weight(const ScoringContext& context) const {
  KX_TRY(std::unique_ptr<PhraseWeight> weight, specialized_weight(context));
  return std::unique_ptr<Weight>(std::move(weight));
}

void PhraseQuery::query_terms(TermVisitor visitor) const {
  for (const PhraseTerm& term : phrase_terms_) visitor(term.second, true);
}

}  // namespace kestrix::query
