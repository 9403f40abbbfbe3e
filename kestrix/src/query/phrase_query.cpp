#include "kestrix/query/phrase_query.h"

#include <algorithm>
#include <memory>
#include <span>

#include "kestrix/schema/field_entry.h"
#include "kx/assert.h"
#include "kx/debug.h"

namespace kestrix::query {

namespace {

KestrixError invalid_argument(std::string text) {
  return KestrixError::InvalidArgument{std::move(text)};
}

// The field's reader of every segment: the first error, or with quietly
// only the segments that open (none for the others).
KestrixResult<std::vector<PhraseSegmentTerms>> open_segments(
    std::span<const index::SegmentReader> segments, schema::Field field, bool quietly) {
  std::vector<PhraseSegmentTerms> opened;
  opened.reserve(segments.size());
  for (const index::SegmentReader& reader : segments) {
    KestrixResult<std::shared_ptr<const index::InvertedIndexReader>> inverted =
        reader.inverted_index(field);
    if (inverted.is_err()) {
      if (quietly) continue;
      return kx::Err(std::move(inverted).error());
    }
    opened.push_back({std::move(inverted).value(), {}});
  }
  return opened;
}

// Appends the term's info in every opened segment, their dictionaries
// searched side by side; the first error, or with quietly the segments
// whose lookup fails dropped.
KestrixResult<void> find_in_each(std::vector<PhraseSegmentTerms>& segments,
                                 const schema::Term& term, bool quietly) {
  std::vector<const index::InvertedIndexReader*> readers;
  readers.reserve(segments.size());
  for (const PhraseSegmentTerms& segment : segments)
    readers.push_back(segment.inverted_index.get());
  std::vector<KestrixResult<std::optional<postings::TermInfo>>> infos =
      index::InvertedIndexReader::get_term_infos(readers, term);
  size_t kept = 0;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (infos[i].is_err()) {
      if (!quietly) return kx::Err(std::move(infos[i]).error());
      continue;
    }
    segments[i].term_infos.push_back(std::move(infos[i]).value());
    if (kept != i) segments[kept] = std::move(segments[i]);
    ++kept;
  }
  segments.resize(kept);
  return {};
}

// The searcher's statistics, but each phrase term's document frequency
// summed from its entries in the searcher's segments, which are kept for
// the postings; asked in the order the searcher's own would be.
class SegmentStatistics final : public Bm25StatisticsProvider {
 public:
  SegmentStatistics(const Bm25StatisticsProvider& searcher,
                    std::vector<PhraseSegmentTerms>& segments,
                    std::span<const PhraseQuery::PhraseTerm> phrase_terms)
      : searcher_(searcher), segments_(segments), phrase_terms_(phrase_terms) {}

  KestrixResult<uint64_t> total_num_tokens(schema::Field field) const override {
    return searcher_.total_num_tokens(field);
  }
  KestrixResult<uint64_t> total_num_docs() const override { return searcher_.total_num_docs(); }
  // A phrase term's document frequency; its entries are found at the first
  // ask, for the next phrase term whose lookups are not taken yet.
  KestrixResult<uint64_t> doc_freq(const schema::Term& term) const override {
    size_t t = 0;
    while (t < phrase_terms_.size() && phrase_terms_[t].second != term) ++t;
    KX_ASSERT(t < phrase_terms_.size());
    // Lookups are taken in phrase order; a repeated term asks the same.
    while (found_ <= t) {
      KX_TRY(find_in_each(segments_, phrase_terms_[found_].second, false));
      ++found_;
    }
    uint64_t total = 0;
    for (const PhraseSegmentTerms& segment : segments_) {
      if (segment.term_infos[t].has_value()) total += segment.term_infos[t]->doc_freq;
    }
    return total;
  }

  size_t found() const { return found_; }

 private:
  const Bm25StatisticsProvider& searcher_;
  std::vector<PhraseSegmentTerms>& segments_;
  std::span<const PhraseQuery::PhraseTerm> phrase_terms_;
  mutable size_t found_ = 0;  // phrase terms looked up in every segment
};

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
  const std::span<const index::SegmentReader> segments = context.segment_readers();
  std::vector<PhraseSegmentTerms> segment_terms;
  std::optional<Bm25Weight> similarity_weight;
  if (context.is_scoring_enabled()) {
    std::vector<schema::Term> terms;
    terms.reserve(phrase_terms_.size());
    for (const PhraseTerm& term : phrase_terms_) terms.push_back(term.second);
    if (segments.empty()) {
      KX_TRY(Bm25Weight weight, Bm25Weight::for_terms(context.statistics_provider(), terms));
      similarity_weight.emplace(std::move(weight));
    } else {
      KX_TRY(segment_terms, open_segments(segments, field_, false));
      SegmentStatistics statistics(context.statistics_provider(), segment_terms, phrase_terms_);
      KX_TRY(Bm25Weight weight, Bm25Weight::for_terms(statistics, terms));
      similarity_weight.emplace(std::move(weight));
      for (size_t t = statistics.found(); t < phrase_terms_.size(); ++t) {
        KX_TRY(find_in_each(segment_terms, phrase_terms_[t].second, false));
      }
    }
  } else if (!segments.empty()) {
    // Only what is found without an error: a segment that fails gives its
    // error when it is searched, as without the entries.
    KX_TRY(segment_terms, open_segments(segments, field_, true));
    for (const PhraseTerm& term : phrase_terms_) {
      KX_TRY(find_in_each(segment_terms, term.second, true));
    }
  }
  return std::make_unique<PhraseWeight>(phrase_terms_, std::move(similarity_weight), slop_,
                                        std::move(segment_terms));
}

KestrixResult<std::unique_ptr<Weight>> PhraseQuery::weight(const ScoringContext& context) const {
  KX_TRY(std::unique_ptr<PhraseWeight> weight, specialized_weight(context));
  return std::unique_ptr<Weight>(std::move(weight));
}

void PhraseQuery::query_terms(TermVisitor visitor) const {
  for (const PhraseTerm& term : phrase_terms_) visitor(term.second, true);
}

}  // namespace kestrix::query
