/*
 * Runs a weight's default operations by building a scorer with a boost of 1 and walking it from
 * its current document to END_OF_DOCS. The walks are free functions over the Scorer or DocSet
 * interface and report no failure themselves. The scorer's status is therefore asked after the
 * walk, so an error can follow callbacks that have already run.
 */
#include "kestrix/query/weight.h"

#include <fmt/core.h>

#include <array>

namespace kestrix::query {

void for_each_scorer(Scorer& scorer, ScoredDocCallback callback) {
  for (DocId doc = scorer.doc(); doc != END_OF_DOCS; doc = scorer.advance()) {
    callback(doc, scorer.score());
  }
}

// A fill shorter than DOC_BLOCK_LEN marks the end, so the last block is short, and empty when the
// matches fill whole blocks or there are none. The span views a local buffer that the next fill
// overwrites.
void for_each_docset_buffered(DocSet& doc_set, DocBlockCallback callback) {
  std::array<DocId, DOC_BLOCK_LEN> block;
  size_t n;
  do {
    n = doc_set.fill_buffer(block);
    callback(std::span<const DocId>(block.data(), n));
  } while (n == DOC_BLOCK_LEN);
}

// Scores every match without skipping blocks. A score equal to the threshold is not passed on, and
// the callback's answer is the bar for the next document.
void for_each_pruning_scorer(Scorer& scorer, Score threshold, PruningCallback callback) {
  for (DocId doc = scorer.doc(); doc != END_OF_DOCS; doc = scorer.advance()) {
    const Score score = scorer.score();
    if (score > threshold) threshold = callback(doc, score);  // false for NaN
  }
}

uint32_t count_alive(DocSet& doc_set, const index::SegmentReader& reader) {
  if (reader.alive_bitset().has_value()) return doc_set.count(*reader.alive_bitset());
  return doc_set.count_including_deleted();
}

KestrixError does_not_match(DocId doc) {
  return KestrixError::InvalidArgument{fmt::format("Document #({}) does not match", doc)};
}

KestrixResult<uint32_t> Weight::count(const index::SegmentReader& reader) const {
  KX_TRY(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  // Held back until the status is known: a walk cut short would count too few.
  const uint32_t count = count_alive(*scorer, reader);
  KX_TRY(scorer->status());
  return count;
}

KestrixResult<void> Weight::for_each(const index::SegmentReader& reader,
                                     ScoredDocCallback callback) const {
  KX_TRY(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  for_each_scorer(*scorer, callback);
  KX_TRY(scorer->status());
  return {};
}

KestrixResult<void> Weight::for_each_no_score(const index::SegmentReader& reader,
                                              DocBlockCallback callback) const {
  KX_TRY(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  for_each_docset_buffered(*scorer, callback);
  KX_TRY(scorer->status());
  return {};
}

KestrixResult<void> Weight::for_each_pruning(Score threshold, const index::SegmentReader& reader,
                                             PruningCallback callback) const {
  KX_TRY(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  for_each_pruning_scorer(*scorer, threshold, callback);
  KX_TRY(scorer->status());
  return {};
}

}  // namespace kestrix::query
