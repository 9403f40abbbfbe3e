// Score combiners: how the scorers that merge several sub-scorers (unions,
// disjunctions, required-optional) turn the sub-scores of one document into
// its score. Small copyable values; one per document slot or per scorer.
#pragma once

#include <concepts>

#include "kestrix/doc_id.h"
#include "kestrix/query/scorer.h"

namespace kestrix::query {

// The scorer a sub-scorer slot holds: the slot itself for a concrete scorer,
// what it points to for a boxed one.
template <class S>
decltype(auto) scorer_of(S& slot) {
  if constexpr (requires { *slot; }) {
    return (*slot);
  } else {
    return (slot);
  }
}

// Sums the sub-scores in the order they are taken: sum = score + sum.
class SumCombiner {
 public:
  template <class S>
  void update(S& scorer) {
    sum_ = scorer_of(scorer).score() + sum_;
  }
  void clear() { sum_ = 0.0f; }
  Score score() const { return sum_; }

 private:
  Score sum_ = 0.0f;
};

// Scores every document 1.0 and never asks a sub-scorer for its score: the
// combiner of the paths that do not score.
class DoNothingCombiner {
 public:
  template <class S>
  void update(S& /*scorer*/) {}
  void clear() {}
  Score score() const { return 1.0f; }
};

template <class C>
concept ScoreCombiner = std::copyable<C> && requires(C combiner, const C& view) {
  combiner.clear();
  { view.score() } -> std::same_as<Score>;
};

}  // namespace kestrix::query
