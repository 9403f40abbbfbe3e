// Count: the number of alive matching documents. Never asks for scores;
// each segment's number is the weight's count (which a term weight answers
// from its document frequency when nothing is deleted). Stateless.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrix/collector/collector.h"

namespace kestrix::collector {

class Count {
 public:
  using SegmentFruit = uint64_t;
  using Fruit = uint64_t;

  bool needs_scoring() const { return false; }
  [[nodiscard]] KestrixResult<uint64_t> collect_segment(const query::Weight& weight,
                                                        uint32_t segment_ord,
                                                        const index::SegmentReader& reader) const;
  [[nodiscard]] KestrixResult<uint64_t> merge_segment_results(
      std::vector<uint64_t> segment_counts) const;
};

static_assert(Collector<Count>);

}  // namespace kestrix::collector
