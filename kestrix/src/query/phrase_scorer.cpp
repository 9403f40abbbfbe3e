// Matching runs over the terms in the intersection's order (rarest first),
// not the phrase's: the first term's positions become the left list, every
// middle term narrows it, and the last one is matched against it. Exact
// phrases narrow by keeping equal positions; sloppy ones by the carrying
// step, which keeps for every position the slack its partial match spent.
#include "kestrix/query/phrase_scorer.h"

#include <algorithm>

#include "kx/assert.h"
#include "query/position_lists_impl.h"

namespace kestrix::query {

namespace {

using position_lists::any_common;
using position_lists::count_common;
using position_lists::intersect_into_first;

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
                           fieldnorm::FieldNormReader fieldnorm_reader, uint32_t slop)
    : intersection_(make_intersection(std::move(term_postings))),
      num_terms_(2 + intersection_.others().size()),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      similarity_weight_(std::move(similarity_weight)),
      slop_(slop) {
  left_positions_.reserve(100);
  right_positions_.reserve(100);
  if (intersection_.doc() != END_OF_DOCS && !phrase_match()) advance();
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
