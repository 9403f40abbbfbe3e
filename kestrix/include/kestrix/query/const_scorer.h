// ConstScorer: any doc set as a scorer that gives every document one
// constant score (range, automaton and fast-field range weights). Generic
// over the doc set's type, so the doc set's operations are direct calls
// when it is a final class. One thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <utility>

#include "kestrix/doc_id.h"
#include "kestrix/query/doc_set.h"
#include "kestrix/query/scorer.h"

namespace kestrix::query {

template <std::derived_from<DocSet> D>
class ConstScorer final : public Scorer {
 public:
  ConstScorer(D doc_set, Score score) : doc_set_(std::move(doc_set)), score_(score) {}

  DocId advance() override { return doc_set_.advance(); }
  DocId seek(DocId target) override { return doc_set_.seek(target); }
  size_t fill_buffer(std::span<DocId, DOC_BLOCK_LEN> buffer) override {
    return doc_set_.fill_buffer(buffer);
  }
  DocId doc() const override { return doc_set_.doc(); }
  uint32_t size_hint() const override { return doc_set_.size_hint(); }
  Score score() override { return score_; }
  kx::IoResult<void> status() const override { return doc_set_.status(); }

  const D& doc_set() const { return doc_set_; }

 private:
  D doc_set_;
  Score score_;
};

}  // namespace kestrix::query
