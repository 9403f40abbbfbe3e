// Each clause's matches are set in words of their own (the MustNot clauses'
// in one shared set). The walk takes the words in order; for a union it
// sorts the word's bits by how many clauses hold them, as "at least k"
// masks built one clause at a time, and the documents that can beat the
// threshold are those of the mask of the least count whose score does:
// scores are whole numbers, summed one clause at a time from 0, so a count
// of c scores exactly c. An intersection's documents all score the number
// of clauses. After each callback the mask of the rest of the word is taken
// again for the new threshold.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "query/const_score_pruning_impl.h"

namespace kestrix::query {

namespace {

using kestrix_query_grammar::Occur;

// The least number of clauses whose score beats the threshold; more than
// `most` when not even the best score does (a NaN threshold included).
size_t least_beating(Score threshold, size_t most) {
  if (!(static_cast<Score>(most) > threshold)) return most + 1;
  if (threshold < 1.0f) return 1;
  return static_cast<size_t>(std::floor(threshold)) + 1;
}

// The documents of the word that at least `least` of the clauses hold
// (all of them for an intersection, whatever `least`).
uint64_t held_by_at_least(std::span<const uint64_t> clause_bits, size_t least, bool conjunction) {
  const size_t n = clause_bits.size();
  if (conjunction || least == n) {
    uint64_t all = ~uint64_t{0};
    for (const uint64_t bits : clause_bits) all &= bits;
    return all;
  }
  if (least == 1) {
    uint64_t any = 0;
    for (const uint64_t bits : clause_bits) any |= bits;
    return any;
  }
  // at_least[k]: the documents that k of the clauses seen so far hold.
  std::array<uint64_t, MAX_CONST_SCORE_CLAUSES + 1> at_least{};
  at_least[0] = ~uint64_t{0};
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = std::min(i + 1, least); k >= 1; --k) {
      at_least[k] |= at_least[k - 1] & clause_bits[i];
    }
  }
  return at_least[least];
}

// How many clauses hold the bit.
size_t count_at(std::span<const uint64_t> clause_bits, unsigned bit) {
  size_t c = 0;
  for (const uint64_t bits : clause_bits) c += (bits >> bit) & 1;
  return c;
}

}  // namespace

std::optional<ConstScoreClauses> const_score_clauses(const BooleanWeight& weight) {
  if (!weight.is_scoring_enabled()) return std::nullopt;
  ConstScoreClauses clauses;
  size_t must = 0, should = 0;
  for (const auto& [occur, clause] : weight.weights()) {
    const ConstScoreWeight* const_score = as_const_score(*clause);
    if (const_score == nullptr) return std::nullopt;
    if (occur == Occur::MustNot) {
      clauses.excluded.push_back(const_score);
      continue;
    }
    (occur == Occur::Must ? must : should) += 1;
    clauses.scored.push_back(const_score);
  }
  const size_t minimum = weight.minimum_number_should_match();
  const bool union_form = must == 0 && should > 0 && minimum <= 1;
  const bool intersection_form = should == 0 && must > 0 && minimum == 0;
  if ((!union_form && !intersection_form) || clauses.scored.size() > MAX_CONST_SCORE_CLAUSES) {
    return std::nullopt;
  }
  clauses.conjunction = intersection_form;
  return clauses;
}

KestrixResult<void> const_score_pruning(const ConstScoreClauses& clauses,
                                        const index::SegmentReader& reader, Score threshold,
                                        PruningCallback callback) {
  const size_t n = clauses.scored.size();
  size_t least = least_beating(threshold, n);
  if (least > n) return {};
  const size_t num_words = num_doc_words(reader);
  std::vector<std::vector<uint64_t>> bits(n, std::vector<uint64_t>(num_words, 0));
  for (size_t i = 0; i < n; ++i) KX_TRY(clauses.scored[i]->insert_matches(reader, bits[i]));
  std::vector<uint64_t> excluded;
  if (!clauses.excluded.empty()) {
    excluded.assign(num_words, 0);
    for (const ConstScoreWeight* clause : clauses.excluded) {
      KX_TRY(clause->insert_matches(reader, excluded));
    }
  }
  std::array<uint64_t, MAX_CONST_SCORE_CLAUSES> word_bits{};
  const std::span<const uint64_t> clause_bits(word_bits.data(), n);
  constexpr size_t RUN = 8;
  for (size_t word = 0; word < num_words; ++word) {
    // A run of words that no clause holds a bit of is passed over at once.
    if (word % RUN == 0 && word + RUN <= num_words) {
      uint64_t run = 0;
      for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < RUN; ++k) run |= bits[i][word + k];
      }
      if (run == 0) {
        word += RUN - 1;
        continue;
      }
    }
    uint64_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= word_bits[i] = bits[i][word];
    const uint64_t kept = excluded.empty() ? ~uint64_t{0} : ~excluded[word];
    if ((any & kept) == 0) continue;
    uint64_t candidates = held_by_at_least(clause_bits, least, clauses.conjunction) & kept;
    while (candidates != 0) {
      const auto bit = static_cast<unsigned>(std::countr_zero(candidates));
      const size_t count = clauses.conjunction ? n : count_at(clause_bits, bit);
      threshold = callback(static_cast<DocId>(word * 64 + bit), static_cast<Score>(count));
      least = least_beating(threshold, n);
      if (least > n) return {};
      // The bits above this one, for the new threshold.
      const uint64_t above = bit == 63 ? 0 : ~uint64_t{0} << (bit + 1);
      candidates = held_by_at_least(clause_bits, least, clauses.conjunction) & kept & above;
    }
  }
  return {};
}

}  // namespace kestrix::query
