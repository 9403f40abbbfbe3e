// Counts of boolean weights that step no scorer. A tree of plain unions and
// intersections of terms (or of constant-score leaves) is counted from a bit
// per document: each term's postings set the bits of their documents a
// block at a time, unions OR the bits, intersections AND them, and the alive
// ones are counted. A plain union of two terms in a segment without
// deletions is counted from its terms' document frequencies.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix/query/const_score_weight.h"
#include "kestrix/query/term_scorer.h"
#include "kestrix/query/term_weight.h"
#include "kestrix_common/popcount.h"
#include "query/boolean_count_impl.h"

namespace kestrix::query {

namespace {

// The terms of a term or of a plain union of terms; none for another weight.
std::optional<std::vector<const TermWeight*>> union_terms(const Weight& weight) {
  if (const auto* term = downcast<TermWeight>(&weight)) {
    return std::vector<const TermWeight*>{term};
  }
  const auto* boolean = downcast<BooleanWeight>(&weight);
  if (boolean == nullptr || boolean->weights().empty() || !boolean->is_plain_union()) {
    return std::nullopt;
  }
  std::vector<const TermWeight*> terms;
  for (const auto& [occur, clause] : boolean->weights()) {
    const auto* term = downcast<TermWeight>(clause.get());
    if (term == nullptr) return std::nullopt;
    terms.push_back(term);
  }
  return terms;
}

// The summed document frequencies of the terms in the segment.
KestrixResult<uint64_t> postings_length(const std::vector<const TermWeight*>& terms,
                                        const index::SegmentReader& reader) {
  uint64_t length = 0;
  for (const TermWeight* term : terms) {
    KX_TRY(uint32_t doc_freq, term->doc_freq(reader));
    length += doc_freq;
  }
  return length;
}

// Clears the bits of the documents that none of the terms holds, seeking
// the terms' cursors to each document left.
KestrixResult<void> keep_held(const std::vector<const TermWeight*>& terms,
                              const index::SegmentReader& reader, DocWords& words) {
  std::vector<TermScorer> scorers;
  scorers.reserve(terms.size());
  for (const TermWeight* term : terms) KX_TRY(term->add_scorer(reader, 1.0f, scorers));
  for (size_t i = 0; i < words.size(); ++i) {
    for (uint64_t bits = words[i]; bits != 0; bits &= bits - 1) {
      const auto doc = static_cast<DocId>(i * 64 + static_cast<size_t>(std::countr_zero(bits)));
      bool held = false;
      for (TermScorer& scorer : scorers) {
        if (held) break;
        held = (scorer.doc() < doc ? scorer.seek(doc) : scorer.doc()) == doc;
      }
      if (!held) words[i] &= ~(bits & (~bits + 1));
    }
  }
  for (const TermScorer& scorer : scorers) KX_TRY(scorer.status());
  return {};
}

// A term or a constant-score weight: a weight that sets its own matches' bits.
bool is_bits_leaf(const Weight& weight) {
  return is<TermWeight>(weight) || as_const_score(weight) != nullptr;
}

KestrixResult<void> insert_leaf_matches(const Weight& leaf, const index::SegmentReader& reader,
                                        DocWords& words) {
  if (const auto* term = downcast<TermWeight>(&leaf)) return term->insert_matches(reader, words);
  return as_const_score(leaf)->insert_matches(reader, words);
}

// Trees deeper than this are counted by their scorers: the bit walk recurses
// once per level, and query trees may be nested very deeply.
constexpr size_t MAX_WORDS_DEPTH = 32;

KestrixResult<std::optional<DocWords>> words_at_depth(const Weight& weight,
                                                      const index::SegmentReader& reader,
                                                      size_t depth);

// An intersection: the bits of the clause of shortest postings, then each
// other clause in order of length either ANDs its own bits or, when its
// postings are far longer than the documents left and it is a union of
// terms, is asked by seeking its terms to each of those documents.
KestrixResult<std::optional<DocWords>> intersection_words(size_t depth,
                                                          const BooleanWeight& intersection,
                                                          const index::SegmentReader& reader) {
  // Clauses that are not unions of terms count as the longest.
  struct Clause {
    uint64_t length;
    const Weight* weight;
    std::optional<std::vector<const TermWeight*>> terms;
  };
  std::vector<Clause> clauses;
  for (const auto& [occur, weight] : intersection.weights()) {
    Clause clause{UINT64_MAX, weight.get(), union_terms(*weight)};
    if (clause.terms.has_value()) {
      KX_TRY(clause.length, postings_length(*clause.terms, reader));
    }
    clauses.push_back(std::move(clause));
  }
  std::stable_sort(clauses.begin(), clauses.end(),
                   [](const Clause& a, const Clause& b) { return a.length < b.length; });
  KX_TRY(std::optional<DocWords> combined, words_at_depth(*clauses[0].weight, reader, depth + 1));
  for (size_t c = 1; c < clauses.size() && combined.has_value(); ++c) {
    constexpr uint64_t SEEK_COST = 16;  // a seek against the decoding of one posting
    if (clauses[c].terms.has_value() &&
        clauses[c].length > SEEK_COST * kestrix_common::count_ones(*combined)) {
      KX_TRY(keep_held(*clauses[c].terms, reader, *combined));
      continue;
    }
    KX_TRY(std::optional<DocWords> words, words_at_depth(*clauses[c].weight, reader, depth + 1));
    if (!words.has_value()) return words;
    for (size_t i = 0; i < combined->size(); ++i) (*combined)[i] &= (*words)[i];
  }
  return combined;
}

// match_words of a weight at this depth of the tree.
KestrixResult<std::optional<DocWords>> words_at_depth(const Weight& weight,
                                                      const index::SegmentReader& reader,
                                                      size_t depth) {
  if (depth > MAX_WORDS_DEPTH) return std::optional<DocWords>();
  const size_t num_words = (size_t{reader.max_doc()} + 63) / 64;
  if (is_bits_leaf(weight)) {
    DocWords words(num_words, 0);
    KX_TRY(insert_leaf_matches(weight, reader, words));
    return std::optional<DocWords>(std::move(words));
  }
  const auto* boolean = downcast<BooleanWeight>(&weight);
  if (boolean == nullptr || boolean->weights().empty()) return std::optional<DocWords>();
  if (boolean->is_plain_intersection()) return intersection_words(depth, *boolean, reader);
  if (!boolean->is_plain_union()) return std::optional<DocWords>();
  const bool all_leaves =
      std::all_of(boolean->weights().begin(), boolean->weights().end(),
                  [](const BooleanWeight::Clause& c) { return is_bits_leaf(*c.second); });
  if (all_leaves && depth + 1 <= MAX_WORDS_DEPTH) {
    // The leaves' bits straight into one set, without a set per leaf.
    DocWords words(num_words, 0);
    for (const auto& [occur, clause] : boolean->weights()) {
      KX_TRY(insert_leaf_matches(*clause, reader, words));
    }
    return std::optional<DocWords>(std::move(words));
  }
  std::optional<DocWords> combined;
  for (const auto& [occur, clause] : boolean->weights()) {
    KX_TRY(std::optional<DocWords> words, words_at_depth(*clause, reader, depth + 1));
    if (!words.has_value()) return words;
    if (!combined.has_value()) {
      combined = std::move(words);
    } else {
      for (size_t i = 0; i < num_words; ++i) (*combined)[i] |= (*words)[i];
    }
  }
  return combined;
}

}  // namespace

KestrixResult<std::optional<DocWords>> match_words(const Weight& weight,
                                                   const index::SegmentReader& reader) {
  return words_at_depth(weight, reader, 0);
}

KestrixResult<std::optional<uint32_t>> count_union_of_two_terms(
    const BooleanWeight& weight, const index::SegmentReader& reader) {
  if (reader.alive_bitset().has_value() || weight.weights().size() != 2) {
    return std::optional<uint32_t>();
  }
  std::optional<std::vector<const TermWeight*>> terms = union_terms(weight);
  if (!terms.has_value()) return std::optional<uint32_t>();
  std::optional<TermScorer> first_scorer, second_scorer;
  KX_TRY((*terms)[0]->emplace_scorer(reader, 1.0f, first_scorer));
  KX_TRY((*terms)[1]->emplace_scorer(reader, 1.0f, second_scorer));
  TermScorer& first = *first_scorer;
  TermScorer& second = *second_scorer;
  TermScorer& shorter = first.size_hint() <= second.size_hint() ? first : second;
  TermScorer& longer = &shorter == &first ? second : first;
  uint32_t both = 0;
  for (DocId doc = shorter.doc(); doc != END_OF_DOCS;) {
    const DocId other = longer.seek(doc);
    if (other == END_OF_DOCS) break;
    if (other == doc) {
      ++both;
      doc = shorter.advance();
    } else {
      doc = shorter.seek(other);
    }
  }
  KX_TRY(first.status());
  KX_TRY(second.status());
  const uint64_t total = uint64_t{first.size_hint()} + second.size_hint() - both;
  return std::optional<uint32_t>(static_cast<uint32_t>(total));
}

}  // namespace kestrix::query
