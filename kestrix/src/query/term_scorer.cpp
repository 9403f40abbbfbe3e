#include "kestrix/query/term_scorer.h"

#include <cmath>
#include <optional>
#include <span>

namespace kestrix::query {

Score TermScorer::block_max_score() {
  postings::BlockSegmentPostings& block = postings_.block_cursor_mut();
  if (const std::optional<Score> cached = block.block_max_score_cache()) return *cached;
  const postings::BlockInfo& info = block.skip_reader().block_info();
  if (info.is_packed) {
    // The skip entry names the block's best (fieldnorm id, term frequency)
    // pair. It says nothing when the postings hold no frequencies, and it
    // does not bound scores taken with a constant fieldnorm id in place of
    // the field's norms (no norms, or scoring disabled): a field without
    // norms stores the pair (0, 0).
    const bool has_block_max = block.freq_reading_option() != postings::FreqReadingOption::NoFreq &&
                               !fieldnorm_reader_.is_constant();
    const Score bound = has_block_max ? similarity_weight_.score(info.block_wand_fieldnorm_id,
                                                                 info.block_wand_term_freq)
                                      : similarity_weight_.max_score();
    block.set_block_max_score_cache(bound);
    return bound;
  }
  // The tail: bounded loosely until it is decoded, then exactly.
  if (!block.block_is_loaded()) return similarity_weight_.max_score();
  std::optional<Score> best;
  const std::span<const DocId> docs = block.docs();
  for (size_t i = 0; i < docs.size(); ++i) {
    const Score score =
        similarity_weight_.score(fieldnorm_reader_.fieldnorm_id(docs[i]), block.freq(i));
    if (std::isnan(score)) continue;  // never the maximum
    if (!best.has_value() || score > *best) best = score;
  }
  const Score bound = best.value_or(0.0f);
  block.set_block_max_score_cache(bound);
  return bound;
}

}  // namespace kestrix::query
