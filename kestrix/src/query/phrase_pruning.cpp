// Top hits of exact phrases without reading the positions of documents that
// cannot enter. Each phrase steps through its candidates, the documents its
// terms' postings share. A candidate is first bounded over a run of blocks:
// the sum, over the phrases, of the block maxima of the blocks holding it
// in each phrase's rarest term, scored with the phrase's weight; while that
// cannot beat the threshold, every phrase moves past the first of those
// blocks to end. A candidate left is bounded again by its own fieldnorm and
// the smallest frequency of each phrase's terms in it; only when that bound
// beats the threshold are its positions read, and the phrases found there
// are scored and, for a union, summed as the union scorer sums them: from
// 0, each score added in front, in clause order. Bounds carry a margin for the float
// steps they take in another order than the scores.
#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "kestrix/query/phrase_weight.h"
#include "kx/assert.h"

namespace kestrix::query {

namespace {

class PhrasePruner {
 public:
  static constexpr size_t MAX_PHRASES = 2;

  PhrasePruner(std::vector<PhraseCandidates>& phrases, bool as_union, Score threshold,
               PruningCallback callback)
      : phrases_(phrases), as_union_(as_union), threshold_(threshold), callback_(callback) {
    KX_ASSERT(phrases_.size() <= MAX_PHRASES);
  }

  // The first error of a bound's postings, which ends the run.
  KestrixResult<void> run() {
    while (true) {
      const DocId doc = first_candidate();
      if (doc == END_OF_DOCS) return {};
      // Scores are at least 0: no bound is worth its cost before the
      // threshold reaches 0.
      if (!(threshold_ >= 0.0f)) {
        score_candidate(doc, false);
        advance_candidates_on(doc);
        continue;
      }
      KX_TRY(const DocId skip_to, block_skip_target(doc));
      if (skip_to != doc) {
        if (skip_to == END_OF_DOCS) return {};
        for (PhraseCandidates& phrase : phrases_) phrase.scorer.seek_candidate(skip_to);
        continue;
      }
      score_candidate(doc, true);
      advance_candidates_on(doc);
    }
  }

 private:
  static Score with_margin(Score bound) { return bound + bound * 0x1p-20f; }

  DocId first_candidate() const {
    DocId doc = END_OF_DOCS;
    for (const PhraseCandidates& phrase : phrases_) doc = std::min(doc, phrase.scorer.doc());
    return doc;
  }

  // The candidate itself when the blocks holding it may beat the threshold,
  // else the first doc past the first of those blocks to end.
  KestrixResult<DocId> block_skip_target(DocId doc) {
    // The bound last taken holds up to the first of its blocks' ends: the
    // candidates have only moved forward since.
    if (doc < bound_from_ || doc > bound_end_) {
      Score bound = 0.0f;
      DocId end = END_OF_DOCS;
      for (PhraseCandidates& phrase : phrases_) {
        if (phrase.scorer.doc() == END_OF_DOCS) continue;
        KX_TRY(TermScorer * term_bound, phrase.bound());
        term_bound->shallow_seek(doc);
        bound = bound + term_bound->block_max_score();
        end = std::min(end, term_bound->last_doc_in_block());
      }
      bound_ = with_margin(bound);
      bound_from_ = doc;
      bound_end_ = end;
    }
    if (bound_ > threshold_) return doc;  // false for NaN: the block is skipped
    return bound_end_ == END_OF_DOCS ? END_OF_DOCS : bound_end_ + 1;
  }

  void advance_candidates_on(DocId doc) {
    for (PhraseCandidates& phrase : phrases_) {
      if (phrase.scorer.doc() == doc) phrase.scorer.advance_candidate();
    }
  }

  void score_candidate(DocId doc, bool bounded) {
    if (bounded) {
      Score bound = 0.0f;
      for (PhraseCandidates& phrase : phrases_) {
        PhraseScorer& scorer = phrase.scorer;
        if (scorer.doc() == doc) {
          bound = bound +
                  scorer.similarity_weight()->score(scorer.fieldnorm_id(), scorer.min_term_freq());
        }
      }
      if (!(with_margin(bound) > threshold_)) return;
    }
    Score score = 0.0f;
    bool matched = false;
    for (PhraseCandidates& phrase : phrases_) {
      PhraseScorer& scorer = phrase.scorer;
      if (scorer.doc() == doc && scorer.matches()) {
        score = as_union_ ? scorer.score() + score : scorer.score();
        matched = true;
      }
    }
    if (matched && score > threshold_) threshold_ = callback_(doc, score);  // false for NaN
  }

  std::vector<PhraseCandidates>& phrases_;
  bool as_union_;  // else one phrase, scored as its own scorer scores
  // The bound of every doc from bound_from_ to bound_end_ (none at first).
  Score bound_ = 0.0f;
  DocId bound_from_ = END_OF_DOCS;
  DocId bound_end_ = 0;
  Score threshold_;
  PruningCallback callback_;
};

}  // namespace

KestrixResult<void> phrase_block_max_pruning(std::span<const PhraseWeight* const> weights,
                                             bool as_union, const index::SegmentReader& reader,
                                             Score threshold, PruningCallback callback) {
  std::vector<PhraseCandidates> phrases;
  phrases.reserve(weights.size());
  for (const PhraseWeight* weight : weights) {
    KX_ASSERT(weight->is_prunable());
    KX_TRY(std::optional<PhraseCandidates> candidates, weight->phrase_candidates(reader));
    if (candidates.has_value()) phrases.push_back(std::move(*candidates));
  }
  KX_TRY(PhrasePruner(phrases, as_union, threshold, callback).run());
  for (const PhraseCandidates& phrase : phrases) {
    KX_TRY(phrase.scorer.status());
    KX_TRY(phrase.bound_status());
  }
  return {};
}

}  // namespace kestrix::query
