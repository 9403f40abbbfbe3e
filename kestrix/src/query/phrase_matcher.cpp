// A batch is built by intersecting the postings of the phrase's two rarest
// terms (by document frequency) alone: each common document becomes a
// candidate, with where its positions start in both terms' streams (their
// bytes prefetched when a filter skips documents). Once the batch is full
// the candidates' positions are read and matched, the two rarest terms
// first; the documents still holding the partial phrase are then sought in
// each other term's postings, rarer first, and narrowed by its positions,
// so a frequent term is only asked about the few documents left. Positions are shifted by
// each term's distance to the phrase's last term, so that one occurrence
// lands on one position in every term; the phrase count is the number of
// positions all the terms share.
#include "kestrix/query/phrase_matcher.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kx/assert.h"
#include "query/phrase_matcher_impl.h"
#include "query/position_lists_impl.h"

namespace kestrix::query {

namespace {

constexpr uint64_t NO_POSITIONS = postings::SegmentPostings::NO_POSITIONS;

}  // namespace

ExactPhraseMatcher::ExactPhraseMatcher(
    std::vector<std::pair<size_t, postings::SegmentPostings>> term_postings) {
  KX_ASSERT_MSG(term_postings.size() >= 2, "assertion failed: num_docsets >= 2");
  size_t max_offset = 0;
  for (const auto& term : term_postings) max_offset = std::max(max_offset, term.first);
  // The order is sorted apart: postings are large to move.
  std::vector<size_t> order(term_postings.size());
  for (size_t t = 0; t < order.size(); ++t) order[t] = t;
  std::stable_sort(order.begin(), order.end(), [&term_postings](size_t a, size_t b) {
    return term_postings[a].second.doc_freq() < term_postings[b].second.doc_freq();
  });
  terms_.reserve(term_postings.size());
  for (const size_t t : order) {
    auto& [offset, postings] = term_postings[t];
    terms_.push_back(Term{std::move(postings), static_cast<uint32_t>(max_offset - offset)});
  }
  for (size_t t = 0; t < 2; ++t) steppers_[t].block = &terms_[t].postings.block_cursor_mut();
  steppers_[0].prefix = batch_->lead_prefix.data();
  for (const Term& term : terms_) has_positions_ = has_positions_ && term.postings.has_positions();
  // Without positions to read no document holds the phrase: the rarest
  // term ends at once.
  if (!has_positions_) seek(steppers_[0], END_OF_DOCS);
}

void ExactPhraseMatcher::sum_block_freqs(const postings::BlockSegmentPostings& block,
                                         uint32_t* prefix) {
  const uint32_t* freqs = block.full_freq_buffer().data();
  prefix[0] = 0;
#if defined(__SSE2__)
  // Four at a time: two shifted adds sum a register, its last value
  // carries into the next.
  __m128i carry = _mm_setzero_si128();
  for (size_t i = 0; i < postings::COMPRESSION_BLOCK_SIZE; i += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(freqs + i));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    carry = _mm_shuffle_epi32(v, 0xFF);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(prefix + i + 1), v);
  }
#else
  for (size_t i = 0; i < postings::COMPRESSION_BLOCK_SIZE; ++i)
    prefix[i + 1] = prefix[i] + freqs[i];
#endif
}

kx::IoResult<void> ExactPhraseMatcher::status() const {
  for (const Term& term : terms_) KX_TRY(term.postings.status());
  return {};
}

size_t ExactPhraseMatcher::next_matches(bool counting) {
  while (true) {
    size_ = fill(END_OF_DOCS, BATCH, false, KeepAll());
    if (size_ == 0) return 0;
    match_first_two(counting);
    for (size_t t = 2; t < terms_.size() && size_ > 0; ++t) confirm(t, counting);
    if (size_ > 0) return size_;
  }
}

void ExactPhraseMatcher::skip_to(DocId target) {
  size_ = 0;
  seek(steppers_[0], target);
}

DocId ExactPhraseMatcher::seek_other(postings::SegmentPostings& postings, DocId target) {
  if (postings.last_doc_in_block() < target) postings.block_cursor_mut().skip_to_block_far(target);
  return postings.seek(target);
}

size_t ExactPhraseMatcher::read(size_t t, const At& at, std::vector<uint32_t>& buffer) {
  Term& term = terms_[t];
  return term.postings.positions_at_into(at.start, at.freq, term.offset, buffer);
}

uint32_t ExactPhraseMatcher::common(const uint32_t* a, size_t na, const uint32_t* b, size_t nb,
                                    bool counting) {
  // The shorter list first: it is the one that gallops.
  if (nb < na) {
    std::swap(a, b);
    std::swap(na, nb);
  }
  if (counting) return position_lists::count_common(a, na, b, nb, false);
  return position_lists::any_common(a, na, b, nb) ? 1 : 0;
}

uint32_t ExactPhraseMatcher::common_of_first_two(size_t n_first, size_t n_second, bool counting) {
#if defined(__SSE2__)
  // A few occurrences of each (the common case), compared all at once.
  if (n_first <= 4 && n_second <= 4) {
    const uint32_t count =
        position_lists::count_common_up_to_four(left_.data(), n_first, right_.data(), n_second);
    return counting ? count : std::min<uint32_t>(count, 1);
  }
#endif
  return common(left_.data(), n_first, right_.data(), n_second, counting);
}

size_t ExactPhraseMatcher::first_two_in_place(size_t i, uint32_t** list) {
  const At& first = batch_->at[0][i];
  const At& second = batch_->at[1][i];
  const size_t n_first = read(0, first, left_);
  const size_t n_second = read(1, second, right_);
  // Written over the shorter list, which the intersection walks.
  uint32_t* shorter = left_.data();
  uint32_t* longer = right_.data();
  size_t n_shorter = n_first;
  size_t n_longer = n_second;
  if (n_second < n_first) {
    std::swap(shorter, longer);
    std::swap(n_shorter, n_longer);
  }
  *list = shorter;
  return position_lists::intersect_into_first(shorter, n_shorter, longer, n_longer);
}

size_t ExactPhraseMatcher::narrow(size_t t, DocId doc, uint32_t* list, size_t len, bool last,
                                  bool counting) {
  postings::SegmentPostings& postings = terms_[t].postings;
  if (seek_other(postings, doc) != doc) return 0;
  const uint64_t start = postings.positions_index_prefetched();
  if (start == NO_POSITIONS) return 0;
  const size_t n = read(t, At{start, postings.term_freq()}, third_);
  if (last) return common(list, len, third_.data(), n, counting);
  return position_lists::intersect_into_first(list, len, third_.data(), n);
}

void ExactPhraseMatcher::match_first_two(bool counting) {
  const bool last = terms_.size() == 2;
  pool_.clear();
  size_t kept = 0;
  for (size_t i = 0; i < size_; ++i) {
    if (last) {
      const size_t n_first = read(0, batch_->at[0][i], left_);
      const size_t n_second = read(1, batch_->at[1][i], right_);
      const uint32_t count = common_of_first_two(n_first, n_second, counting);
      if (count == 0) continue;
      batch_->counts[kept] = count;
    } else {
      uint32_t* list = nullptr;
      const size_t len = first_two_in_place(i, &list);
      if (len == 0) continue;
      batch_->pool_start[kept] = pool_.size();
      batch_->pool_len[kept] = len;
      pool_.insert(pool_.end(), list, list + len);
    }
    batch_->docs[kept] = batch_->docs[i];
    ++kept;
  }
  size_ = kept;
}

void ExactPhraseMatcher::confirm(size_t t, bool counting) {
  const bool last = t + 1 == terms_.size();
  postings::SegmentPostings& postings = terms_[t].postings;
  for (size_t i = 0; i < size_; ++i) {
    if (seek_other(postings, batch_->docs[i]) == batch_->docs[i]) {
      batch_->other_at[i] = At{postings.positions_index_prefetched(), postings.term_freq()};
    } else {
      batch_->other_at[i] = At{NO_POSITIONS, 0};
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < size_; ++i) {
    if (batch_->other_at[i].start == NO_POSITIONS) continue;
    const size_t n = read(t, batch_->other_at[i], right_);
    uint32_t* list = pool_.data() + batch_->pool_start[i];
    if (last) {
      const uint32_t count = common(list, batch_->pool_len[i], right_.data(), n, counting);
      if (count == 0) continue;
      batch_->counts[kept] = count;
    } else {
      const size_t len =
          position_lists::intersect_into_first(list, batch_->pool_len[i], right_.data(), n);
      if (len == 0) continue;
      batch_->pool_start[kept] = batch_->pool_start[i];
      batch_->pool_len[kept] = len;
    }
    batch_->docs[kept] = batch_->docs[i];
    ++kept;
  }
  size_ = kept;
}

}  // namespace kestrix::query
