// The templates of ExactPhraseMatcher: the intersection of the two rarest
// terms, which takes a filter of the documents worth matching, and the
// matching of one candidate. Included by the matcher and its callers in
// the query module.
#pragma once

#include <algorithm>

#include "kestrix/query/phrase_matcher.h"

namespace kestrix::query {

// Inline, so that the intersection keeps its state in registers.
inline uint64_t ExactPhraseMatcher::positions_start(Stepper& stepper) {
  const postings::BlockSegmentPostings& block = *stepper.block;
  // Summed on from the last document asked in the same decoded block
  // (each decode counts, so a new block never passes for it).
  if (block.num_blocks_decoded() != stepper.summed_decode) {
    stepper.summed_decode = block.num_blocks_decoded();
    stepper.summed_docs = 0;
    stepper.summed_freqs = 0;
    // Frequencies of at most 24 bits (plus one): 128 of them stay below
    // 2^31.
    const postings::BlockInfo& info = block.skip_reader().block_info();
    stepper.prefixed = stepper.prefix != nullptr && info.is_packed && info.tf_num_bits <= 24;
    if (stepper.prefixed) sum_block_freqs(block, stepper.prefix);
  }
  if (stepper.prefixed) return block.skip_reader().position_offset() + stepper.prefix[stepper.i];
  stepper.summed_freqs += block.freq_sum(stepper.summed_docs, stepper.i);
  stepper.summed_docs = stepper.i;
  return block.skip_reader().position_offset() + stepper.summed_freqs;
}

inline DocId ExactPhraseMatcher::seek(Stepper& stepper, DocId target) {
  postings::BlockSegmentPostings& block = *stepper.block;
  if (block.doc(stepper.i) >= target) return block.doc(stepper.i);
  if (block.skip_reader().last_doc_in_block() < target) {
    block.skip_to_block(target);
    block.load_block();
    stepper.i = 0;
  }
  // The block's last document reaches the target (the tail's padding of
  // END_OF_DOCS does): the answer lies inside it. Eight at a time first,
  // then by halves.
  const DocId* docs = block.full_doc_buffer().data();
  size_t i = std::min(stepper.i, postings::COMPRESSION_BLOCK_SIZE - 8);
  const unsigned less = postings::count_less_than_8(docs + i, target);
  i += less;
  if (less == 8) {
    size_t len = postings::COMPRESSION_BLOCK_SIZE - i;
    while (len > 1) {
      const size_t half = len / 2;
      i += docs[i + half - 1] < target ? half : 0;
      len -= half;
    }
  }
  stepper.i = i;
  return docs[i];
}

template <class Filter>
size_t ExactPhraseMatcher::fill_candidates(DocId until, Filter&& filter) {
  size_ = fill(std::min(until, lead_block_last_doc()), MAX_CANDIDATES, true, filter);
  return size_;
}

template <class Filter>
size_t ExactPhraseMatcher::fill(DocId until, size_t max, bool prefetch, Filter&& filter) {
  Stepper& a = steppers_[0];
  Stepper& b = steppers_[1];
  // Never left past its block: lead_doc() reads the document it is on.
  const auto next_lead = [&a] {
    if (++a.i == postings::COMPRESSION_BLOCK_SIZE) {
      a.block->advance();
      a.i = 0;
    }
  };
  size_t n = 0;
  while (n < max) {
    const DocId doc = a.block->doc(a.i);
    if (doc == END_OF_DOCS || doc > until) break;
    const uint32_t lead_freq = a.block->freq(a.i);
    if (!filter.lead(doc, lead_freq)) {
      next_lead();
      continue;
    }
    const DocId other = seek(b, doc);
    if (other != doc) {
      // Nothing left to share at END_OF_DOCS: the rarest term ends too.
      seek(a, other);
      continue;
    }
    const uint32_t other_freq = b.block->freq(b.i);
    if (!filter.pair(doc, std::min(lead_freq, other_freq))) {
      next_lead();
      continue;
    }
    batch_->docs[n] = doc;
    for (size_t t = 0; t < 2; ++t) {
      Stepper& stepper = steppers_[t];
      const uint64_t start = positions_start(stepper);
      if (prefetch) terms_[t].postings.prefetch_positions_at(start);
      batch_->at[t][n] = At{start, stepper.block->freq(stepper.i)};
    }
    ++n;
    next_lead();
  }
  return n;
}

template <class Worth>
uint32_t ExactPhraseMatcher::match_candidate(size_t i, Worth&& worth) {
  if (terms_.size() == 2) {
    const size_t n_first = read(0, batch_->at[0][i], left_);
    const size_t n_second = read(1, batch_->at[1][i], right_);
    return common_of_first_two(n_first, n_second, true);
  }
  uint32_t* list = nullptr;
  size_t len = first_two_in_place(i, &list);
  if (len == 0) return 0;
  if (!worth(static_cast<uint32_t>(len))) return 0;
  for (size_t t = 2; t < terms_.size() && len > 0; ++t) {
    len = narrow(t, batch_->docs[i], list, len, t + 1 == terms_.size(), true);
  }
  return static_cast<uint32_t>(len);
}

}  // namespace kestrix::query
