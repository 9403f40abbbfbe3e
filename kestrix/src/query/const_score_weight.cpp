/*
 * Counts matches, and collects them under a score threshold, for weights where every match scores
 * the same. Counting has insert_matches set one bit per matching doc in 64-bit words, which
 * count_alive_words masks with the alive bits and adds up. Pruning walks a scorer doc by doc
 * instead.
 */
#include "kestrix/query/const_score_weight.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "kestrix_common/popcount.h"

namespace kestrix::query {

KestrixResult<uint32_t> ConstScoreWeight::count(const index::SegmentReader& reader) const {
  std::vector<uint64_t> words(num_doc_words(reader), 0);
  KX_TRY(insert_matches(reader, words));
  return count_alive_words(words, reader);
}

KestrixResult<void> ConstScoreWeight::for_each_pruning(Score threshold,
                                                       const index::SegmentReader& reader,
                                                       PruningCallback callback) const {
  constexpr Score SCORE = 1.0f;
  // The negated form also returns early for a NaN threshold; a threshold of exactly 1.0 admits
  // nothing either.
  if (!(SCORE > threshold)) return {};
  KX_TRY(std::unique_ptr<Scorer> scorer, first_matches_scorer(reader, SCORE));
  for (DocId doc = scorer->doc(); doc != END_OF_DOCS && SCORE > threshold;
       doc = scorer->advance()) {
    threshold = callback(doc, SCORE);
  }
  KX_TRY(scorer->status());
  return {};
}

const ConstScoreWeight* as_const_score(const Weight& weight) {
  return dynamic_cast<const ConstScoreWeight*>(&weight);
}

size_t num_doc_words(const index::SegmentReader& reader) {
  // Rounds up: 64 docs take one word, 65 take two.
  return (size_t{reader.max_doc()} + 63) / 64;
}

uint32_t count_alive_words(std::span<uint64_t> words, const index::SegmentReader& reader) {
  if (reader.alive_bitset().has_value()) {
    const kestrix_common::ReadOnlyBitSet& alive = reader.alive_bitset()->bitset();
    const size_t n = std::min(words.size(), alive.num_words());
    for (size_t i = 0; i < n; ++i) words[i] &= alive.word(i);
    // Docs beyond the alive set's last word count as deleted.
    std::fill(words.begin() + static_cast<std::ptrdiff_t>(n), words.end(), 0);
  }
  return static_cast<uint32_t>(kestrix_common::count_ones(words));
}

}  // namespace kestrix::query
