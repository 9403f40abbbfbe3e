/*
 * Matches each document id below a segment's max_doc without reading postings. AllQuery ignores
 * the scoring context and hands out an AllWeight, whose scorer wraps an AllScorer in a BoostScorer
 * that carries the boost. Bulk fills and counts both consume doc_, with END_OF_DOCS marking
 * exhaustion.
 */
#include "kestrix/query/all_query.h"

namespace kestrix::query {

KestrixResult<std::unique_ptr<Weight>> AllQuery::weight(const ScoringContext& context) const {
  (void)context;
  return std::unique_ptr<Weight>(std::make_unique<AllWeight>());
}

size_t AllScorer::fill_buffer(std::span<DocId, DOC_BLOCK_LEN> buffer) {
  if (doc_ == END_OF_DOCS) return 0;
  // Written without calls per document; doc_ < max_doc_, so no overflow.
  if (uint64_t{doc_} + DOC_BLOCK_LEN < max_doc_) {
    for (size_t i = 0; i < DOC_BLOCK_LEN; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
    doc_ += DOC_BLOCK_LEN;
    return DOC_BLOCK_LEN;
  }
  // At most 64 ids are left. With exactly 64, the buffer is filled and doc_ still ends at
  // END_OF_DOCS, so the next call returns 0.
  const size_t n = max_doc_ - doc_;
  for (size_t i = 0; i < n; ++i) buffer[i] = doc_ + static_cast<DocId>(i);
  doc_ = END_OF_DOCS;
  return n;
}

uint32_t AllScorer::count_including_deleted() {
  if (doc_ == END_OF_DOCS) return 0;
  const uint32_t n = max_doc_ - doc_;
  doc_ = END_OF_DOCS;
  return n;
}

KestrixResult<std::unique_ptr<Scorer>> AllWeight::scorer(const index::SegmentReader& reader,
                                                         Score boost) const {
  return std::unique_ptr<Scorer>(
      std::make_unique<BoostScorer<AllScorer>>(AllScorer(reader.max_doc()), boost));
}

KestrixResult<Explanation> AllWeight::explain(const index::SegmentReader& reader, DocId doc) const {
  if (doc < reader.max_doc()) return Explanation("AllQuery", 1.0f);
  return kx::Err(does_not_match(doc));
}

}  // namespace kestrix::query
