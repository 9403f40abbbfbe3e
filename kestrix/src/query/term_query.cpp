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

// A term query's weight built in three steps, so that the lookups of several
// queries run in one batch: open, the field's reader of every segment (and
// the statistics when scoring); then the caller looks up every query's
// lookups() together and hands each its results in finish. Errors come in
// the order of a weight built alone: the statistics, the first reader, then
// the first lookup. Without scoring, only what is found without an error is
// kept: a segment that fails gives its error when it is searched.
class PendingWeight {
 public:
  PendingWeight(const TermQuery& query, const ScoringContext& context)
      : query_(query), context_(context) {}

  // False when the weight is already known (an error, or one that needs no
  // lookup), and result() gives it.
  bool open() {
    const schema::Term& term = query_.term();
    const schema::FieldEntry& entry = context_.schema().get_field_entry(term.field());
    if (!entry.is_indexed()) {
      done_ = kx::Err(
          KestrixError::SchemaError{"Field " + kx::quote(entry.name()) + " is not indexed."});
      return false;
    }
    const std::span<const index::SegmentReader> segments = context_.segment_readers();
    // Statistics that are the sums over the segments searched (the
    // searcher's over its own) are summed from the field's readers opened
    // here rather than asked, which would open every reader once more;
    // the first error is the same.
    bool summed = false;
    if (context_.is_scoring_enabled()) {
      if (segments.empty()) {
        done_ = weight_from_statistics();
        return false;
      }
      const Bm25StatisticsProvider& statistics = context_.statistics_provider();
      summed = statistics.sums_over(segments);
      if (!summed) {
        KestrixResult<uint64_t> tokens = statistics.total_num_tokens(term.field());
        if (tokens.is_err()) return fail(std::move(tokens).error());
        KestrixResult<uint64_t> docs = statistics.total_num_docs();
        if (docs.is_err()) return fail(std::move(docs).error());
        total_num_tokens_ = tokens.value();
        total_num_docs_ = docs.value();
      }
    }
    entries_.reserve(segments.size());
    for (const index::SegmentReader& reader : segments) {
      KestrixResult<std::shared_ptr<const index::InvertedIndexReader>> inverted =
          reader.inverted_index(term.field());
      if (inverted.is_err()) {
        if (context_.is_scoring_enabled()) return fail(std::move(inverted).error());
        continue;
      }
      if (summed) {
        total_num_tokens_ += inverted.value()->total_num_tokens();
        total_num_docs_ += reader.max_doc();
      }
      entries_.push_back({std::move(inverted).value(), std::nullopt, &reader});
    }
    return true;
  }

  // The term in each opened reader, in segment order.
  void add_lookups(std::vector<index::InvertedIndexReader::TermLookup>& lookups) const {
    for (const SegmentTermInfo& entry : entries_) {
      lookups.push_back({entry.inverted_index.get(), &query_.term()});
    }
  }
  size_t num_lookups() const { return entries_.size(); }

  // Builds the weight from the results of this query's lookups, in the
  // order add_lookups gave them.
  void finish(std::span<KestrixResult<std::optional<postings::TermInfo>>> infos) {
    if (!context_.is_scoring_enabled()) {
      std::vector<SegmentTermInfo> found;
      found.reserve(entries_.size());
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (infos[i].is_err()) continue;
        found.push_back({std::move(entries_[i].inverted_index), std::move(infos[i]).value(),
                         entries_[i].segment});
      }
      prefetch_postings(found);
      done_ = std::make_unique<TermWeight>(query_.term(), schema::IndexRecordOption::Basic,
                                           Bm25Weight::unscored(), false, std::move(found));
      return;
    }
    uint64_t doc_freq = 0;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (infos[i].is_err()) {
        fail(std::move(infos[i]).error());
        return;
      }
      entries_[i].term_info = infos[i].value();
      if (entries_[i].term_info.has_value()) doc_freq += entries_[i].term_info->doc_freq;
    }
    prefetch_postings(entries_);
    const Score average_fieldnorm =
        static_cast<Score>(total_num_tokens_) / static_cast<Score>(total_num_docs_);
    done_ = std::make_unique<TermWeight>(
        query_.term(), query_.index_record_option(),
        Bm25Weight::for_one_term(doc_freq, total_num_docs_, average_fieldnorm), true,
        std::move(entries_));
  }

  KestrixResult<std::unique_ptr<TermWeight>> result() && { return std::move(*done_); }

 private:
  bool fail(KestrixError error) {
    done_ = kx::Err(std::move(error));
    return false;
  }

  KestrixResult<std::unique_ptr<TermWeight>> weight_from_statistics() const {
    const std::array<schema::Term, 1> terms = {query_.term()};
    KX_TRY(Bm25Weight similarity_weight,
           Bm25Weight::for_terms(context_.statistics_provider(), terms));
    return std::make_unique<TermWeight>(query_.term(), query_.index_record_option(),
                                        std::move(similarity_weight), true);
  }

  const TermQuery& query_;
  const ScoringContext& context_;
  uint64_t total_num_tokens_ = 0;
  uint64_t total_num_docs_ = 0;
  std::vector<SegmentTermInfo> entries_;
  std::optional<KestrixResult<std::unique_ptr<TermWeight>>> done_;
};

}  // namespace

std::string TermQuery::debug() const { return "TermQuery(" + term_.debug() + ")"; }

KestrixResult<std::unique_ptr<TermWeight>> TermQuery::specialized_weight(
    const ScoringContext& context) const {
  // specialized_weights of this query alone, without its lists of one.
  PendingWeight weight(*this, context);
  if (weight.open()) {
    std::vector<index::InvertedIndexReader::TermLookup> lookups;
    lookups.reserve(weight.num_lookups());
    weight.add_lookups(lookups);
    std::vector<KestrixResult<std::optional<postings::TermInfo>>> infos =
        index::InvertedIndexReader::get_term_infos(lookups);
    weight.finish(infos);
  }
  return std::move(weight).result();
}

std::vector<KestrixResult<std::unique_ptr<TermWeight>>> TermQuery::specialized_weights(
    const ScoringContext& context, std::span<const TermQuery* const> queries) {
  std::vector<PendingWeight> pending;
  pending.reserve(queries.size());
  std::vector<bool> is_open(queries.size());
  std::vector<index::InvertedIndexReader::TermLookup> lookups;
  for (size_t q = 0; q < queries.size(); ++q) {
    PendingWeight& weight = pending.emplace_back(*queries[q], context);
    is_open[q] = weight.open();
    if (is_open[q]) weight.add_lookups(lookups);
  }
  std::vector<KestrixResult<std::optional<postings::TermInfo>>> infos =
      index::InvertedIndexReader::get_term_infos(lookups);
  std::vector<KestrixResult<std::unique_ptr<TermWeight>>> weights;
  weights.reserve(queries.size());
  size_t next = 0;
  for (size_t q = 0; q < queries.size(); ++q) {
    if (is_open[q]) {
      const size_t n = pending[q].num_lookups();
      pending[q].finish(std::span(infos).subspan(next, n));
      next += n;
    }
    weights.push_back(std::move(pending[q]).result());
  }
  return weights;
}

KestrixResult<std::unique_ptr<Weight>> TermQuery::weight(const ScoringContext& context) const {
  KX_TRY(std::unique_ptr<TermWeight> weight, specialized_weight(context));
  return std::unique_ptr<Weight>(std::move(weight));
}

}  // namespace kestrix::query
