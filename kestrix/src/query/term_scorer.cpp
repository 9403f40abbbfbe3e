#include "kestrix/query/term_scorer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "kestrix/fieldnorm/code.h"

namespace kestrix::query {

// The pair is the block's best under the segment's average A_s, not under
// the weight's A: a shorter field at a lower frequency gains on a longer
// one when A grows. With K(L, A) = 1.2 (0.25 + 0.75 L / A) = 0.3 + 0.9 L / A
// and c = min(1, A_s / A): K(L, A) >= 0.3 (1 - c) + c K(L, A_s) >= c K(L, A_s)
// for every length L >= 0. F_s, the stored pair's factor under A_s, is the
// block's largest (lengths are those of the fieldnorm ids on both sides, and
// a saturated frequency reads higher than the true one), so every pair of
// the block has K(L, A_s) / tf >= 1 / F_s - 1 = r, hence K(L, A) / tf >= c r
// and a factor tf / (tf + K(L, A)) at most 1 / (1 + c r). The bound is the
// weight times that; the margin covers the float roundings of both sides (a
// few units in the last place, far below 2^-16).
Score TermScorer::bound_under_other_average(uint8_t fieldnorm_id, uint32_t term_freq) const {
  const Score average = similarity_weight_.average_fieldnorm();
  const Score segment_average = segment_average_fieldnorm_;
  if (!(std::isfinite(average) && average > 0.0f && std::isfinite(segment_average) &&
        segment_average > 0.0f)) {
    return similarity_weight_.max_score();
  }
  const double c = std::min(1.0, static_cast<double>(segment_average) / average);
  const auto length = static_cast<double>(fieldnorm::FIELDNORM_ID_TO_LENGTH[fieldnorm_id]);
  const double k = (0.25 + 0.75 * length / segment_average) * 1.2;
  const auto tf = static_cast<double>(term_freq);
  if (term_freq == 0) return similarity_weight_.max_score();  // no real pair
  const double r = k / tf;                                    // 1 / F_s - 1
  const double factor = 1.0 / (1.0 + c * r) * (1.0 + 1.0 / 65536.0);
  if (!(factor < 1.0)) return similarity_weight_.max_score();
  return std::min(similarity_weight_.max_score(),
                  std::nextafter(similarity_weight_.weight() * static_cast<Score>(factor),
                                 std::numeric_limits<Score>::infinity()));
}

void TermScorer::prefetch_block_fieldnorms() const {
  const std::span<const uint8_t> ids = fieldnorm_reader_.fieldnorm_ids();
  const postings::BlockSegmentPostings& block = postings_.block_cursor();
  if (ids.empty() || !block.block_is_loaded()) return;
  uintptr_t last_line = 0;
  for (const DocId doc : block.docs()) {
    if (doc >= ids.size()) break;  // ascending: the rest are past it too
    const uint8_t* at = ids.data() + doc;
    const uintptr_t line = reinterpret_cast<uintptr_t>(at) / 64;
    if (line == last_line) continue;
    __builtin_prefetch(at);
    last_line = line;
  }
}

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
    // A weight at or below 0 (a negative boost) is bounded by 0, its
    // maximum score. With the segment's own average the stored pair scores
    // the block's best.
    Score bound = similarity_weight_.max_score();
    if (has_block_max && similarity_weight_.weight() > 0.0f) {
      bound =
          block_max_pairs_hold_
              ? similarity_weight_.score(info.block_wand_fieldnorm_id, info.block_wand_term_freq)
              : bound_under_other_average(info.block_wand_fieldnorm_id, info.block_wand_term_freq);
    }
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
