// Each clause's matches are set in a row of words of its own (the MustNot
// clauses' in one shared row). The walk takes the words a chunk at a time
// and first finds the chunk's candidates, the documents that can beat the
// threshold: scores are whole numbers, summed one clause at a time from 0,
// so a document that c clauses hold scores exactly c, and the candidates are
// those that at least the least count whose score beats the threshold hold
// (every clause for an intersection, whose documents all score the number
// of clauses). A chunk without candidates is passed over; in the others
// each candidate is handed over in doc id order, and when a callback raises
// the least count the candidates of the rest of the chunk are found again.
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

// The clauses' bits, a row of num_words words per clause, and the MustNot
// clauses' bits in one more row (none without them).
struct ClauseBits {
  size_t n = 0;
  size_t num_words = 0;
  bool excludes = false;
  std::vector<uint64_t> words;

  const uint64_t* row(size_t i) const { return words.data() + i * num_words; }
  const uint64_t* excluded() const { return row(n); }
};

// How many clauses hold the document.
size_t count_at(const ClauseBits& bits, size_t word, unsigned bit) {
  size_t c = 0;
  for (size_t i = 0; i < bits.n; ++i) c += (bits.row(i)[word] >> bit) & 1;
  return c;
}

// The documents of words [begin, begin + out.size()) that at least `least`
// of the clauses hold (all of them for an intersection) and no MustNot
// clause does; the union of them all. Clause by clause over the words, so
// that the common forms are plain loops over whole rows.
uint64_t candidates_of(const ClauseBits& bits, size_t least, bool conjunction, size_t begin,
                       std::span<uint64_t> out) {
  const size_t len = out.size();
  if (conjunction || least == bits.n) {
    std::copy_n(bits.row(0) + begin, len, out.begin());
    for (size_t i = 1; i < bits.n; ++i) {
      const uint64_t* row = bits.row(i) + begin;
      for (size_t k = 0; k < len; ++k) out[k] &= row[k];
    }
  } else if (least == 1) {
    std::copy_n(bits.row(0) + begin, len, out.begin());
    for (size_t i = 1; i < bits.n; ++i) {
      const uint64_t* row = bits.row(i) + begin;
      for (size_t k = 0; k < len; ++k) out[k] |= row[k];
    }
  } else {
    // at_least[c]: the documents that c of the clauses seen so far hold.
    for (size_t k = 0; k < len; ++k) {
      std::array<uint64_t, MAX_CONST_SCORE_CLAUSES + 1> at_least{};
      at_least[0] = ~uint64_t{0};
      for (size_t i = 0; i < bits.n; ++i) {
        const uint64_t word = bits.row(i)[begin + k];
        for (size_t c = std::min(i + 1, least); c >= 1; --c) at_least[c] |= at_least[c - 1] & word;
      }
      out[k] = at_least[least];
    }
  }
  uint64_t any = 0;
  if (bits.excludes) {
    const uint64_t* excluded = bits.excluded() + begin;
    for (size_t k = 0; k < len; ++k) any |= out[k] &= ~excluded[k];
  } else {
    for (size_t k = 0; k < len; ++k) any |= out[k];
  }
  return any;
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
  ClauseBits bits{n, num_doc_words(reader), !clauses.excluded.empty(), {}};
  bits.words.assign((n + (bits.excludes ? 1 : 0)) * bits.num_words, 0);
  const auto row = [&bits](size_t i) {
    return std::span<uint64_t>(bits.words).subspan(i * bits.num_words, bits.num_words);
  };
  for (size_t i = 0; i < n; ++i) KX_TRY(clauses.scored[i]->insert_matches(reader, row(i)));
  for (const ConstScoreWeight* clause : clauses.excluded) {
    KX_TRY(clause->insert_matches(reader, row(n)));
  }
  // The candidates of a chunk of words at a time, taken again for the rest
  // of the chunk when a callback raises the least count.
  constexpr size_t CHUNK = 64;
  std::array<uint64_t, CHUNK> candidates;
  for (size_t begin = 0; begin < bits.num_words; begin += CHUNK) {
    const size_t len = std::min(CHUNK, bits.num_words - begin);
    if (candidates_of(bits, least, clauses.conjunction, begin, std::span(candidates).first(len)) ==
        0) {
      continue;
    }
    for (size_t k = 0; k < len; ++k) {
      const size_t word = begin + k;
      while (candidates[k] != 0) {
        const auto bit = static_cast<unsigned>(std::countr_zero(candidates[k]));
        const size_t count = clauses.conjunction ? n : count_at(bits, word, bit);
        threshold = callback(static_cast<DocId>(word * 64 + bit), static_cast<Score>(count));
        const size_t raised = least_beating(threshold, n);
        if (raised > n) return {};
        // The bits above this one.
        const uint64_t above = bit == 63 ? 0 : ~uint64_t{0} << (bit + 1);
        if (raised != least) {
          least = raised;
          (void)candidates_of(bits, least, clauses.conjunction, word,
                              std::span(candidates).subspan(k, len - k));
        }
        candidates[k] &= above;
      }
    }
  }
  return {};
}

}  // namespace kestrix::query
