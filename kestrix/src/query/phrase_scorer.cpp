// Matching runs over the terms in the intersection's order (rarest first),
// not the phrase's: the first term's positions become the left list, every
// middle term narrows it, and the last one is matched against it. Exact
// phrases narrow by keeping equal positions; sloppy ones by the carrying
// step, which keeps for every position the slack its partial match spent.
#include "kestrix/query/phrase_scorer.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kx/assert.h"

namespace kestrix::query {

namespace {

PhraseScorer::TermIntersection make_intersection(
    std::vector<std::pair<size_t, postings::SegmentPostings>> term_postings) {
  KX_ASSERT_MSG(term_postings.size() >= 2, "assertion failed: num_docsets >= 2");
  size_t max_offset = 0;
  for (const auto& term : term_postings) max_offset = std::max(max_offset, term.first);
  std::vector<PostingsWithOffset> doc_sets;
  doc_sets.reserve(term_postings.size());
  for (auto& [offset, postings] : term_postings) {
    doc_sets.emplace_back(std::move(postings), static_cast<uint32_t>(max_offset - offset));
  }
  std::stable_sort(doc_sets.begin(), doc_sets.end(),
                   [](const PostingsWithOffset& a, const PostingsWithOffset& b) {
                     return a.size_hint() < b.size_hint();
                   });
  PostingsWithOffset left = std::move(doc_sets[0]);
  PostingsWithOffset right = std::move(doc_sets[1]);
  std::vector<PostingsWithOffset> others(std::make_move_iterator(doc_sets.begin() + 2),
                                         std::make_move_iterator(doc_sets.end()));
  return PhraseScorer::TermIntersection(std::move(left), std::move(right), std::move(others));
}

uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

// Keeps in left the positions both lists hold, in place.
void intersect_in_place(std::vector<uint32_t>& left, const std::vector<uint32_t>& right) {
  size_t i = 0;
  size_t j = 0;
  size_t kept = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] == right[j]) {
      left[kept++] = left[i];
      ++i;
      ++j;
    } else if (left[i] < right[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  left.resize(kept);
}

// The positions both lists hold; with stop_at_first, 1 as soon as one is.
uint32_t count_equal(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right,
                     bool stop_at_first) {
  size_t i = 0;
  size_t j = 0;
  uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] == right[j]) {
      ++count;
      if (stop_at_first) return count;
      ++i;
      ++j;
    } else if (left[i] > right[j]) {
      ++j;
    } else {
      ++i;
    }
  }
  return count;
}

// The first index from j on whose value reaches v (nb when none does),
// found by doubling steps from j, then by halves.
size_t gallop(const uint32_t* b, size_t j, size_t nb, uint32_t v) {
  size_t step = 1;
  size_t hi = j;
  while (hi < nb && b[hi] < v) {
    j = hi + 1;
    hi += step;
    step *= 2;
  }
  return static_cast<size_t>(std::lower_bound(b + j, b + std::min(hi, nb), v) - b);
}

// Calls found(v) for each value both ascending lists hold, in order, until
// it returns false. A list far shorter than the other, a, looks its values
// up by galloping instead of merging.
template <class Found>
void for_each_common(const uint32_t* a, size_t na, const uint32_t* b, size_t nb, Found&& found) {
  if (na * 8 < nb) {
    size_t j = 0;
    for (size_t i = 0; i < na; ++i) {
      j = gallop(b, j, nb, a[i]);
      if (j == nb) return;
      if (b[j] == a[i]) {
        if (!found(a[i])) return;
        ++j;
      }
    }
    return;
  }
  size_t i = 0;
  size_t j = 0;
  while (i < na && j < nb) {
    const uint32_t x = a[i];
    const uint32_t y = b[j];
    if (x == y && !found(x)) return;
    i += x <= y ? 1 : 0;
    j += y <= x ? 1 : 0;
  }
}

// The values both lists hold, written at the front of a; their number.
size_t intersect_into_first(uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
  size_t kept = 0;
  // A value is written at or before the one being read.
  for_each_common(a, na, b, nb, [&](uint32_t v) {
    a[kept++] = v;
    return true;
  });
  return kept;
}

// The number of values both lists hold; with stop_at_first, 1 as soon as
// one is.
uint32_t count_common(const uint32_t* a, size_t na, const uint32_t* b, size_t nb,
                      bool stop_at_first) {
  uint32_t count = 0;
  for_each_common(a, na, b, nb, [&](uint32_t) {
    ++count;
    return !stop_at_first;
  });
  return count;
}

// Whether the ascending lists share a value. a is the shorter one; one far
// shorter than the other gallops as for_each_common does.
bool any_common(const uint32_t* a, size_t na, const uint32_t* b, size_t nb) {
  if (na * 8 < nb) return count_common(a, na, b, nb, true) > 0;
  size_t i = 0;
  size_t j = 0;
#if defined(__SSE2__)
  // Four values of each list against each other at a time; the group with
  // the smaller last value moves on (both on a tie). A group is only left
  // once every value of the other list that could equal one of its values
  // has been compared with it, equal values included.
  while (i + 4 <= na && j + 4 <= nb) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
    const __m128i eq = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi32(x, y), _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, 0x39))),
        _mm_or_si128(_mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, 0x4E)),
                     _mm_cmpeq_epi32(x, _mm_shuffle_epi32(y, 0x93))));
    if (_mm_movemask_epi8(eq) != 0) return true;
    const uint32_t last_a = a[i + 3];
    const uint32_t last_b = b[j + 3];
    i += last_a <= last_b ? 4 : 0;
    j += last_b <= last_a ? 4 : 0;
  }
#endif
  while (i < na && j < nb) {
    const uint32_t x = a[i];
    const uint32_t y = b[j];
    if (x == y) return true;
    i += x < y ? 1 : 0;
    j += y < x ? 1 : 0;
  }
  return false;
}

// Two-term sloppy matches: a right position within slop of a left one
// counts once and consumes every left position up to it.
uint32_t count_within(const std::vector<uint32_t>& left, const std::vector<uint32_t>& right,
                      uint32_t slop, bool stop_at_first) {
  size_t i = 0;
  size_t j = 0;
  uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    const uint32_t l = left[i];
    const uint32_t r = right[j];
    if (distance(l, r) <= slop) {
      ++count;
      if (stop_at_first) return count;
      ++i;
      while (i < left.size() && left[i] <= r) ++i;
      ++j;
    } else if (l < r) {
      ++i;
    } else {
      ++j;
    }
  }
  return count;
}

}  // namespace

PhraseScorer::PhraseScorer(std::vector<std::pair<size_t, postings::SegmentPostings>> term_postings,
                           std::optional<Bm25Weight> similarity_weight,
                           fieldnorm::FieldNormReader fieldnorm_reader, uint32_t slop, Start start)
    : intersection_(make_intersection(std::move(term_postings))),
      num_terms_(2 + intersection_.others().size()),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      similarity_weight_(std::move(similarity_weight)),
      slop_(slop) {
  left_positions_.reserve(100);
  right_positions_.reserve(100);
  if (start == Start::OnFirstCandidate) return;
  if (intersection_.doc() != END_OF_DOCS && !phrase_match()) advance();
}

uint32_t PhraseScorer::min_term_freq() const {
  if (ahead_) {
    const PositionsAt* at = ring_.data() + current_slot_ * num_terms_;
    uint32_t freq = at[0].freq;
    for (size_t t = 1; t < num_terms_; ++t) freq = std::min(freq, at[t].freq);
    return freq;
  }
  uint32_t freq = std::min(intersection_.left().term_freq(), intersection_.right().term_freq());
  for (const PostingsWithOffset& other : intersection_.others()) {
    freq = std::min(freq, other.term_freq());
  }
  return freq;
}

DocId PhraseScorer::advance() {
  if (slop_ != 0) {
    while (true) {
      const DocId doc = intersection_.advance();
      if (doc == END_OF_DOCS || phrase_match()) return doc;
    }
  }
  if (!ahead_) {
    ahead_ = true;
    exhausted_ = false;
    first_ahead_ = 0;
    num_ahead_ = 0;
    ring_docs_.resize(LOOK_AHEAD + 1);
    ring_.resize((LOOK_AHEAD + 1) * num_terms_);
  }
  while (true) {
    fill_ahead();
    if (num_ahead_ == 0) {
      doc_ = END_OF_DOCS;
      return END_OF_DOCS;
    }
    if (exact_match_captured(take_ahead())) return doc_;
  }
}

DocId PhraseScorer::seek(DocId target) {
  if (target <= doc()) return doc();
  if (ahead_) {
    // Candidates captured ahead before the target are passed; one at or
    // after it is matched from what was captured.
    while (num_ahead_ > 0 && ring_docs_[first_ahead_] < target) take_ahead();
    if (num_ahead_ > 0) {
      if (exact_match_captured(take_ahead())) return doc_;
      return advance();
    }
    // The intersection stands on the last candidate captured, before the
    // target, or has ended.
    ahead_ = false;
    if (exhausted_) return END_OF_DOCS;
  }
  const DocId doc = intersection_.seek(target);
  if (doc == END_OF_DOCS || phrase_match()) return doc;
  return advance();
}

DocId PhraseScorer::advance_candidate() {
  if (!ahead_) return intersection_.advance();
  if (num_ahead_ > 0) {
    take_ahead();
    return doc_;
  }
  // The intersection stands on the current document, the last one
  // captured, or has ended.
  ahead_ = false;
  return exhausted_ ? END_OF_DOCS : intersection_.advance();
}

DocId PhraseScorer::seek_candidate(DocId target) {
  if (target <= doc()) return doc();
  if (!ahead_) return intersection_.seek(target);
  while (num_ahead_ > 0 && ring_docs_[first_ahead_] < target) take_ahead();
  if (num_ahead_ > 0) {
    take_ahead();
    return doc_;
  }
  // The intersection stands on the last candidate captured, before the
  // target, or has ended.
  ahead_ = false;
  return exhausted_ ? END_OF_DOCS : intersection_.seek(target);
}

size_t PhraseScorer::take_ahead() {
  const size_t slot = first_ahead_;
  first_ahead_ = (first_ahead_ + 1) % (LOOK_AHEAD + 1);
  --num_ahead_;
  doc_ = ring_docs_[slot];
  current_slot_ = slot;
  return slot;
}

void PhraseScorer::fill_ahead() {
  while (num_ahead_ < LOOK_AHEAD && !exhausted_) {
    const DocId candidate = intersection_.advance();
    if (candidate == END_OF_DOCS) {
      exhausted_ = true;
      return;
    }
    const size_t slot = (first_ahead_ + num_ahead_) % (LOOK_AHEAD + 1);
    ring_docs_[slot] = candidate;
    capture(ring_.data() + slot * num_terms_);
    ++num_ahead_;
  }
}

void PhraseScorer::capture(PositionsAt* at) {
  for (size_t t = 0; t < num_terms_; ++t) {
    PostingsWithOffset& postings = term(t);
    const std::optional<uint64_t> start = postings.positions_start_prefetched();
    at[t] = PositionsAt{start.value_or(0), postings.term_freq(), start.has_value()};
  }
}

void PhraseScorer::defer() {
  KX_ASSERT(num_deferred_ < MAX_DEFERRED);
  if (deferred_.empty()) deferred_.resize(MAX_DEFERRED * num_terms_);
  PositionsAt* at =
      deferred_.data() + ((first_deferred_ + num_deferred_) % MAX_DEFERRED) * num_terms_;
  if (ahead_) {
    // Captured already when it was looked at ahead.
    std::copy_n(ring_.data() + current_slot_ * num_terms_, num_terms_, at);
  } else {
    capture(at);
  }
  ++num_deferred_;
}

bool PhraseScorer::matches_deferred() {
  const size_t slot = first_deferred_;
  drop_deferred();
  return exact_match_at(deferred_.data() + slot * num_terms_);
}

void PhraseScorer::drop_deferred() {
  KX_ASSERT(num_deferred_ > 0);
  first_deferred_ = (first_deferred_ + 1) % MAX_DEFERRED;
  --num_deferred_;
}

bool PhraseScorer::exact_match_at(const PositionsAt* at) {
  return exact_match_with([at](size_t t) { return at[t].freq; },
                          [this, at](size_t t, std::vector<uint32_t>& buffer) -> size_t {
                            if (!at[t].present) return 0;
                            return term(t).positions_at_into(at[t].start, at[t].freq, buffer);
                          });
}

Score PhraseScorer::score() {
  if (!similarity_weight_.has_value()) return 1.0f;
  return similarity_weight_->score(fieldnorm_id(), phrase_count_);
}

kx::IoResult<void> PhraseScorer::status() const {
  KX_TRY(intersection_.left().status());
  KX_TRY(intersection_.right().status());
  for (const PostingsWithOffset& other : intersection_.others()) KX_TRY(other.status());
  return {};
}

void PhraseScorer::read_positions(size_t t, std::vector<uint32_t>& output) {
  if (t == 0) {
    intersection_.left().positions(output);
  } else if (t == 1) {
    intersection_.right().positions(output);
  } else {
    intersection_.others()[t - 2].positions(output);
  }
}

bool PhraseScorer::exact_match() {
  // The terms' positions are fetched from memory at once, not one term
  // after the other.
  for (size_t t = 0; t < num_terms_; ++t) term(t).prefetch_positions();
  return exact_match_with(
      [this](size_t t) { return term(t).term_freq(); },
      [this](size_t t, std::vector<uint32_t>& buffer) { return term(t).positions_into(buffer); });
}

template <class Freq, class Read>
bool PhraseScorer::exact_match_with(Freq&& freq_of, Read&& read) {
  const bool scoring = similarity_weight_.has_value();
  // The terms by their frequency in the document, least first: the lists
  // shrink fastest that way, and the common positions do not depend on the
  // order.
  // An insertion sort: a phrase has a few terms, and it allocates nothing.
  match_order_.resize(num_terms_);
  match_freqs_.resize(num_terms_);
  for (size_t t = 0; t < num_terms_; ++t) {
    const uint32_t freq = freq_of(t);
    size_t k = t;
    for (; k > 0 && match_freqs_[k - 1] > freq; --k) {
      match_freqs_[k] = match_freqs_[k - 1];
      match_order_[k] = match_order_[k - 1];
    }
    match_freqs_[k] = freq;
    match_order_[k] = t;
  }
  size_t left_len = read(match_order_[0], exact_left_);
  for (size_t k = 1; k + 1 < num_terms_; ++k) {
    const size_t right_len = read(match_order_[k], exact_right_);
    left_len = intersect_into_first(exact_left_.data(), left_len, exact_right_.data(), right_len);
    if (left_len == 0) {
      if (scoring) phrase_count_ = 0;
      return false;
    }
  }
  const size_t right_len = read(match_order_[num_terms_ - 1], exact_right_);
  // Without scoring one occurrence settles it, and the count is not kept.
  if (!scoring) return any_common(exact_left_.data(), left_len, exact_right_.data(), right_len);
  phrase_count_ = count_common(exact_left_.data(), left_len, exact_right_.data(), right_len, false);
  return phrase_count_ > 0;
}

bool PhraseScorer::phrase_match() {
  if (slop_ == 0) return exact_match();
  const bool scoring = similarity_weight_.has_value();
  read_positions(0, left_positions_);
  if (slop_ > 0) left_slops_.clear();
  for (size_t t = 1; t + 1 < num_terms_; ++t) {
    read_positions(t, right_positions_);
    if (slop_ == 0) {
      intersect_in_place(left_positions_, right_positions_);
    } else {
      carry(true, false);
    }
    if (left_positions_.empty()) {
      if (scoring) phrase_count_ = 0;
      return false;
    }
  }
  read_positions(num_terms_ - 1, right_positions_);
  // Without scoring one occurrence settles it, and the count is not kept.
  const bool stop_at_first = !scoring;
  uint32_t count;
  if (slop_ == 0) {
    count = count_equal(left_positions_, right_positions_, stop_at_first);
  } else if (num_terms_ == 2) {
    count = count_within(left_positions_, right_positions_, slop_, stop_at_first);
  } else {
    count = carry(false, stop_at_first);
  }
  if (scoring) phrase_count_ = count;
  return count > 0;
}

uint32_t PhraseScorer::carry(bool update, bool stop_at_first) {
  std::vector<uint32_t>& left = left_positions_;
  std::vector<uint32_t>& slops = left_slops_;
  const std::vector<uint32_t>& right = right_positions_;
  if (left.empty() || right.empty()) {
    if (update) {
      left.clear();
      slops.clear();
    }
    return 0;
  }
  // Slacks are summed in 64 bits; only those within the slop are kept, so
  // every kept one fits 32 bits.
  const uint64_t slop = slop_;
  const auto slack = [&slops](size_t i) -> uint64_t { return slops.empty() ? 0 : slops[i]; };
  const auto put = [this](uint32_t position, uint64_t carried) {
    const auto value = static_cast<uint32_t>(carried);
    if (!work_.empty() && work_.back().first == position) {
      work_.back().second = std::min(work_.back().second, value);
    } else {
      work_.emplace_back(position, value);
    }
  };
  work_.clear();
  size_t i = 0;
  size_t j = 0;
  uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    const uint32_t l = left[i];
    const uint32_t r = right[j];
    const uint64_t d = slack(i) + distance(l, r);
    if (d <= slop) {
      ++count;
      if (stop_at_first) return count;
      if (update) {
        // From the smaller of the two (the right one on a tie) up to the
        // larger, every position of the smaller one's list in between is
        // reached too.
        const bool right_smaller = r <= l;
        const std::vector<uint32_t>& from = right_smaller ? right : left;
        const uint32_t larger = right_smaller ? l : r;
        size_t a = right_smaller ? j : i;
        put(from[a], d);
        uint64_t last = d;
        for (++a; a < from.size() && from[a] <= larger; ++a) {
          last = slack(i) + distance(larger, from[a]);
          put(from[a], last);
        }
        put(larger, last);
      }
      ++i;
      ++j;
    } else if (l < r) {
      ++i;
    } else {
      ++j;
    }
  }
  if (!update) return count;
  for (size_t x = i; x < left.size(); ++x) {
    const uint64_t e = distance(right.back(), left[x]) + slack(x);
    if (e <= slop) put(left[x], e);
  }
  if (j < right.size()) {
    const uint64_t last_slack = slops.empty() ? 0 : slops.back();
    for (size_t y = j; y < right.size(); ++y) {
      const uint64_t e = distance(right[y], left.back()) + last_slack;
      if (e <= slop) put(right[y], e);
    }
  }
  // Overlapping matches can put a position after larger ones: sort, and keep
  // the smallest slack of a position.
  const auto by_position = [](const std::pair<uint32_t, uint32_t>& a,
                              const std::pair<uint32_t, uint32_t>& b) { return a.first < b.first; };
  if (!std::is_sorted(work_.begin(), work_.end(), by_position)) {
    std::sort(work_.begin(), work_.end());
    const auto end =
        std::unique(work_.begin(), work_.end(),
                    [](const std::pair<uint32_t, uint32_t>& a,
                       const std::pair<uint32_t, uint32_t>& b) { return a.first == b.first; });
    work_.erase(end, work_.end());
  }
  left.clear();
  slops.clear();
  for (const auto& [position, carried] : work_) {
    left.push_back(position);
    slops.push_back(carried);
  }
  return count;
}

}  // namespace kestrix::query
