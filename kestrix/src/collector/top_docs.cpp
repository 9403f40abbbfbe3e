#include "kestrix/collector/top_docs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace kestrix::collector {

namespace {

constexpr Score LOWEST_SCORE = std::numeric_limits<Score>::lowest();

// The best offers of a segment for a page of few hits, in a heap whose top
// is the worst kept: once full, its threshold is the worst kept, raised by
// every offer that enters, where TopNComputer's rises only when its buffer
// of twice as many is cut. The documents come in ascending order, so a
// later one that only ties the worst kept ranks below it: passing just the
// scores above the threshold loses no hit of the page.
class HeapTop {
 public:
  // Pages of at most this many hits.
  static constexpr uint64_t MAX_WANTED = 256;

  HeapTop(size_t wanted, DocId max_doc) : wanted_(wanted) {
    heap_.reserve(std::min<size_t>(wanted, max_doc));
  }

  Score threshold() const { return heap_.size() == wanted_ ? heap_.front().score : LOWEST_SCORE; }

  void offer(Score score, DocId doc) {
    if (std::isnan(score)) return;
    const ComparableDoc<DocId> hit{score, doc};
    if (heap_.size() < wanted_) {
      heap_.push_back(hit);
      std::push_heap(heap_.begin(), heap_.end(), BetterHit{});
      return;
    }
    if (!is_better_hit(hit, heap_.front())) return;
    std::pop_heap(heap_.begin(), heap_.end(), BetterHit{});
    heap_.back() = hit;
    std::push_heap(heap_.begin(), heap_.end(), BetterHit{});
  }

  // Best first.
  std::vector<ComparableDoc<DocId>> into_sorted() && {
    std::sort_heap(heap_.begin(), heap_.end(), BetterHit{});
    return std::move(heap_);
  }

 private:
  size_t wanted_;
  std::vector<ComparableDoc<DocId>> heap_;
};

// The segment's hits above the floor through the kept set: the weight
// only passes scores above the threshold it was last given.
template <class Top>
KestrixResult<std::vector<ComparableDoc<DocId>>> best_above(Top& top, const query::Weight& weight,
                                                            const index::SegmentReader& reader,
                                                            Score floor) {
  const auto threshold_of = [&top, floor] { return std::max(floor, top.threshold()); };
  if (reader.alive_bitset().has_value()) {
    const fastfield::AliveBitSet& alive = *reader.alive_bitset();
    Score threshold = floor;
    KX_TRY(weight.for_each_pruning(floor, reader, [&](DocId doc, Score score) {
      if (!alive.is_alive(doc)) return threshold;
      top.offer(score, doc);
      threshold = threshold_of();
      return threshold;
    }));
  } else {
    KX_TRY(weight.for_each_pruning(floor, reader, [&](DocId doc, Score score) {
      top.offer(score, doc);
      return threshold_of();
    }));
  }
  return std::move(top).into_sorted();
}

// TopNComputer with the threshold that best_above asks of it; over a
// segment with deletions it refuses what scores below the lowest finite
// score from the start.
class ComputerTop {
 public:
  ComputerTop(uint64_t wanted, const index::SegmentReader& reader)
      : computer_(wanted, reader.max_doc()) {
    if (reader.alive_bitset().has_value()) computer_.set_threshold(LOWEST_SCORE);
  }
  Score threshold() const { return computer_.threshold().value_or(LOWEST_SCORE); }
  void offer(Score score, DocId doc) { computer_.offer(score, doc); }
  std::vector<ComparableDoc<DocId>> into_sorted() && { return std::move(computer_).into_sorted(); }

 private:
  TopNComputer<DocId> computer_;
};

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
  return collect_above(weight, segment_ord, reader, LOWEST_SCORE);
}

KestrixResult<TopDocs::Fruit> TopDocs::collect_segment_carried(const query::Weight& weight,
                                                               uint32_t segment_ord,
                                                               const index::SegmentReader& reader,
                                                               Carry& carry) const {
  KX_TRY(Fruit hits, collect_above(weight, segment_ord, reader, carry.floor()));
  carry.take(hits, saturating_add(limit_, offset_));
  return hits;
}

// The weight only passes scores above the threshold it was last given, so
// every offer beats the floor; the answer never falls below it.
KestrixResult<TopDocs::Fruit> TopDocs::collect_above(const query::Weight& weight,
                                                     uint32_t segment_ord,
                                                     const index::SegmentReader& reader,
                                                     Score floor) const {
  // A segment offers each of its documents at most once.
  const uint64_t wanted = saturating_add(limit_, offset_);
  std::vector<ComparableDoc<DocId>> sorted;
  if (wanted <= HeapTop::MAX_WANTED) {
    HeapTop top(static_cast<size_t>(wanted), reader.max_doc());
    KX_TRY(sorted, best_above(top, weight, reader, floor));
  } else {
    ComputerTop top(wanted, reader);
    KX_TRY(sorted, best_above(top, weight, reader, floor));
  }
  Fruit hits;
  hits.reserve(sorted.size());
  for (const ComparableDoc<DocId>& hit : sorted) {
    hits.emplace_back(hit.score, DocAddress{segment_ord, hit.doc});
  }
  return hits;
}

Score TopDocs::Carry::floor() const {
  return top_n_ > 0 && best_.size() >= top_n_ ? best_.back() : LOWEST_SCORE;
}

void TopDocs::Carry::take(const Fruit& segment_hits, uint64_t top_n) {
  top_n_ = top_n;
  // Merged into the spare list, which then trades places with the best: no
  // allocation once both have grown.
  std::vector<Score>& merged = spare_;
  merged.clear();
  merged.reserve(static_cast<size_t>(
      std::min<uint64_t>(top_n, uint64_t{best_.size()} + uint64_t{segment_hits.size()})));
  size_t i = 0, j = 0;
  while (merged.size() < top_n && (i < best_.size() || j < segment_hits.size())) {
    if (j == segment_hits.size() || (i < best_.size() && best_[i] >= segment_hits[j].first)) {
      merged.push_back(best_[i++]);
    } else {
      merged.push_back(segment_hits[j++].first);
    }
  }
  std::swap(best_, merged);
}

namespace {

using Hit = std::pair<Score, DocAddress>;

bool is_better(const Hit& a, const Hit& b) {
  return is_better_hit(ComparableDoc<DocAddress>{a.first, a.second},
                       ComparableDoc<DocAddress>{b.first, b.second});
}

// Whether every fruit is best first without a NaN, as collect_segment gives
// them.
bool are_best_first(const std::vector<TopDocs::Fruit>& fruits) {
  for (const TopDocs::Fruit& fruit : fruits) {
    for (size_t i = 0; i < fruit.size(); ++i) {
      if (std::isnan(fruit[i].first) || (i > 0 && is_better(fruit[i], fruit[i - 1]))) return false;
    }
  }
  return true;
}

// The hits ranked [skip, skip + keep) of fruits each best first: the best
// front is taken each time. Hits are distinct in the hit order, so this is
// the one answer any selection gives.
TopDocs::Fruit pick_from_fronts(const std::vector<TopDocs::Fruit>& fruits, uint64_t skip,
                                uint64_t keep) {
  std::vector<size_t> next(fruits.size(), 0);
  TopDocs::Fruit hits;
  uint64_t total = 0;
  for (const TopDocs::Fruit& fruit : fruits) total += fruit.size();
  hits.reserve(static_cast<size_t>(std::min(keep, total > skip ? total - skip : 0)));
  for (uint64_t rank = 0; rank < skip + keep; ++rank) {
    std::optional<size_t> best;
    for (size_t f = 0; f < fruits.size(); ++f) {
      if (next[f] == fruits[f].size()) continue;
      if (!best.has_value() || is_better(fruits[f][next[f]], fruits[*best][next[*best]])) best = f;
    }
    if (!best.has_value()) break;
    if (rank >= skip) hits.push_back(fruits[*best][next[*best]]);
    ++next[*best];
  }
  return hits;
}

}  // namespace

KestrixResult<TopDocs::Fruit> TopDocs::merge_segment_results(
    std::vector<Fruit> segment_fruits) const {
  if (limit_ == 0) return Fruit();
  // Picking from the fronts costs a pass over the fronts per hit: for the
  // few hits of a page over few segments, less than a selection over all.
  constexpr uint64_t PICK_BUDGET = 4096;
  const uint64_t wanted = saturating_add(limit_, offset_);
  if (wanted <= PICK_BUDGET && wanted * segment_fruits.size() <= PICK_BUDGET &&
      are_best_first(segment_fruits)) {
    return pick_from_fronts(segment_fruits, offset_, wanted - offset_);
  }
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
