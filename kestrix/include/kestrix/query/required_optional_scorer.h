// RequiredOptionalScorer: exactly the documents of the required scorer,
// scored by a combiner over the required scorer and, where it also matches,
// the optional one. The optional scorer moves only when a score is asked
// for, and each document's score is computed once. One segment, one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "kestrix/doc_id.h"
#include "kestrix/query/score_combiner.h"
#include "kestrix/query/scorer.h"

namespace kestrix::query {

template <class R, class O, ScoreCombiner C>
class RequiredOptionalScorer final : public Scorer {
 public:
  // On the required scorer's current document.
  RequiredOptionalScorer(R required, O optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  DocId advance() override {
    score_cache_.reset();
    return scorer_of(required_).advance();
  }
  DocId seek(DocId target) override {
    score_cache_.reset();
    return scorer_of(required_).seek(target);
  }
  DocId doc() const override { return scorer_of(required_).doc(); }
  uint32_t size_hint() const override { return scorer_of(required_).size_hint(); }

  Score score() override {
    if (score_cache_.has_value()) return *score_cache_;
    const DocId doc = scorer_of(required_).doc();
    C combiner;
    combiner.update(required_);
    auto& optional = scorer_of(optional_);
    if (optional.doc() <= doc && optional.seek(doc) == doc) combiner.update(optional_);
    score_cache_ = combiner.score();
    return *score_cache_;
  }

  kx::IoResult<void> status() const override {
    KX_TRY(scorer_of(required_).status());
    return scorer_of(optional_).status();
  }

 private:
  R required_;
  O optional_;
  std::optional<Score> score_cache_;  // empty after every move
};

}  // namespace kestrix::query
