// BufferedUnionScorer: the documents that at least one sub-scorer matches,
// scored by a combiner over the sub-scorers on each. Instead of a heap it
// gathers the sub-scorers' documents window by window: a refill drives each
// live sub-scorer through the next UNION_WINDOW documents from the smallest
// pending one, setting one bit and updating one accumulator per document,
// and the window's documents then come out of the 64-word bit set by
// counting trailing zeros. Sub-scores of a document are therefore combined
// sub-scorer by sub-scorer in the list order of that refill. One segment,
// one thread; the bit set and the accumulators are allocated once.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/query/score_combiner.h"
#include "kestrix/query/scorer.h"
#include "kestrix_common/popcount.h"

namespace kestrix::query {

// The documents one window of a union spans.
inline constexpr uint32_t UNION_WINDOW = 4096;

// S: a concrete scorer type (TermScorer) or a boxed scorer; C: SumCombiner
// or DoNothingCombiner.
template <class S, ScoreCombiner C>
class BufferedUnionScorer final : public Scorer {
  static constexpr size_t WORDS = UNION_WINDOW / 64;
  // A combiner without state (DoNothingCombiner) needs no accumulators.
  static constexpr bool HAS_ACCUMULATORS = !std::is_empty_v<C>;

 public:
  // Takes the sub-scorers over and stands on the first document; the
  // factory makes the one combiner that every accumulator starts as a copy
  // of.
  template <class Factory>
  static BufferedUnionScorer build(std::vector<S> scorers, Factory&& factory) {
    return BufferedUnionScorer(std::move(scorers), factory());
  }

  DocId advance() override {
    while (true) {
      while (cursor_ < WORDS) {
        uint64_t& word = (*bitset_)[cursor_];
        if (word != 0) {
          const size_t position = cursor_ * 64 + static_cast<size_t>(std::countr_zero(word));
          word &= word - 1;
          doc_ = offset_ + static_cast<DocId>(position);
          if constexpr (HAS_ACCUMULATORS) {
            C& accumulator = accumulators_[position];
            score_ = accumulator.score();
            accumulator.clear();
          } else {
            score_ = C().score();
          }
          return doc_;
        }
        ++cursor_;
      }
      if (!refill()) {
        doc_ = END_OF_DOCS;
        return doc_;
      }
    }
  }

  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    const uint32_t gap = target - offset_;
    if (gap < UNION_WINDOW) {
      // Inside the window: drop the words before the target's, then step.
      const size_t new_cursor = std::max<size_t>(cursor_, gap / 64);
      for (size_t word = cursor_; word < new_cursor; ++word) (*bitset_)[word] = 0;
      clear_accumulators(cursor_ * 64, new_cursor * 64);
      cursor_ = new_cursor;
      DocId doc;
      do {
        doc = advance();
      } while (doc < target);
      return doc;
    }
    // Beyond it: reset the window and seek the sub-scorers themselves.
    bitset_->fill(0);
    clear_accumulators(cursor_ < WORDS ? cursor_ * 64 : UNION_WINDOW, UNION_WINDOW);
    cursor_ = WORDS;
    for (size_t i = 0; i < scorers_.size();) {
      auto& scorer = scorer_of(scorers_[i]);
      if (scorer.doc() < target && scorer.seek(target) == END_OF_DOCS) {
        remove(i);  // the scorer moved into place i is examined next
      } else {
        ++i;
      }
    }
    if (!refill()) {
      doc_ = END_OF_DOCS;
      return doc_;
    }
    return advance();
  }

  DocId doc() const override { return doc_; }

  // The largest hint of the live sub-scorers; 0 once none is left.
  uint32_t size_hint() const override {
    uint32_t hint = 0;
    for (const S& slot : scorers_) hint = std::max(hint, scorer_of(slot).size_hint());
    return hint;
  }

  // Counts by population counts of whole windows; leaves the union at
  // END_OF_DOCS.
  uint32_t count_including_deleted() override {
    if (doc_ == END_OF_DOCS) return 0;
    uint64_t count = 1;  // the current document
    if (cursor_ < WORDS) count += kestrix_common::count_ones(std::span(*bitset_).subspan(cursor_));
    bitset_->fill(0);
    while (refill()) {
      count += kestrix_common::count_ones(*bitset_);
      bitset_->fill(0);
    }
    cursor_ = WORDS;
    doc_ = END_OF_DOCS;
    return static_cast<uint32_t>(count);
  }

  Score score() override { return score_; }

  // The first damage met by a sub-scorer, live or already removed.
  kx::IoResult<void> status() const override {
    KX_TRY(removed_status_);
    for (const S& slot : scorers_) KX_TRY(scorer_of(slot).status());
    return {};
  }

  // The live sub-scorers, in their current order.
  const std::vector<S>& scorers() const { return scorers_; }

 private:
  BufferedUnionScorer(std::vector<S> scorers, const C& combiner)
      : scorers_(std::move(scorers)), bitset_(std::make_unique<std::array<uint64_t, WORDS>>()) {
    bitset_->fill(0);
    std::erase_if(scorers_, [this](S& slot) {
      if (scorer_of(slot).doc() != END_OF_DOCS) return false;
      keep_status(slot);
      return true;
    });
    if constexpr (HAS_ACCUMULATORS) {
      accumulators_ = std::make_unique<C[]>(UNION_WINDOW);
      std::fill_n(accumulators_.get(), UNION_WINDOW, combiner);
    }
    if (refill()) {
      advance();
    } else {
      doc_ = END_OF_DOCS;
    }
  }

  // A removed sub-scorer's damage stays reported.
  void keep_status(const S& slot) {
    if (removed_status_.is_ok()) removed_status_ = scorer_of(slot).status();
  }

  // Swap-removes sub-scorer i: the last one takes its place.
  void remove(size_t i) {
    keep_status(scorers_[i]);
    if (i + 1 != scorers_.size()) scorers_[i] = std::move(scorers_.back());
    scorers_.pop_back();
  }

  void clear_accumulators(size_t begin, size_t end) {
    if constexpr (HAS_ACCUMULATORS) {
      for (size_t position = begin; position < end; ++position) accumulators_[position].clear();
    }
  }

  // Starts a window at the smallest pending document and fills it; false
  // when no sub-scorer is left.
  bool refill() {
    if (scorers_.empty()) return false;
    DocId min = END_OF_DOCS;
    for (const S& slot : scorers_) min = std::min(min, scorer_of(slot).doc());
    offset_ = min;
    doc_ = min;
    cursor_ = 0;
    const DocId end = min + UNION_WINDOW;  // no real doc id comes near 2^32
    for (size_t i = 0; i < scorers_.size();) {
      auto& scorer = scorer_of(scorers_[i]);
      DocId doc = scorer.doc();
      bool exhausted = false;
      while (doc < end) {
        const size_t position = doc - min;
        (*bitset_)[position / 64] |= uint64_t{1} << (position % 64);
        if constexpr (HAS_ACCUMULATORS) accumulators_[position].update(scorer);
        doc = scorer.advance();
        if (doc == END_OF_DOCS) {
          exhausted = true;
          break;
        }
      }
      if (exhausted) {
        remove(i);
      } else {
        ++i;
      }
    }
    return true;
  }

  std::vector<S> scorers_;
  std::unique_ptr<std::array<uint64_t, WORDS>> bitset_;  // bit p: offset_ + p pending
  std::unique_ptr<C[]> accumulators_;                    // by window position
  kx::IoResult<void> removed_status_;                    // of the sub-scorers removed
  size_t cursor_ = WORDS;  // the word being consumed; WORDS when used up
  DocId offset_ = 0;       // the doc id of window position 0
  DocId doc_ = 0;
  Score score_ = 0.0f;
};

}  // namespace kestrix::query
