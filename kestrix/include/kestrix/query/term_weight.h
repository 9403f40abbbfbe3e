// TermWeight: a term query prepared for one search, count or deletion pass:
// the term, the record option to read its postings with and the BM25 weight
// from the searcher's statistics (the unscored weight when scoring is off).
// Every iteration runs on the concrete TermScorer; for_each_pruning skips
// whole postings blocks whose bound cannot beat the threshold without
// decoding them, and count without deletions reads the document frequency
// from the term dictionary instead of the postings. A weight built for a
// searcher keeps the term's entry of each segment's dictionary, found once
// for the statistics, and opens the postings from it. Immutable; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/postings/term_info.h"
#include "kestrix/query/bm25.h"
#include "kestrix/query/explanation.h"
#include "kestrix/query/term_scorer.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/schema/term.h"

namespace kestrix::query {

// The term's entry in one segment's dictionary: the field's reader it was
// found in (held, so its address names that reader) and the term's info,
// none when the segment lacks the term; with the segment's reader it was
// opened from, when known, which then finds the entry without asking the
// segment for the field's reader again.
struct SegmentTermInfo {
  std::shared_ptr<const index::InvertedIndexReader> inverted_index;
  std::optional<postings::TermInfo> term_info;
  const index::SegmentReader* segment = nullptr;
};

class TermWeight final : public Weight {
 public:
  // Without segment entries every segment's dictionary is searched when a
  // postings cursor or document frequency is asked.
  TermWeight(schema::Term term, schema::IndexRecordOption index_record_option,
             Bm25Weight similarity_weight, bool scoring_enabled,
             std::vector<SegmentTermInfo> segment_terms = {})
      : term_(std::move(term)),
        index_record_option_(index_record_option),
        similarity_weight_(std::move(similarity_weight)),
        scoring_enabled_(scoring_enabled),
        segment_terms_(std::move(segment_terms)) {}

  // The concrete scorer that scorer() wraps: the term's postings read with
  // the weight's record option (already exhausted when the term is absent),
  // the field's norms when scoring is enabled and the field has them (id 1
  // for every document otherwise), the BM25 weight boosted by boost.
  [[nodiscard]] KestrixResult<TermScorer> specialized_scorer(const index::SegmentReader& reader,
                                                             Score boost) const;

  // The same scorer constructed in place: into the optional, or at the end
  // of the list (whose capacity the caller reserves to keep scorers from
  // moving).
  [[nodiscard]] KestrixResult<void> emplace_scorer(const index::SegmentReader& reader, Score boost,
                                                   std::optional<TermScorer>& scorer) const;
  [[nodiscard]] KestrixResult<void> add_scorer(const index::SegmentReader& reader, Score boost,
                                               std::vector<TermScorer>& scorers) const;

  [[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader,
                                                              Score boost) const override;
  // InvalidArgument "Document #(n) does not match" when the document does
  // not hold the term.
  [[nodiscard]] KestrixResult<Explanation> explain(const index::SegmentReader& reader,
                                                   DocId doc) const override;
  [[nodiscard]] KestrixResult<uint32_t> count(const index::SegmentReader& reader) const override;
  // Sets the bit of every document of the term's postings in the segment,
  // deleted ones included: bit d % 64 of words[d / 64], for d below
  // 64 * words.size(). Decodes a block at a time without a scorer's steps.
  [[nodiscard]] KestrixResult<void> insert_matches(const index::SegmentReader& reader,
                                                   std::span<uint64_t> words) const;
  [[nodiscard]] KestrixResult<void> for_each(const index::SegmentReader& reader,
                                             ScoredDocCallback callback) const override;
  [[nodiscard]] KestrixResult<void> for_each_no_score(const index::SegmentReader& reader,
                                                      DocBlockCallback callback) const override;
  // The callbacks of the default loop, minus the documents of the blocks
  // whose bound is below the threshold when the loop reaches them.
  [[nodiscard]] KestrixResult<void> for_each_pruning(Score threshold,
                                                     const index::SegmentReader& reader,
                                                     PruningCallback callback) const override;

  // The term's document frequency in the segment, deleted documents
  // included; 0 when absent.
  [[nodiscard]] KestrixResult<uint32_t> doc_freq(const index::SegmentReader& reader) const;

  const schema::Term& term() const { return term_; }
  schema::IndexRecordOption index_record_option() const { return index_record_option_; }
  const Bm25Weight& similarity_weight() const { return similarity_weight_; }
  bool is_scoring_enabled() const { return scoring_enabled_; }

 private:
  // The term's info in the field's reader of a segment: the entry kept for
  // that reader when there is one, else from its dictionary.
  [[nodiscard]] KestrixResult<std::optional<postings::TermInfo>> term_info_in(
      const std::shared_ptr<const index::InvertedIndexReader>& inverted_index) const;
  // The entry kept for the segment reader itself (this very object), if any.
  const SegmentTermInfo* entry_of(const index::SegmentReader& reader) const;
  template <class Place>
  [[nodiscard]] KestrixResult<void> open_scorer(const index::SegmentReader& reader, Score boost,
                                                Place&& place) const;

  schema::Term term_;
  schema::IndexRecordOption index_record_option_;
  Bm25Weight similarity_weight_;
  bool scoring_enabled_;
  std::vector<SegmentTermInfo> segment_terms_;
};

// Block-max pruning over one term scorer, the loop of for_each_pruning;
// consumes the scorer. Damaged postings end it early: ask the scorer's
// status afterwards.
void for_each_pruning_term_scorer(TermScorer& scorer, Score threshold, PruningCallback callback);

}  // namespace kestrix::query
