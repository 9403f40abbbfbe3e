// Disjunction: the documents that at least a minimum number (two or more) of
// its sub-scorers match, scored by a combiner over the sub-scorers on each.
// A min-heap keeps the sub-scorers ordered by their current document; each
// advance pops every entry on the smallest document, counting and scoring
// them, and moves them on. Entries on the same document leave the heap in
// heap order, which fixes the order their scores are added in. One segment,
// one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/query/score_combiner.h"
#include "kestrix/query/scorer.h"

namespace kestrix::query {

// S: a boxed scorer; C: SumCombiner or DoNothingCombiner.
template <class S, ScoreCombiner C>
class Disjunction final : public Scorer {
  // A sub-scorer with its current document cached.
  struct ScorerWrapper {
    S scorer;
    DocId doc;
  };

 public:
  // Takes the sub-scorers over and stands on the first document hit by at
  // least minimum of them; a minimum above their number matches nothing.
  Disjunction(std::vector<S> scorers, C combiner, size_t minimum)
      : minimum_(minimum), combiner_(std::move(combiner)) {
    chains_.reserve(scorers.size());
    for (S& slot : scorers) {
      const DocId doc = scorer_of(slot).doc();
      chains_.push_back({std::move(slot), doc});
    }
    std::make_heap(chains_.begin(), chains_.end(), later);
    if (minimum_ <= chains_.size()) advance();
  }

  DocId advance() override {
    size_t matches = 0;
    while (!chains_.empty()) {
      std::pop_heap(chains_.begin(), chains_.end(), later);
      ScorerWrapper& entry = chains_.back();
      if (entry.doc == END_OF_DOCS) {
        if (removed_status_.is_ok()) removed_status_ = scorer_of(entry.scorer).status();
        chains_.pop_back();
        continue;
      }
      if (entry.doc != current_doc_) {
        if (matches >= minimum_) {
          std::push_heap(chains_.begin(), chains_.end(), later);
          current_score_ = combiner_.score();
          return current_doc_;
        }
        matches = 0;
        current_doc_ = entry.doc;
        combiner_.clear();
      }
      ++matches;
      combiner_.update(entry.scorer);
      entry.doc = scorer_of(entry.scorer).advance();
      std::push_heap(chains_.begin(), chains_.end(), later);
    }
    if (matches < minimum_) current_doc_ = END_OF_DOCS;
    current_score_ = combiner_.score();
    return current_doc_;
  }

  DocId doc() const override { return current_doc_; }

  // The largest hint of the sub-scorers still in the heap; 0 when none is.
  uint32_t size_hint() const override {
    uint32_t hint = 0;
    for (const ScorerWrapper& entry : chains_) {
      hint = std::max(hint, scorer_of(entry.scorer).size_hint());
    }
    return hint;
  }

  Score score() override { return current_score_; }

  // The first damage met by a sub-scorer, in the heap or already dropped.
  kx::IoResult<void> status() const override {
    KX_TRY(removed_status_);
    for (const ScorerWrapper& entry : chains_) KX_TRY(scorer_of(entry.scorer).status());
    return {};
  }

 private:
  // The heap order: the smallest cached document on top.
  static bool later(const ScorerWrapper& a, const ScorerWrapper& b) { return a.doc > b.doc; }

  std::vector<ScorerWrapper> chains_;  // a heap by later()
  size_t minimum_;
  C combiner_;
  DocId current_doc_ = END_OF_DOCS;
  Score current_score_ = 0.0f;
  kx::IoResult<void> removed_status_;  // of the sub-scorers dropped at their end
};

}  // namespace kestrix::query
