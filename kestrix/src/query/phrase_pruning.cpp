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
    if (!(threshold_ >= 0.0f) && !collect_matches()) return {};
    while (true) {
      const DocId doc = first_candidate();
      if (doc == END_OF_DOCS) break;
      // Scores are at least 0: no bound is worth its cost before the
      // threshold reaches 0.
      if (!(threshold_ >= 0.0f)) {
        while (num_deferred_ > 0) match_deferred();
        score_candidate(doc);
        advance_candidates_on(doc);
        continue;
      }
      KX_TRY(const DocId skip_to, block_skip_target(doc));
      if (skip_to != doc) {
        if (skip_to == END_OF_DOCS) break;
        for (PhraseCandidates& phrase : phrases_) phrase.scorer.seek_candidate(skip_to);
        continue;
      }
      defer_candidate(doc);
      advance_candidates_on(doc);
    }
    while (num_deferred_ > 0) match_deferred();
    return {};
  }

 private:
  static Score with_margin(Score bound) { return bound + bound * 0x1p-20f; }

  // Until the threshold reaches 0 every candidate is matched, so each
  // phrase steps from match to match, reading the positions of the
  // candidates ahead while it matches the current one. Leaves the phrases
  // on their next matches, which the bounded steps then take as candidates;
  // false once they have all ended.
  bool collect_matches() {
    for (PhraseCandidates& phrase : phrases_) {
      PhraseScorer& scorer = phrase.scorer;
      if (scorer.doc() != END_OF_DOCS && !scorer.matches()) scorer.advance();
    }
    while (!(threshold_ >= 0.0f)) {
      const DocId doc = first_candidate();
      if (doc == END_OF_DOCS) return false;
      Score score = 0.0f;
      for (PhraseCandidates& phrase : phrases_) {
        PhraseScorer& scorer = phrase.scorer;
        if (scorer.doc() == doc) score = as_union_ ? scorer.score() + score : scorer.score();
      }
      if (score > threshold_) threshold_ = callback_(doc, score);  // false for NaN
      for (PhraseCandidates& phrase : phrases_) {
        if (phrase.scorer.doc() == doc) phrase.scorer.advance();
      }
    }
    return true;
  }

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

  // A candidate whose own bound beats the threshold is set aside, its
  // positions fetched, and matched a few candidates later (the oldest
  // first once the queue is full), when its bound is held against the
  // threshold reached by then.
  void defer_candidate(DocId doc) {
    Deferred deferred;
    deferred.doc = doc;
    Score bound = 0.0f;
    for (size_t p = 0; p < phrases_.size(); ++p) {
      PhraseScorer& scorer = phrases_[p].scorer;
      if (scorer.doc() != doc) continue;
      deferred.in[p] = true;
      deferred.fieldnorm_ids[p] = scorer.fieldnorm_id();
      bound = bound +
              scorer.similarity_weight()->score(deferred.fieldnorm_ids[p], scorer.min_term_freq());
    }
    deferred.bound = with_margin(bound);
    if (!(deferred.bound > threshold_)) return;
    if (num_deferred_ == PhraseScorer::MAX_DEFERRED) match_deferred();
    for (size_t p = 0; p < phrases_.size(); ++p) {
      if (deferred.in[p]) phrases_[p].scorer.defer();
    }
    deferred_[(first_deferred_ + num_deferred_) % PhraseScorer::MAX_DEFERRED] = deferred;
    ++num_deferred_;
  }

  // Matches and scores the oldest deferred candidate, as score_candidate
  // does.
  void match_deferred() {
    const Deferred& deferred = deferred_[first_deferred_];
    first_deferred_ = (first_deferred_ + 1) % PhraseScorer::MAX_DEFERRED;
    --num_deferred_;
    const bool beats = deferred.bound > threshold_;
    Score score = 0.0f;
    bool matched = false;
    for (size_t p = 0; p < phrases_.size(); ++p) {
      if (!deferred.in[p]) continue;
      PhraseScorer& scorer = phrases_[p].scorer;
      if (!beats) {
        scorer.drop_deferred();
      } else if (scorer.matches_deferred()) {
        const Score phrase_score =
            scorer.similarity_weight()->score(deferred.fieldnorm_ids[p], scorer.phrase_count());
        score = as_union_ ? phrase_score + score : phrase_score;
        matched = true;
      }
    }
    if (matched && score > threshold_)
      threshold_ = callback_(deferred.doc, score);  // false for NaN
  }

  void score_candidate(DocId doc) {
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

  struct Deferred {
    DocId doc = 0;
    Score bound = 0.0f;                  // with the margin
    std::array<bool, MAX_PHRASES> in{};  // the phrases it is a candidate of
    std::array<uint8_t, MAX_PHRASES> fieldnorm_ids{};
  };

  std::vector<PhraseCandidates>& phrases_;
  std::array<Deferred, PhraseScorer::MAX_DEFERRED> deferred_;
  size_t first_deferred_ = 0;
  size_t num_deferred_ = 0;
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
