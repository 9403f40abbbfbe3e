// CountedTopDocs: the number of alive matches and the best hits of one
// query from a single search, so that the weight (its terms looked up, its
// statistics read) is built once for both. Each segment is counted as Count
// counts it and then collected as TopDocs collects it, carry included; the
// merge sums the counts and merges the hits as TopDocs does, so both parts
// are those of the two searches bit for bit. A small value.
#pragma once

#include <cstdint>
#include <vector>

#include "kestrix/collector/collector.h"
#include "kestrix/collector/count.h"
#include "kestrix/collector/top_docs.h"

namespace kestrix::collector {

class CountedTopDocs {
 public:
  struct Fruit {
    uint64_t count = 0;
    TopDocs::Fruit hits;
  };
  using SegmentFruit = Fruit;
  using Carry = TopDocs::Carry;

  explicit CountedTopDocs(TopDocs top_docs) : top_docs_(top_docs) {}

  const TopDocs& top_docs() const { return top_docs_; }

  bool needs_scoring() const { return true; }
  [[nodiscard]] KestrixResult<Fruit> collect_segment(const query::Weight& weight,
                                                     uint32_t segment_ord,
                                                     const index::SegmentReader& reader) const;
  Carry start_carry() const { return top_docs_.start_carry(); }
  [[nodiscard]] KestrixResult<Fruit> collect_segment_carried(const query::Weight& weight,
                                                             uint32_t segment_ord,
                                                             const index::SegmentReader& reader,
                                                             Carry& carry) const;
  [[nodiscard]] KestrixResult<Fruit> merge_segment_results(std::vector<Fruit> segment_fruits) const;

 private:
  TopDocs top_docs_;
};

static_assert(CarryingCollector<CountedTopDocs>);

}  // namespace kestrix::collector
