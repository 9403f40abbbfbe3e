// TopDocs: the best hits of a query by score, after skipping the offset
// best. Each segment keeps its limit + offset best through a TopNComputer
// and hands the threshold back to the weight, so pruning weights can skip
// what cannot enter; the merge keeps the best of all segments, ties going
// to the lower segment ordinal, then the lower doc id. Collected one
// segment after the other, a segment starts from the score of the n-th best
// hit found before it (n = limit + offset): a later segment's hit needs a
// higher score to enter, since it loses ties. A small value.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "kestrix/collector/collector.h"
#include "kestrix/collector/top_n_computer.h"
#include "kestrix/doc_id.h"

namespace kestrix::collector {

class TopDocs {
 public:
  // Hits best first, at most the limit.
  using Fruit = std::vector<std::pair<Score, DocAddress>>;
  using SegmentFruit = Fruit;

  // With offset 0. A limit of 0 is InvalidArgument.
  [[nodiscard]] static KestrixResult<TopDocs> with_limit(uint64_t limit);
  TopDocs with_offset(uint64_t offset) const {
    TopDocs copy = *this;
    copy.offset_ = offset;
    return copy;
  }

  uint64_t limit() const { return limit_; }
  uint64_t offset() const { return offset_; }

  // The scores of the best hits of the segments collected so far, best
  // first, at most limit + offset of them.
  class Carry {
   public:
    // The score a later segment's hit must beat: the n-th best so far, the
    // lowest finite score while there are fewer than n.
    Score floor() const;
    void take(const Fruit& segment_hits, uint64_t top_n);

   private:
    std::vector<Score> best_;
    std::vector<Score> spare_;  // the next merge's room; its contents mean nothing
    uint64_t top_n_ = 0;
  };

  bool needs_scoring() const { return true; }
  [[nodiscard]] KestrixResult<Fruit> collect_segment(const query::Weight& weight,
                                                     uint32_t segment_ord,
                                                     const index::SegmentReader& reader) const;
  Carry start_carry() const { return Carry(); }
  // The segment's hits that score above the carry's floor, at most limit +
  // offset, best first; the carry takes them.
  [[nodiscard]] KestrixResult<Fruit> collect_segment_carried(const query::Weight& weight,
                                                             uint32_t segment_ord,
                                                             const index::SegmentReader& reader,
                                                             Carry& carry) const;
  [[nodiscard]] KestrixResult<Fruit> merge_segment_results(std::vector<Fruit> segment_fruits) const;

 private:
  explicit TopDocs(uint64_t limit) : limit_(limit) {}
  KestrixResult<Fruit> collect_above(const query::Weight& weight, uint32_t segment_ord,
                                     const index::SegmentReader& reader, Score floor) const;

  uint64_t limit_;
  uint64_t offset_ = 0;
};

static_assert(CarryingCollector<TopDocs>);

}  // namespace kestrix::collector
