#include "kestrix/collector/top_docs.h"

#include <algorithm>
#include <limits>

namespace kestrix::collector {

namespace {

constexpr Score LOWEST_SCORE = std::numeric_limits<Score>::lowest();

}  // namespace

KestrixResult<TopDocs> TopDocs::with_limit(uint64_t limit) {
  if (limit == 0) {
    return kx::Err(
        KestrixError(KestrixError::InvalidArgument{"Limit must be strictly greater than 0."}));
  }
  return TopDocs(limit);
}

KestrixResult<TopDocs::Fruit> TopDocs::collect_segment(const query::Weight& weight,
                                                       uint32_t segment_ord,
                                                       const index::SegmentReader& reader) const {
  // A segment offers each of its documents at most once.
  TopNComputer<DocId> computer(saturating_add(limit_, offset_), reader.max_doc());
  if (reader.alive_bitset().has_value()) {
    const fastfield::AliveBitSet& alive = *reader.alive_bitset();
    computer.set_threshold(LOWEST_SCORE);
    Score threshold = LOWEST_SCORE;
    KX_TRY(weight.for_each_pruning(LOWEST_SCORE, reader, [&](DocId doc, Score score) {
      if (!alive.is_alive(doc)) return threshold;
      computer.offer(score, doc);
      threshold = computer.threshold().value_or(LOWEST_SCORE);
      return threshold;
    }));
  } else {
    KX_TRY(weight.for_each_pruning(LOWEST_SCORE, reader, [&](DocId doc, Score score) {
      computer.offer(score, doc);
      return computer.threshold().value_or(LOWEST_SCORE);
    }));
  }
  Fruit hits;
  std::vector<ComparableDoc<DocId>> sorted = std::move(computer).into_sorted();
  hits.reserve(sorted.size());
  for (const ComparableDoc<DocId>& hit : sorted) {
    hits.emplace_back(hit.score, DocAddress{segment_ord, hit.doc});
  }
  return hits;
}

KestrixResult<TopDocs::Fruit> TopDocs::merge_segment_results(
    std::vector<Fruit> segment_fruits) const {
  if (limit_ == 0) return Fruit();
  uint64_t num_hits = 0;
  for (const Fruit& fruit : segment_fruits) num_hits += fruit.size();
  TopNComputer<DocAddress> computer(saturating_add(limit_, offset_), num_hits);
  for (const Fruit& fruit : segment_fruits) {
    for (const auto& [score, address] : fruit) computer.offer(score, address);
  }
  std::vector<ComparableDoc<DocAddress>> sorted = std::move(computer).into_sorted();
  const size_t skipped = static_cast<size_t>(std::min<uint64_t>(offset_, sorted.size()));
  const size_t kept = static_cast<size_t>(std::min<uint64_t>(limit_, sorted.size() - skipped));
  Fruit hits;
  hits.reserve(kept);
  for (size_t i = skipped; i < skipped + kept; ++i) {
    hits.emplace_back(sorted[i].score, sorted[i].doc);
  }
  return hits;
}

}  // namespace kestrix::collector
