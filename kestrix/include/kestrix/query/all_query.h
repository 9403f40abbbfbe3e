// AllQuery: every document of every segment, each with the scorer's boost
// as its score (1 unless boosted). The scorer writes 64 consecutive ids per
// buffer fill and counts a segment without deletions by one subtraction.
// Queries and weights immutable; scorers one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/query.h"
#include "kestrix/query/scorer.h"
#include "kestrix/query/weight.h"

namespace kestrix::query {

class AllQuery final : public QueryClone<AllQuery> {
 public:
  std::string debug() const override { return "AllQuery"; }
  // An AllWeight whatever the context.
  [[nodiscard]] KestrixResult<std::unique_ptr<Weight>> weight(
      const ScoringContext& context) const override;
};

// Documents 0 to max_doc - 1, each scoring 1.
class AllScorer final : public Scorer {
 public:
  explicit AllScorer(uint32_t max_doc) : doc_(max_doc > 0 ? 0 : END_OF_DOCS), max_doc_(max_doc) {}

  DocId advance() override {
    doc_ = doc_ + 1 < max_doc_ ? doc_ + 1 : END_OF_DOCS;
    return doc_;
  }
  size_t fill_buffer(std::span<DocId, DOC_BLOCK_LEN> buffer) override;
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return max_doc_; }
  // max_doc - doc, exhausting the scorer.
  uint32_t count_including_deleted() override;
  Score score() override { return 1.0f; }

 private:
  DocId doc_;
  uint32_t max_doc_;
};

// The scores of the wrapped scorer times a boost; every doc set operation
// forwards to it.
template <class S>
class BoostScorer final : public Scorer {
 public:
  BoostScorer(S scorer, Score boost) : scorer_(std::move(scorer)), boost_(boost) {}

  DocId advance() override { return scorer_.advance(); }
  DocId seek(DocId target) override { return scorer_.seek(target); }
  size_t fill_buffer(std::span<DocId, DOC_BLOCK_LEN> buffer) override {
    return scorer_.fill_buffer(buffer);
  }
  DocId doc() const override { return scorer_.doc(); }
  uint32_t size_hint() const override { return scorer_.size_hint(); }
  uint32_t count(const fastfield::AliveBitSet& alive) override { return scorer_.count(alive); }
  uint32_t count_including_deleted() override { return scorer_.count_including_deleted(); }
  Score score() override { return scorer_.score() * boost_; }
  kx::IoResult<void> status() const override { return scorer_.status(); }

 private:
  S scorer_;
  Score boost_;
};

class AllWeight final : public Weight {
 public:
  // A BoostScorer of the boost around an AllScorer of the segment.
  [[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader,
                                                              Score boost) const override;
  // "AllQuery" with value 1 (the boost left out) for a document of the
  // segment; InvalidArgument "Document #(n) does not match" past it.
  [[nodiscard]] KestrixResult<Explanation> explain(const index::SegmentReader& reader,
                                                   DocId doc) const override;
};

}  // namespace kestrix::query
