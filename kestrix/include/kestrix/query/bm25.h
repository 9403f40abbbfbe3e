// BM25 weight of one term of one field: the idf and the 256-entry table of
// length normalisations by fieldnorm id, so that scoring a (fieldnorm id,
// term frequency) pair costs one lookup, one addition, one division and one
// multiplication. All in 32-bit floats. Immutable once built; shareable.
#pragma once

#include <array>
#include <cstdint>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/term.h"

namespace kestrix::query {

// Where BM25 takes its statistics from; in this system the searcher, over
// all its segments, deleted documents included.
class Bm25StatisticsProvider {
 public:
  virtual ~Bm25StatisticsProvider() = default;

  // The tokens indexed in the field.
  [[nodiscard]] virtual KestrixResult<uint64_t> total_num_tokens(schema::Field field) const = 0;
  // The documents.
  [[nodiscard]] virtual KestrixResult<uint64_t> total_num_docs() const = 0;
  // The documents holding the term.
  [[nodiscard]] virtual KestrixResult<uint64_t> doc_freq(const schema::Term& term) const = 0;
};

inline constexpr Score K1 = 1.2f;
inline constexpr Score B = 0.75f;

// ln(1 + (N - n + 0.5) / (n + 0.5)) in single precision, with N - n taken in
// 64-bit integers first. Requires n <= N.
Score idf(uint64_t doc_freq, uint64_t doc_count);

class Bm25Weight {
 public:
  // The weight of a term found in doc_freq of total_num_docs documents, in a
  // field of the given average length. total_num_docs < doc_freq breaks the
  // statistics' guarantee and stops the program.
  static Bm25Weight for_one_term(uint64_t doc_freq, uint64_t total_num_docs,
                                 Score average_fieldnorm);
  // The weight of an idf in a field of the given average length.
  static Bm25Weight from_idf(Score idf, Score average_fieldnorm);

  // tf / (tf + K(id)), K the length normalisation of the fieldnorm id.
  Score tf_factor(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const auto tf = static_cast<Score>(term_freq);
    return tf / (cache_[fieldnorm_id] + tf);
  }
  Score score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    return weight_ * tf_factor(fieldnorm_id, term_freq);
  }

  // idf x (1 + K1).
  Score weight() const { return weight_; }
  Score average_fieldnorm() const { return average_fieldnorm_; }
  // K1 x (1 - B + B x length / average) by fieldnorm id.
  const std::array<Score, 256>& cache() const { return cache_; }

 private:
  Bm25Weight(Score weight, const std::array<Score, 256>& cache, Score average_fieldnorm)
      : weight_(weight), cache_(cache), average_fieldnorm_(average_fieldnorm) {}

  Score weight_;
  std::array<Score, 256> cache_;
  Score average_fieldnorm_;
};

}  // namespace kestrix::query
