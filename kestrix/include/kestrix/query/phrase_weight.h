// PhraseWeight: a phrase query prepared for one search, count or deletion
// pass: the phrase's terms with their offsets, one BM25 weight over all of
// them (absent when scoring is off) and the slop. Every iteration runs on
// the concrete PhraseScorer and reports damaged postings or positions once
// its cursors have ended. A weight built for a searcher keeps its terms'
// entries of each segment's dictionary, found once for the statistics (or,
// without scoring, at build time), and opens the postings from them.
// Immutable; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/postings/term_info.h"
#include "kestrix/query/bm25.h"
#include "kestrix/query/explanation.h"
#include "kestrix/query/phrase_matcher.h"
#include "kestrix/query/phrase_scorer.h"
#include "kestrix/query/term_scorer.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/term.h"

namespace kestrix::query {

// A phrase's candidates in one segment, with what scores them: the
// phrase's weight and the field's norms; and a cursor over the postings of
// its rarest term scored with the phrase's weight, whose block maxima bound
// the phrase's scores (a phrase occurs no more often than its terms). The
// cursor is opened when first asked: a search whose threshold never rises
// (fewer hits than it keeps) needs none.
class PhraseCandidates {
 public:
  PhraseCandidates(ExactPhraseMatcher candidates, Bm25Weight phrase_weight,
                   std::shared_ptr<const index::InvertedIndexReader> inverted,
                   postings::TermInfo rarest, fieldnorm::FieldNormReader field_norms,
                   Score average_fieldnorm)
      : matcher(std::move(candidates)),
        weight(std::move(phrase_weight)),
        norms(std::move(field_norms)),
        inverted_(std::move(inverted)),
        rarest_(rarest),
        average_fieldnorm_(average_fieldnorm) {}

  // The bound's cursor, on the rarest term's first document when opened
  // now; the error of its postings.
  [[nodiscard]] KestrixResult<TermScorer*> bound();
  // Whether the bound's cursor, when opened, ended on damaged postings.
  [[nodiscard]] kx::IoResult<void> bound_status() const;

  ExactPhraseMatcher matcher;
  Bm25Weight weight;
  fieldnorm::FieldNormReader norms;

 private:
  std::shared_ptr<const index::InvertedIndexReader> inverted_;
  postings::TermInfo rarest_;
  Score average_fieldnorm_;
  std::optional<TermScorer> bound_;
};

class PhraseWeight;

// The phrase's terms in one segment's dictionary: the field's reader they
// were found in (held, so its address names that reader) and each term's
// info in phrase order, none for a term the segment lacks.
struct PhraseSegmentTerms {
  std::shared_ptr<const index::InvertedIndexReader> inverted_index;
  std::vector<std::optional<postings::TermInfo>> term_infos;
};

// Top hits of one exact phrase, or (as_union) of a union of at most two (a
// phrase in title or in body), a document scoring the sum of its phrases'
// scores as the union's scorer sums it; each weight must be prunable().
// The callback sees the calls of the default for_each_pruning minus
// documents that the bounds show cannot beat the threshold, whose positions
// are never read. Returns the first damaged postings' error.
// The alive documents of the segment that hold any of the exact phrases
// (each weight's slop 0): the count of their union. Returns the first
// damaged postings' error.
[[nodiscard]] KestrixResult<uint32_t> count_exact_phrase_union(
    std::span<const PhraseWeight* const> weights, const index::SegmentReader& reader);

[[nodiscard]] KestrixResult<void> phrase_block_max_pruning(
    std::span<const PhraseWeight* const> weights, bool as_union, const index::SegmentReader& reader,
    Score threshold, PruningCallback callback);

class PhraseWeight final : public Weight {
 public:
  // phrase_terms sorted by offset, at least two, all of one field. Without
  // segment entries the terms are looked up in a segment's dictionary when
  // it is searched.
  PhraseWeight(std::vector<std::pair<size_t, schema::Term>> phrase_terms,
               std::optional<Bm25Weight> similarity_weight, uint32_t slop,
               std::vector<PhraseSegmentTerms> segment_terms = {})
      : phrase_terms_(std::move(phrase_terms)),
        similarity_weight_(std::move(similarity_weight)),
        slop_(slop),
        segment_terms_(std::move(segment_terms)) {}

  // The segment's scorer, on its first match; none when a term is absent
  // from the segment. Errors of the inverted index, the norms and the
  // postings are returned.
  [[nodiscard]] KestrixResult<std::optional<PhraseScorer>> phrase_scorer(
      const index::SegmentReader& reader, Score boost) const;

  // Whether phrase_block_max_pruning takes the weight: an exact phrase,
  // scored, with a weight of at least 0.
  bool is_prunable() const {
    return similarity_weight_.has_value() && slop_ == 0 && similarity_weight_->weight() >= 0.0f;
  }
  // The candidates in the segment; none when a term is absent. Only for a
  // scoring weight.
  [[nodiscard]] KestrixResult<std::optional<PhraseCandidates>> phrase_candidates(
      const index::SegmentReader& reader) const;

  // The exact phrase's batch matcher in the segment (slop 0 only); none
  // when a term is absent.
  [[nodiscard]] KestrixResult<std::optional<ExactPhraseMatcher>> exact_matcher(
      const index::SegmentReader& reader) const;

  // The boxed phrase scorer, or an EmptyScorer when a term is absent.
  [[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader,
                                                              Score boost) const override;
  // "Phrase Scorer" with the document's score and, when scoring, the BM25
  // explanation of its phrase count; InvalidArgument "Document #(n) does not
  // match" when the phrase is not in the document.
  [[nodiscard]] KestrixResult<Explanation> explain(const index::SegmentReader& reader,
                                                   DocId doc) const override;
  // The default loops, then the cursors' status; an exact phrase counts
  // through its batch matcher.
  [[nodiscard]] KestrixResult<uint32_t> count(const index::SegmentReader& reader) const override;
  [[nodiscard]] KestrixResult<void> for_each(const index::SegmentReader& reader,
                                             ScoredDocCallback callback) const override;
  [[nodiscard]] KestrixResult<void> for_each_no_score(const index::SegmentReader& reader,
                                                      DocBlockCallback callback) const override;
  [[nodiscard]] KestrixResult<void> for_each_pruning(Score threshold,
                                                     const index::SegmentReader& reader,
                                                     PruningCallback callback) const override;

  const std::vector<std::pair<size_t, schema::Term>>& phrase_terms() const { return phrase_terms_; }
  const std::optional<Bm25Weight>& similarity_weight() const { return similarity_weight_; }
  uint32_t slop() const { return slop_; }

 private:
  // The t-th phrase term's info in the segment of inverted_index: the entry
  // kept for it, else a lookup.
  [[nodiscard]] KestrixResult<std::optional<postings::TermInfo>> term_info_in(
      const index::InvertedIndexReader& inverted_index, size_t t) const;
  // Each term's offset and postings with positions in the segment, in
  // phrase order; none when a term is absent.
  [[nodiscard]] KestrixResult<
      std::optional<std::vector<std::pair<size_t, postings::SegmentPostings>>>>
  term_postings(const index::InvertedIndexReader& inverted_index) const;

  std::vector<std::pair<size_t, schema::Term>> phrase_terms_;
  std::optional<Bm25Weight> similarity_weight_;
  uint32_t slop_;
  std::vector<PhraseSegmentTerms> segment_terms_;
};

}  // namespace kestrix::query
