// Intersection: the documents that all of its doc sets contain. The two
// with the smallest size hints (left, right) leapfrog each other until they
// agree; the others are then only asked to confirm, and any that overshoots
// restarts the leapfrog from its document. intersect_scorers builds the
// boolean weight's intersections; the phrase scorer intersects its terms'
// postings directly. One segment, one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/query/score_combiner.h"
#include "kestrix/query/scorer.h"

namespace kestrix::query {

// The first document at or after every doc set's current one that all of
// them contain, found by seeking each in order to the candidate (the
// largest current doc) and starting the pass over whenever one overshoots.
// count doc sets, reached through seek(i, target) and doc(i); leaves each on
// the document returned (END_OF_DOCS when one runs out).
template <class SeekFn, class DocFn>
DocId first_common_doc(size_t count, SeekFn&& seek, DocFn&& doc) {
  DocId candidate = 0;
  for (size_t i = 0; i < count; ++i) candidate = std::max(candidate, doc(i));
  bool again = true;
  while (again) {
    again = false;
    for (size_t i = 0; i < count; ++i) {
      const DocId landed = seek(i, candidate);
      if (landed > candidate) {
        candidate = landed;
        again = true;
        break;
      }
    }
  }
  return candidate;
}

// L: the type of the two driving doc sets (a boxed scorer, TermScorer, or
// the phrase scorer's postings); O: the type of the others. Doc sets that
// are not scorers can be intersected too.
template <class L, class O>
class Intersection final : public Scorer {
 public:
  // left and right the two doc sets with the smallest size hints, others in
  // ascending size-hint order; stands on their first common document.
  Intersection(L left, L right, std::vector<O> others)
      : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)) {
    align();
  }

  DocId advance() override {
    DocId candidate = scorer_of(left_).advance();
    return leapfrog(candidate);
  }

  DocId seek(DocId target) override {
    scorer_of(left_).seek(target);
    return align();
  }

  DocId doc() const override { return scorer_of(left_).doc(); }
  uint32_t size_hint() const override { return scorer_of(left_).size_hint(); }

  // (left + right) + the others' scores summed in order from -0.0; 1.0 for
  // doc sets that are not scorers.
  Score score() override {
    if constexpr (requires { scorer_of(left_).score() + scorer_of(others_.front()).score(); }) {
      Score others = -0.0f;
      for (O& other : others_) others = others + scorer_of(other).score();
      return (scorer_of(left_).score() + scorer_of(right_).score()) + others;
    } else {
      return 1.0f;
    }
  }

  // The first damage met by any of the doc sets.
  kx::IoResult<void> status() const override {
    KX_TRY(scorer_of(left_).status());
    KX_TRY(scorer_of(right_).status());
    for (const O& other : others_) KX_TRY(scorer_of(other).status());
    return {};
  }

  L& left() { return left_; }
  L& right() { return right_; }
  std::vector<O>& others() { return others_; }
  const L& left() const { return left_; }
  const L& right() const { return right_; }
  const std::vector<O>& others() const { return others_; }

 private:
  DocId leapfrog(DocId candidate) {
    auto& left = scorer_of(left_);
    auto& right = scorer_of(right_);
    while (true) {
      while (true) {
        const DocId r = right.seek(candidate);
        candidate = left.seek(r);
        if (candidate == r) break;
      }
      bool agreed = true;
      for (O& other : others_) {
        const DocId s = scorer_of(other).seek(candidate);
        if (s > candidate) {
          candidate = left.seek(s);
          agreed = false;
          break;
        }
      }
      if (agreed) return candidate;
    }
  }

  DocId align() {
    return first_common_doc(
        2 + others_.size(),
        [this](size_t i, DocId target) -> DocId {
          if (i == 0) return scorer_of(left_).seek(target);
          if (i == 1) return scorer_of(right_).seek(target);
          return scorer_of(others_[i - 2]).seek(target);
        },
        [this](size_t i) -> DocId {
          if (i == 0) return scorer_of(left_).doc();
          if (i == 1) return scorer_of(right_).doc();
          return scorer_of(others_[i - 2]).doc();
        });
  }

  L left_;
  L right_;
  std::vector<O> others_;
};

// The intersection of the scorers for the boolean weight: an EmptyScorer
// for none and when they have no common document, the scorer itself for
// one; otherwise sorted by size hint (stable), on their first common
// document, driven by a TermScorer pair without virtual calls when the two
// rarest are term scorers.
std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers);

}  // namespace kestrix::query
