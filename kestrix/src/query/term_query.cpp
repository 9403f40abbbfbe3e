#include "kestrix/query/term_query.h"

#include <array>

#include "kestrix/query/bm25.h"
#include "kestrix/schema/field_entry.h"
#include "kx/debug.h"

namespace kestrix::query {

namespace {

// The postings of the entries found are read once the weight is searched,
// segment after segment: fetched ahead, their reads overlap.
void prefetch_postings(const std::vector<SegmentTermInfo>& entries) {
  for (const SegmentTermInfo& entry : entries) {
    if (entry.term_info.has_value()) entry.inverted_index->prefetch_postings(*entry.term_info);
  }
}

// The term's entry in every segment of the searcher, in segment order: the
// first error of a field's reader, then the first of a lookup, as the
// searcher's document frequency gives them.
KestrixResult<std::vector<SegmentTermInfo>> find_in_segments(
    std::span<const index::SegmentReader> readers, const schema::Term& term) {
  std::vector<SegmentTermInfo> entries;
  entries.reserve(readers.size());
  for (const index::SegmentReader& reader : readers) {
    KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted,
           reader.inverted_index(term.field()));
    entries.push_back({std::move(inverted), std::nullopt});
  }
  std::vector<const index::InvertedIndexReader*> inverted_readers;
  inverted_readers.reserve(entries.size());
  for (const SegmentTermInfo& entry : entries)
    inverted_readers.push_back(entry.inverted_index.get());
  std::vector<KestrixResult<std::optional<postings::TermInfo>>> infos =
      index::InvertedIndexReader::get_term_infos(inverted_readers, term);
  for (size_t i = 0; i < entries.size(); ++i) {
    KX_TRY(entries[i].term_info, std::move(infos[i]));
  }
  prefetch_postings(entries);
  return entries;
}

// The entries of the segments whose reader and lookup succeed.
std::vector<SegmentTermInfo> find_in_segments_quietly(std::span<const index::SegmentReader> readers,
                                                      const schema::Term& term) {
  std::vector<SegmentTermInfo> opened;
  opened.reserve(readers.size());
  std::vector<const index::InvertedIndexReader*> inverted_readers;
  inverted_readers.reserve(readers.size());
  for (const index::SegmentReader& reader : readers) {
    KestrixResult<std::shared_ptr<const index::InvertedIndexReader>> inverted =
        reader.inverted_index(term.field());
    if (inverted.is_err()) continue;
    inverted_readers.push_back(inverted.value().get());
    opened.push_back({std::move(inverted).value(), std::nullopt});
  }
  std::vector<KestrixResult<std::optional<postings::TermInfo>>> infos =
      index::InvertedIndexReader::get_term_infos(inverted_readers, term);
  std::vector<SegmentTermInfo> entries;
  entries.reserve(opened.size());
  for (size_t i = 0; i < opened.size(); ++i) {
    if (infos[i].is_err()) continue;
    entries.push_back({std::move(opened[i].inverted_index), std::move(infos[i]).value()});
  }
  prefetch_postings(entries);
  return entries;
}

}  // namespace

std::string TermQuery::debug() const { return "TermQuery(" + term_.debug() + ")"; }

KestrixResult<std::unique_ptr<TermWeight>> TermQuery::specialized_weight(
    const ScoringContext& context) const {
  const schema::FieldEntry& entry = context.schema().get_field_entry(term_.field());
  if (!entry.is_indexed()) {
    return kx::Err(
        KestrixError::SchemaError{"Field " + kx::quote(entry.name()) + " is not indexed."});
  }
  const std::span<const index::SegmentReader> segments = context.segment_readers();
  if (context.is_scoring_enabled()) {
    const Bm25StatisticsProvider& statistics = context.statistics_provider();
    if (!segments.empty()) {
      // The searcher's statistics, asked in the same order, from the
      // entries kept for the postings.
      KX_TRY(uint64_t total_num_tokens, statistics.total_num_tokens(term_.field()));
      KX_TRY(uint64_t total_num_docs, statistics.total_num_docs());
      KX_TRY(std::vector<SegmentTermInfo> segment_terms, find_in_segments(segments, term_));
      uint64_t doc_freq = 0;
      for (const SegmentTermInfo& segment : segment_terms) {
        if (segment.term_info.has_value()) doc_freq += segment.term_info->doc_freq;
      }
      const Score average_fieldnorm =
          static_cast<Score>(total_num_tokens) / static_cast<Score>(total_num_docs);
      return std::make_unique<TermWeight>(
          term_, index_record_option_,
          Bm25Weight::for_one_term(doc_freq, total_num_docs, average_fieldnorm), true,
          std::move(segment_terms));
    }
    const std::array<schema::Term, 1> terms = {term_};
    KX_TRY(Bm25Weight similarity_weight, Bm25Weight::for_terms(statistics, terms));
    return std::make_unique<TermWeight>(term_, index_record_option_, std::move(similarity_weight),
                                        true);
  }
  std::vector<SegmentTermInfo> segment_terms;
  if (!segments.empty()) {
    // Only what is found without an error: a segment that fails gives its
    // error when it is searched, as without the entries.
    segment_terms = find_in_segments_quietly(segments, term_);
  }
  return std::make_unique<TermWeight>(term_, schema::IndexRecordOption::Basic,
                                      Bm25Weight::unscored(), false, std::move(segment_terms));
}

KestrixResult<std::unique_ptr<Weight>> TermQuery::weight(const ScoringContext& context) const {
  KX_TRY(std::unique_ptr<TermWeight> weight, specialized_weight(context));
  return std::unique_ptr<Weight>(std::move(weight));
}

}  // namespace kestrix::query
