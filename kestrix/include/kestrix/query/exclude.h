// Exclude: the documents of one doc set that another, the excluding one,
// does not contain. The excluding doc set moves only forward and only when
// it is behind the document being tested. One segment, one thread.
#pragma once

#include <cstdint>
#include <utility>

#include "kestrix/doc_id.h"
#include "kestrix/query/score_combiner.h"
#include "kestrix/query/scorer.h"

namespace kestrix::query {

template <class U, class E>
class Exclude final : public Scorer {
 public:
  // Takes both over and stands on the first underlying document that is
  // not excluded.
  Exclude(U underlying, E excluding)
      : underlying_(std::move(underlying)), excluding_(std::move(excluding)) {
    DocId doc = scorer_of(underlying_).doc();
    while (doc != END_OF_DOCS && is_excluded(doc)) doc = scorer_of(underlying_).advance();
  }

  DocId advance() override {
    while (true) {
      const DocId doc = scorer_of(underlying_).advance();
      if (doc == END_OF_DOCS || !is_excluded(doc)) return doc;
    }
  }

  DocId seek(DocId target) override {
    const DocId doc = scorer_of(underlying_).seek(target);
    if (doc == END_OF_DOCS || !is_excluded(doc)) return doc;
    return advance();
  }

  DocId doc() const override { return scorer_of(underlying_).doc(); }
  uint32_t size_hint() const override { return scorer_of(underlying_).size_hint(); }
  Score score() override { return scorer_of(underlying_).score(); }
  kx::IoResult<void> status() const override {
    KX_TRY(scorer_of(underlying_).status());
    return scorer_of(excluding_).status();
  }

 private:
  bool is_excluded(DocId doc) {
    auto& excluding = scorer_of(excluding_);
    return excluding.doc() <= doc && excluding.seek(doc) == doc;
  }

  U underlying_;
  E excluding_;
};

}  // namespace kestrix::query
