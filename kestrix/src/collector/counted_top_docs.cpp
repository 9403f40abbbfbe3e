/*
 * Gives the number of matches together with a page of best hits by running Count and then
 * top_docs_ over the same segment. Two passes are needed because the hits pass lets the weight
 * skip low scores, so it does not see every match. Merging splits the fruits into two lists and
 * hands each to its own collector; the first error ends the call.
 */
#include "kestrix/collector/counted_top_docs.h"

#include <utility>

namespace kestrix::collector {

KestrixResult<CountedTopDocs::Fruit> CountedTopDocs::collect_segment(
    const query::Weight& weight, uint32_t segment_ord, const index::SegmentReader& reader) const {
  KX_TRY(uint64_t count, Count().collect_segment(weight, segment_ord, reader));
  KX_TRY(TopDocs::Fruit hits, top_docs_.collect_segment(weight, segment_ord, reader));
  return Fruit{count, std::move(hits)};
}

KestrixResult<CountedTopDocs::Fruit> CountedTopDocs::collect_segment_carried(
    const query::Weight& weight, uint32_t segment_ord, const index::SegmentReader& reader,
    Carry& carry) const {
  // The carry is kept from the count: its floor may drop hits of this segment, but their matches
  // still belong in the total.
  KX_TRY(uint64_t count, Count().collect_segment(weight, segment_ord, reader));
  KX_TRY(TopDocs::Fruit hits,
         top_docs_.collect_segment_carried(weight, segment_ord, reader, carry));
  return Fruit{count, std::move(hits)};
}

KestrixResult<CountedTopDocs::Fruit> CountedTopDocs::merge_segment_results(
    std::vector<Fruit> segment_fruits) const {
  std::vector<uint64_t> counts;
  std::vector<TopDocs::Fruit> hits;
  counts.reserve(segment_fruits.size());
  hits.reserve(segment_fruits.size());
  for (Fruit& fruit : segment_fruits) {
    counts.push_back(fruit.count);
    hits.push_back(std::move(fruit.hits));
  }
  KX_TRY(uint64_t total, Count().merge_segment_results(std::move(counts)));
  KX_TRY(TopDocs::Fruit best, top_docs_.merge_segment_results(std::move(hits)));
  return Fruit{total, std::move(best)};
}

}  // namespace kestrix::collector
