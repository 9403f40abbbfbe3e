/*
 * Counts matches by asking the weight for one number per segment and summing those numbers,
 * widened to 64 bits so that a total over many segments cannot wrap at 32.
 */
#include "kestrix/collector/count.h"

namespace kestrix::collector {

KestrixResult<uint64_t> Count::collect_segment(const query::Weight& weight, uint32_t segment_ord,
                                               const index::SegmentReader& reader) const {
  (void)segment_ord;
  KX_TRY(uint32_t count, weight.count(reader));
  return uint64_t{count};
}

KestrixResult<uint64_t> Count::merge_segment_results(std::vector<uint64_t> segment_counts) const {
  uint64_t total = 0;
  for (uint64_t count : segment_counts) total += count;
  return total;
}

}  // namespace kestrix::collector
