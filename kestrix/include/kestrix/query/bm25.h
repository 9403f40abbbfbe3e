// BM25 weight of one term (or the terms of one phrase) of one field: the
// idf, 1 + K1 and the boosts folded into one factor, and the 256-entry table
// of length normalisations by fieldnorm id, so that scoring a (fieldnorm
// id, term frequency) pair costs one lookup, one addition, one division and
// one multiplication. Every step runs in 32-bit floats in a fixed order, so
// equal statistics give bit-identical scores. Immutable once built; copies
// share the table, which a thread builds once per average length it meets
// among its last few, so copies per segment and scorer are cheap.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/query/explanation.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/term.h"

namespace kestrix::index {
class SegmentReader;
}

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
  // Whether total_num_tokens and total_num_docs are the sums over exactly
  // these segments (these very reader objects) of the field's token counts
  // and of the segments' max_doc, with the first segment's error, so that a
  // weight that opens the field's readers anyway may sum them itself.
  virtual bool sums_over(std::span<const index::SegmentReader> /*segments*/) const { return false; }
};

inline constexpr Score K1 = 1.2f;
inline constexpr Score B = 0.75f;

// ln(1 + (N - n + 0.5) / (n + 0.5)) in single precision, with N - n taken in
// 64-bit integers first. Requires n <= N.
Score idf(uint64_t doc_freq, uint64_t doc_count);

class Bm25Weight {
 public:
  // The weight of the terms, all of one field (at least one; else the
  // program stops), from the provider's token count of the field, document
  // count and each term's document frequency, asked in that order; the
  // first error is returned. Several terms (a phrase) sum their idfs. A
  // document frequency above the document count stops the program.
  [[nodiscard]] static KestrixResult<Bm25Weight> for_terms(const Bm25StatisticsProvider& statistics,
                                                           std::span<const schema::Term> terms);
  // The weight of a term found in doc_freq of total_num_docs documents, in a
  // field of the given average length (the postings serializer's block
  // maxima). total_num_docs < doc_freq stops the program.
  static Bm25Weight for_one_term(uint64_t doc_freq, uint64_t total_num_docs,
                                 Score average_fieldnorm);
  // The weight of the idf that the explanation's value gives.
  static Bm25Weight from_idf_explanation(Explanation idf_explanation, Score average_fieldnorm);
  // The weight when scoring is disabled: idf 1 ("<no score>"), average length 1.
  static Bm25Weight unscored();

  // A copy whose scores are boost times these.
  Bm25Weight boost_by(Score boost) const {
    Bm25Weight boosted = *this;
    boosted.weight_ = boost * weight_;
    return boosted;
  }

  // tf / (tf + K(id)), K the length normalisation of the fieldnorm id.
  Score tf_factor(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const auto tf = static_cast<Score>(term_freq);
    return tf / ((*cache_)[fieldnorm_id] + tf);
  }
  Score score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    return weight_ * tf_factor(fieldnorm_id, term_freq);
  }
  // Bounds every score of the weight, for blocks without a bound of their
  // own: the weight itself (0 when boosted below 0), since tf / (K + tf)
  // never exceeds 1 in float arithmetic. The longest field length at as
  // many occurrences is no bound: fieldnorm ids round lengths down (a
  // 50-token field reads as 48) and fields without norms read as length 1
  // whatever their term frequencies.
  Score max_score() const { return weight_ > 0.0f ? weight_ : 0.0f; }

  // How score(fieldnorm_id, term_freq) comes about.
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;
  Explanation idf_explanation() const;

  // idf x (1 + K1) x the boosts.
  Score weight() const { return weight_; }
  Score average_fieldnorm() const { return average_fieldnorm_; }
  // K1 x (1 - B + B x length / average) by fieldnorm id.
  using LengthTable = std::array<Score, 256>;
  const LengthTable& cache() const { return *cache_; }

 private:
  // The idf of one term, whose explanation is built when asked for: the
  // serializer makes a weight per term and never explains it.
  struct TermIdf {
    uint64_t doc_freq;
    uint64_t total_num_docs;
    Score idf;
  };
  using IdfExplanation = std::variant<TermIdf, std::shared_ptr<const Explanation>>;

  Bm25Weight(IdfExplanation idf_explanation, Score idf, Score average_fieldnorm);

  IdfExplanation idf_explanation_;
  Score weight_;
  std::shared_ptr<const LengthTable> cache_;
  Score average_fieldnorm_;
};

}  // namespace kestrix::query
