// BooleanWeight: a boolean query prepared for one search; per segment it
// builds its clauses' scorers and combines them (intersection.h,
// buffered_union.h, disjunction.h, exclude.h, required_optional_scorer.h).
// When the positive part is a plain union of term scorers that read
// frequencies and have non-negative weights, the term scorers stay unboxed
// (the term-union form) and top-hits collection runs block-max pruning over
// them: documents whose best possible sum cannot beat the threshold are
// skipped a postings block at a time. A union or intersection of two
// clauses that are terms or unions of up to two terms (a word in several
// fields) prunes the same way over its terms in groups; counts of trees of
// plain unions and intersections of terms are made from bits per document.
// Immutable; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/explanation.h"
#include "kestrix/query/score_combiner.h"
#include "kestrix/query/scorer.h"
#include "kestrix/query/term_scorer.h"
#include "kestrix/query/weight.h"
#include "kestrix_query_grammar/occur.h"

namespace kestrix::query {

using kestrix_query_grammar::Occur;

// Makes a fresh combiner each call; shared by every segment and thread.
template <class C>
using CombinerFactory = std::function<C()>;

// Scorer construction's result: term scorers still to be unioned (the
// term-union form), or one boxed scorer (the general form).
using SpecializedScorer = std::variant<std::vector<TermScorer>, std::unique_ptr<Scorer>>;

// The union of the scorers (at least one; an empty list stops the program):
// the scorer itself for one; the term-union form when all are term scorers
// that read frequencies and have weights >= 0; a BufferedUnionScorer with
// the factory's combiner otherwise.
template <ScoreCombiner C>
SpecializedScorer scorer_union(std::vector<std::unique_ptr<Scorer>> scorers,
                               const CombinerFactory<C>& factory);

// The scorer itself for one; a Disjunction of minimum of them otherwise.
template <ScoreCombiner C>
std::unique_ptr<Scorer> scorer_disjunction(std::vector<std::unique_ptr<Scorer>> scorers, C combiner,
                                           size_t minimum);

// The term-union form as a BufferedUnionScorer with the factory's combiner;
// the general form unchanged.
template <ScoreCombiner C>
std::unique_ptr<Scorer> into_box_scorer(SpecializedScorer scorer,
                                        const CombinerFactory<C>& factory);

// Term scorers in groups: the scorer i belongs to group groups[i], groups
// numbered from 0; a union of the groups, or their intersection.
struct TermGroups {
  std::vector<TermScorer> scorers;
  std::vector<uint8_t> groups;
  size_t num_groups = 0;
  bool conjunction = false;
};

class BooleanWeight final : public Weight {
 public:
  using Clause = std::pair<Occur, std::unique_ptr<Weight>>;

  BooleanWeight(std::vector<Clause> weights, size_t minimum_number_should_match,
                bool scoring_enabled, CombinerFactory<SumCombiner> score_combiner_factory)
      : weights_(std::move(weights)),
        minimum_number_should_match_(minimum_number_should_match),
        scoring_enabled_(scoring_enabled),
        score_combiner_factory_(std::move(score_combiner_factory)) {}

  // The clauses' scorers by occurrence, each list in clause order; an
  // occurrence without clauses has no entry. The first error is returned.
  [[nodiscard]] KestrixResult<std::map<Occur, std::vector<std::unique_ptr<Scorer>>>>
  per_occur_scorers(const index::SegmentReader& reader, Score boost) const;

  // The combined scorer of the segment, before boxing.
  template <ScoreCombiner C>
  [[nodiscard]] KestrixResult<SpecializedScorer> complex_scorer(
      const index::SegmentReader& reader, Score boost, const CombinerFactory<C>& factory) const;

  [[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader,
                                                              Score boost) const override;
  // For a tree of unions (Should clauses, a minimum of at most one) and
  // intersections (Must clauses, no minimum) of terms, from a bit per
  // document filled block by block from the terms' postings; by the scorer
  // otherwise.
  [[nodiscard]] KestrixResult<uint32_t> count(const index::SegmentReader& reader) const override;
  // InvalidArgument "Document #(n) does not match" for a document that does
  // not match; "BooleanQuery with no scoring" without scoring; otherwise
  // "BooleanClause. sum of ..." with the explanations of the Should and
  // Must clauses that have one.
  [[nodiscard]] KestrixResult<Explanation> explain(const index::SegmentReader& reader,
                                                   DocId doc) const override;
  [[nodiscard]] KestrixResult<void> for_each(const index::SegmentReader& reader,
                                             ScoredDocCallback callback) const override;
  [[nodiscard]] KestrixResult<void> for_each_no_score(const index::SegmentReader& reader,
                                                      DocBlockCallback callback) const override;
  [[nodiscard]] KestrixResult<void> for_each_pruning(Score threshold,
                                                     const index::SegmentReader& reader,
                                                     PruningCallback callback) const override;

  // The term scorers of the segment as groups, for the top-hits paths of
  // block-max pruning over term groups (block_max_pruning_impl.h), whose
  // scores are those of the nested scorers bit for bit: when the weight
  // scores and is a union (Should clauses, a minimum of at most one) or an
  // intersection (Must clauses, no minimum) of two clauses, each a term or a
  // union of one or two terms (for a union, at least one of them), and
  // every term prunes. Nothing otherwise, no postings opened when a term's
  // weight says it does not prune. The first error of a term's scorer is
  // returned.
  [[nodiscard]] KestrixResult<std::optional<TermGroups>> term_groups(
      const index::SegmentReader& reader) const;

  // A union: every clause Should, a minimum of at most one.
  bool is_plain_union() const;
  // An intersection: every clause Must, no minimum.
  bool is_plain_intersection() const;

  const std::vector<Clause>& weights() const { return weights_; }
  size_t minimum_number_should_match() const { return minimum_number_should_match_; }
  bool is_scoring_enabled() const { return scoring_enabled_; }

 private:
  std::vector<Clause> weights_;
  size_t minimum_number_should_match_;
  bool scoring_enabled_;
  CombinerFactory<SumCombiner> score_combiner_factory_;
};

}  // namespace kestrix::query
