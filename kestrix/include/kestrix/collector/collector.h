// Collector: turns the matches of a weight into a search result, resolved at
// build time. A search asks needs_scoring() to pick the scoring context,
// builds the weight once, calls collect_segment for every segment in ordinal
// order and hands the segment results, in that order, to
// merge_segment_results. Collectors are small values; a search only reads
// them, so one may serve several threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <utility>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/weight.h"

namespace kestrix::collector {

// C::SegmentFruit is the result of one segment, C::Fruit the merged one.
template <class C>
concept Collector = requires(const C& collector, const query::Weight& weight, uint32_t segment_ord,
                             const index::SegmentReader& reader,
                             std::vector<typename C::SegmentFruit> segment_fruits) {
  typename C::SegmentFruit;
  typename C::Fruit;
  { collector.needs_scoring() } -> std::same_as<bool>;
  {
    collector.collect_segment(weight, segment_ord, reader)
    } -> std::same_as<KestrixResult<typename C::SegmentFruit>>;
  {
    collector.merge_segment_results(std::move(segment_fruits))
    } -> std::same_as<KestrixResult<typename C::Fruit>>;
};

}  // namespace kestrix::collector
