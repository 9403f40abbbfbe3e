// Weight: a query prepared against the statistics of one searcher. Built
// once per search, shared by all segments and never changed, so every
// operation is const and any thread may call it; it makes one scorer per
// segment and iteration. The iteration operations visit every match,
// deleted documents included (callers filter by the alive set); count
// counts the alive matches only. Callbacks run on the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/explanation.h"
#include "kestrix/query/scorer.h"
#include "kx/function_ref.h"

namespace kestrix::query {

// A match and its score.
using ScoredDocCallback = kx::FunctionRef<void(DocId, Score)>;
// The next block of matches: up to DOC_BLOCK_LEN ids, possibly none.
using DocBlockCallback = kx::FunctionRef<void(std::span<const DocId>)>;
// A match whose score is above the threshold; answers the new threshold.
using PruningCallback = kx::FunctionRef<Score(DocId, Score)>;

class Weight {
 public:
  virtual ~Weight() = default;

  // The segment's scorer; every score it gives is multiplied by boost.
  [[nodiscard]] virtual KestrixResult<std::unique_ptr<Scorer>> scorer(
      const index::SegmentReader& reader, Score boost) const = 0;

  // How the document's score comes about.
  [[nodiscard]] virtual KestrixResult<Explanation> explain(const index::SegmentReader& reader,
                                                           DocId doc) const = 0;

  // The number of alive matches of the segment.
  [[nodiscard]] virtual KestrixResult<uint32_t> count(const index::SegmentReader& reader) const;

  // Every match with its score, in doc id order.
  [[nodiscard]] virtual KestrixResult<void> for_each(const index::SegmentReader& reader,
                                                     ScoredDocCallback callback) const;

  // Every match, in blocks of DOC_BLOCK_LEN ids; the last block is shorter,
  // possibly empty (an empty segment gives one empty block).
  [[nodiscard]] virtual KestrixResult<void> for_each_no_score(const index::SegmentReader& reader,
                                                              DocBlockCallback callback) const;

  // The matches scoring strictly above the threshold (a NaN score never
  // does), the threshold being the one given, then the callback's last
  // answer. A pruning weight may skip documents and blocks that cannot beat
  // it; this default only filters.
  [[nodiscard]] virtual KestrixResult<void> for_each_pruning(Score threshold,
                                                             const index::SegmentReader& reader,
                                                             PruningCallback callback) const;
};

// The default loops over a scorer of one's own, for weights that replace an
// operation only to build their scorer differently. Each consumes the scorer.
void for_each_scorer(Scorer& scorer, ScoredDocCallback callback);
void for_each_docset_buffered(DocSet& doc_set, DocBlockCallback callback);
void for_each_pruning_scorer(Scorer& scorer, Score threshold, PruningCallback callback);
// The alive matches of the doc set, by the segment's alive set when it has one.
uint32_t count_alive(DocSet& doc_set, const index::SegmentReader& reader);

// The error explain gives for a document the weight does not match:
// InvalidArgument "Document #(n) does not match".
KestrixError does_not_match(DocId doc);

}  // namespace kestrix::query
