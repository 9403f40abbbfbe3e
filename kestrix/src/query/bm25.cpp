#include "kestrix/query/bm25.h"

#include <fmt/core.h>

#include <cmath>

#include "kestrix/fieldnorm/code.h"
#include "kx/assert.h"

namespace kestrix::query {

Score idf(uint64_t doc_freq, uint64_t doc_count) {
  const auto x =
      (static_cast<Score>(doc_count - doc_freq) + 0.5f) / (static_cast<Score>(doc_freq) + 0.5f);
  return std::log(x + 1.0f);
}

Bm25Weight Bm25Weight::for_one_term(uint64_t doc_freq, uint64_t total_num_docs,
                                    Score average_fieldnorm) {
  if (total_num_docs < doc_freq) KX_PANIC(fmt::format("{} >= {}", total_num_docs, doc_freq));
  return from_idf(idf(doc_freq, total_num_docs), average_fieldnorm);
}

Bm25Weight Bm25Weight::from_idf(Score idf, Score average_fieldnorm) {
  std::array<Score, 256> cache;
  for (size_t id = 0; id < cache.size(); ++id) {
    const auto length = static_cast<Score>(fieldnorm::FIELDNORM_ID_TO_LENGTH[id]);
    // In exactly this order: x 0.75, / average, + 0.25, x 1.2.
    cache[id] = (0.25f + (0.75f * length) / average_fieldnorm) * 1.2f;
  }
  return Bm25Weight(idf * 2.2f, cache, average_fieldnorm);
}

}  // namespace kestrix::query
