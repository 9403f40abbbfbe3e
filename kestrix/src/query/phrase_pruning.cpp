// Top hits of exact phrases without reading the positions of documents that
// cannot enter. The phrases' candidates, the documents the two rarest terms
// of a phrase share, are taken a window at a time: from the first document
// left in any phrase's rarest term up to the first end of the blocks of
// those terms that hold their next documents, so that one block maximum of
// each phrase's rarest term, scored with the phrase's weight, bounds every
// score in the window. A window whose bound cannot beat the threshold is
// passed without reading it. In a window a document of a phrase's rarest
// term is bounded by its fieldnorm and that term's frequency before the
// second rarest term is sought, then by the smaller of the two
// frequencies, each bound plus what the other phrase may add there (its
// block maximum, or its own bound for a document it holds); the phrases'
// candidates are then taken in document order, bounded again against the
// threshold reached by then (and, for a longer phrase, once its two rarest
// terms are matched, by their occurrences in place), and only a bound that
// beats the threshold reads positions. The phrases found there are scored
// and, for a union, summed as the union scorer sums them: from 0, each
// score added in front, in clause order. Bounds carry a margin for the
// float steps they take in another order than the scores.
#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "kestrix/query/phrase_weight.h"
#include "kx/assert.h"
#include "query/phrase_matcher_impl.h"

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
      DocId from = END_OF_DOCS;
      DocId to = END_OF_DOCS;
      for (PhraseCandidates& phrase : phrases_) {
        from = std::min(from, phrase.matcher.lead_doc());
        to = std::min(to, phrase.matcher.lead_block_last_doc());
      }
      if (from == END_OF_DOCS) return {};
      // Scores are at least 0: no bound is worth its cost before the
      // threshold reaches 0.
      const bool bounded = threshold_ >= 0.0f;
      if (bounded) {
        KX_TRY(const Score bound, window_bound(to));
        if (!(bound > threshold_)) {  // a NaN bound passes the window
          if (to == END_OF_DOCS) return {};
          for (PhraseCandidates& phrase : phrases_) phrase.matcher.skip_to(to + 1);
          continue;
        }
      }
      take_window(to, bounded);
    }
  }

 private:
  static Score with_margin(Score bound) { return bound + bound * 0x1p-20f; }
  bool beats(Score bound) const { return with_margin(bound) > threshold_; }  // false for NaN

  // The bound of the window's documents up to `to`: the block maxima of
  // the phrases that have candidates there, each kept in block_bounds_.
  KestrixResult<Score> window_bound(DocId to) {
    Score bound = 0.0f;
    block_bounds_.fill(0.0f);
    for (size_t p = 0; p < phrases_.size(); ++p) {
      const DocId lead = phrases_[p].matcher.lead_doc();
      if (lead > to) continue;
      KX_TRY(TermScorer * term_bound, phrases_[p].bound());
      term_bound->shallow_seek(lead);
      block_bounds_[p] = term_bound->block_max_score();
      bound = bound + block_bounds_[p];
    }
    return with_margin(bound);
  }

  // The documents of a phrase worth a candidate in a bounded window: the
  // phrase's bound there plus what the other phrase may add. The first
  // phrase counts the second's block maximum; the second counts the first
  // one's bounds of its candidates, kept in first_bounds_.
  class Filter {
   public:
    Filter(PhrasePruner& pruner, size_t p) : pruner_(pruner), p_(p), phrase_(pruner.phrases_[p]) {}

    bool lead(DocId doc, uint32_t freq) {
      fieldnorm_id_ = phrase_.norms.fieldnorm_id(doc);
      return pruner_.beats(phrase_.weight.score(fieldnorm_id_, freq) + other(doc));
    }
    bool pair(DocId doc, uint32_t freq) {
      const Score bound = phrase_.weight.score(fieldnorm_id_, freq);
      if (!pruner_.beats(bound + other(doc))) return false;
      if (p_ == 0) pruner_.first_bounds_[kept_++] = bound;
      return true;
    }

   private:
    Score other(DocId doc) {
      if (p_ == 0) return pruner_.block_bounds_[1];
      const ExactPhraseMatcher& first = pruner_.phrases_[0].matcher;
      const size_t num = pruner_.num_[0];
      while (next_ < num && first.candidate_doc(next_) < doc) ++next_;
      return next_ < num && first.candidate_doc(next_) == doc ? pruner_.first_bounds_[next_] : 0.0f;
    }

    PhrasePruner& pruner_;
    size_t p_;
    PhraseCandidates& phrase_;
    uint8_t fieldnorm_id_ = 0;  // of the document lead() was last asked about
    size_t kept_ = 0;           // the first phrase's candidates so far
    size_t next_ = 0;           // the second's place in the first one's candidates
  };

  // Every phrase's candidates up to `to`, merged in document order.
  void take_window(DocId to, bool bounded) {
    for (size_t p = 0; p < phrases_.size(); ++p) {
      num_[p] = 0;
      ExactPhraseMatcher& matcher = phrases_[p].matcher;
      if (matcher.lead_doc() > to) continue;
      num_[p] = bounded ? matcher.fill_candidates(to, Filter(*this, p))
                        : matcher.fill_candidates(to, ExactPhraseMatcher::KeepAll());
    }
    std::array<size_t, MAX_PHRASES> next{};
    while (true) {
      DocId doc = END_OF_DOCS;
      for (size_t p = 0; p < phrases_.size(); ++p) {
        if (next[p] < num_[p]) doc = std::min(doc, phrases_[p].matcher.candidate_doc(next[p]));
      }
      if (doc == END_OF_DOCS) return;
      std::array<size_t, MAX_PHRASES> at{};
      std::array<bool, MAX_PHRASES> in{};
      for (size_t p = 0; p < phrases_.size(); ++p) {
        if (next[p] < num_[p] && phrases_[p].matcher.candidate_doc(next[p]) == doc) {
          in[p] = true;
          at[p] = next[p]++;
        }
      }
      score_candidate(doc, in, at);
    }
  }

  // Bounds the document's candidates once the threshold has reached 0,
  // then matches and scores those that may beat it.
  void score_candidate(DocId doc, const std::array<bool, MAX_PHRASES>& in,
                       const std::array<size_t, MAX_PHRASES>& at) {
    const bool bounded = threshold_ >= 0.0f;
    std::array<uint8_t, MAX_PHRASES> fieldnorm_ids{};
    std::array<Score, MAX_PHRASES> bounds{};
    if (bounded) {
      Score bound = 0.0f;
      for (size_t p = 0; p < phrases_.size(); ++p) {
        if (!in[p]) continue;
        const PhraseCandidates& phrase = phrases_[p];
        fieldnorm_ids[p] = phrase.norms.fieldnorm_id(doc);
        bounds[p] = phrase.weight.score(fieldnorm_ids[p], phrase.matcher.candidate_min_freq(at[p]));
        bound = bound + bounds[p];
      }
      if (!beats(bound)) return;
    }
    Score score = 0.0f;
    Score found = 0.0f;  // the scores of the phrases matched so far
    bool matched = false;
    for (size_t p = 0; p < phrases_.size(); ++p) {
      if (!in[p]) continue;
      PhraseCandidates& phrase = phrases_[p];
      Score rest = 0.0f;  // the bounds of the phrases after this one
      for (size_t q = p + 1; q < phrases_.size(); ++q) rest = rest + (in[q] ? bounds[q] : 0.0f);
      const auto worth = [&](uint32_t count_bound) {
        return !bounded || beats(found + phrase.weight.score(fieldnorm_ids[p], count_bound) + rest);
      };
      const uint32_t count = phrase.matcher.match_candidate(at[p], worth);
      if (count == 0) continue;
      if (!bounded) fieldnorm_ids[p] = phrase.norms.fieldnorm_id(doc);
      const Score phrase_score = phrase.weight.score(fieldnorm_ids[p], count);
      score = as_union_ ? phrase_score + score : phrase_score;
      found = found + phrase_score;
      matched = true;
    }
    if (matched && score > threshold_) threshold_ = callback_(doc, score);  // false for NaN
  }

  std::vector<PhraseCandidates>& phrases_;
  bool as_union_;  // else one phrase, scored as its own scorer scores
  Score threshold_;
  PruningCallback callback_;
  // The window's block maxima and candidates of each phrase, and the first
  // phrase's bound of each of its candidates.
  std::array<Score, MAX_PHRASES> block_bounds_{};
  std::array<size_t, MAX_PHRASES> num_{};
  std::array<Score, ExactPhraseMatcher::MAX_CANDIDATES> first_bounds_{};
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
    KX_TRY(phrase.matcher.status());
    KX_TRY(phrase.bound_status());
  }
  return {};
}

}  // namespace kestrix::query
