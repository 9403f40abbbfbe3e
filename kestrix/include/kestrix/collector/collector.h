// Collector: turns the matches of a weight into a search result, resolved at
// build time. A search asks needs_scoring() to pick the scoring context,
// builds the weight once, calls collect_segment for every segment in ordinal
// order and hands the segment results, in that order, to
// merge_segment_results. Collectors are small values; a search only reads
// them, so one may serve several threads. A collector may also carry what
// the segments collected so far found into the next one's collection
// (CarryingCollector), which a search collecting the segments one after the
// other then uses.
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

// C::Carry is the state that start_carry() makes and collect_segment_carried
// updates, segment by segment in ordinal order; the segment results are
// those collect_segment would give, up to what merge_segment_results then
// drops anyway.
template <class C>
concept CarryingCollector = Collector<C> &&
    requires(const C& collector, const query::Weight& weight, uint32_t segment_ord,
             const index::SegmentReader& reader, typename C::Carry& carry) {
  typename C::Carry;
  { collector.start_carry() } -> std::same_as<typename C::Carry>;
  {
    collector.collect_segment_carried(weight, segment_ord, reader, carry)
    } -> std::same_as<KestrixResult<typename C::SegmentFruit>>;
};

}  // namespace kestrix::collector
