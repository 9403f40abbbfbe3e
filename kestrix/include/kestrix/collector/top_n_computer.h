// TopNComputer: keeps the n best of a stream of (score, doc) offers in a
// buffer of 2n entries. When the buffer is full, a partial selection keeps
// the n best and the best entry dropped becomes the threshold: later offers
// scoring below it are refused at once, so the selection runs once per n
// offers (amortised linear). The buffer reserves what the caller says it
// can offer at most, never more than 2n, and grows on demand beyond that,
// so a client's huge n costs nothing up front. One thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "kestrix/doc_id.h"
#include "kx/assert.h"

namespace kestrix::collector {

template <class Doc>
struct ComparableDoc {
  Score score;
  Doc doc;

  bool operator==(const ComparableDoc&) const = default;
};

// Hit order: the higher score first, then the smaller doc. A strict weak
// order as long as no score is NaN, which offer() keeps out.
template <class Doc>
bool is_better_hit(const ComparableDoc<Doc>& a, const ComparableDoc<Doc>& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.doc < b.doc;
}

// is_better_hit as a comparator, for the standard algorithms.
struct BetterHit {
  template <class Doc>
  bool operator()(const ComparableDoc<Doc>& a, const ComparableDoc<Doc>& b) const {
    return is_better_hit(a, b);
  }
};

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

template <class Doc>
class TopNComputer {
 public:
  // Keeps the top_n best of at most max_offers offers (a bound for the
  // first allocation only; more offers are taken too).
  explicit TopNComputer(uint64_t top_n, uint64_t max_offers = std::numeric_limits<uint64_t>::max())
      : top_n_(top_n),
        capacity_(saturating_add(std::max<uint64_t>(top_n, 1), std::max<uint64_t>(top_n, 1))) {
    buffer_.reserve(static_cast<size_t>(std::min({capacity_, max_offers, INITIAL_RESERVE_LIMIT})));
  }

  uint64_t top_n() const { return top_n_; }
  // The entries the buffer has room for now.
  size_t buffer_capacity() const { return buffer_.capacity(); }
  // None until the first truncation, or the value set.
  std::optional<Score> threshold() const {
    return has_threshold_ ? std::optional<Score>(threshold_) : std::nullopt;
  }
  // Refuses every later offer scoring below the score (collection over a
  // segment with deletions starts from the lowest finite score).
  void set_threshold(Score threshold) {
    threshold_ = threshold;
    has_threshold_ = true;
  }

  // A NaN score is never kept: it has no place in the hit order.
  void offer(Score score, Doc doc) {
    if (std::isnan(score)) return;
    if (has_threshold_ && score < threshold_) return;
    if (buffer_.size() == capacity_) set_threshold(truncate_top_n());
    buffer_.push_back({score, doc});
  }

  // Keeps the top_n best entries (in no particular order) and gives the
  // score of the best entry dropped. Only while more than top_n are kept.
  Score truncate_top_n() {
    KX_ASSERT(buffer_.size() > top_n_);
    const auto nth = buffer_.begin() + static_cast<ptrdiff_t>(top_n_);
    std::nth_element(buffer_.begin(), nth, buffer_.end(), BetterHit{});
    const Score threshold = nth->score;
    buffer_.erase(nth, buffer_.end());
    return threshold;
  }

  // The kept hits, at most top_n, best first.
  std::vector<ComparableDoc<Doc>> into_sorted() && {
    if (buffer_.size() > top_n_) (void)truncate_top_n();
    std::sort(buffer_.begin(), buffer_.end(), BetterHit{});
    return std::move(buffer_);
  }

 private:
  // Beyond this many entries (12 MiB of DocAddress entries) the buffer
  // grows as offers arrive rather than up front.
  static constexpr uint64_t INITIAL_RESERVE_LIMIT = uint64_t{1} << 20;

  uint64_t top_n_;
  uint64_t capacity_;  // 2 x max(top_n, 1), saturated
  std::vector<ComparableDoc<Doc>> buffer_;
  // A flag beside a plain score rather than an optional, which g++ 12 at -O3
  // takes for read before it is set once offer() is inlined.
  bool has_threshold_ = false;
  Score threshold_ = 0;
};

}  // namespace kestrix::collector
