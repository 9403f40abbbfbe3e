// ConstScoreWeight: a weight whose scorer gives every match of a segment the
// same score, the boost (the automaton and range weights). Besides that
// scorer it sets a segment's matches as bits, from which it counts them and
// a boolean of such weights ranks them (const_score_pruning.cpp); its top hits
// stop once a match can no longer beat the threshold. Immutable; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/weight.h"

namespace kestrix::query {

class ConstScoreWeight : public Weight {
 public:
  // Sets the bit of every match of the segment, deleted documents included,
  // in words of at least max_doc bits (a bit per doc id, bit d of word d /
  // 64), leaving the other bits as they are. Damaged bytes are IoError.
  [[nodiscard]] virtual KestrixResult<void> insert_matches(const index::SegmentReader& reader,
                                                           std::span<uint64_t> words) const = 0;

  // The alive matches, counted from the bits.
  [[nodiscard]] KestrixResult<uint32_t> count(const index::SegmentReader& reader) const override;

  // The scorer's matches in doc id order while the score (1) is above the
  // threshold: as every match scores alike, the first match it no longer
  // beats ends the walk, and a threshold at or above the score reads
  // nothing of the segment.
  [[nodiscard]] KestrixResult<void> for_each_pruning(Score threshold,
                                                     const index::SegmentReader& reader,
                                                     PruningCallback callback) const override;

 protected:
  // The scorer for_each_pruning walks, with the same matches in the same
  // order as scorer(): a weight may shape it for a walk that reads only
  // the first few matches. The scorer itself by default.
  [[nodiscard]] virtual KestrixResult<std::unique_ptr<Scorer>> first_matches_scorer(
      const index::SegmentReader& reader, Score boost) const {
    return scorer(reader, boost);
  }
};

// The weight as a constant-score weight, or null for another kind of weight.
const ConstScoreWeight* as_const_score(const Weight& weight);

// The number of words of a bit per document of the segment.
size_t num_doc_words(const index::SegmentReader& reader);

// The alive documents among the bits (a bit per document of the segment);
// clears the deleted ones.
uint32_t count_alive_words(std::span<uint64_t> words, const index::SegmentReader& reader);

}  // namespace kestrix::query
