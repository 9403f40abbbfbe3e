// The boolean weight: its scorer built by occurrence (complex_scorer, the
// general path), the iteration operations over it, and the choice of the
// query shapes that take a path of their own. Each such path answers what
// the general path answers (the same documents, counts, scores bit for bit,
// and errors), and the test named holds the two equal
// (BooleanWeightTest.* in kestrix/tests/boolean_weight_test.cpp,
// ConstScoreTest.* in kestrix/tests/const_score_test.cpp). The shapes are
// tried in this order:
//
//   for_each_pruning (the general path: for_each_pruning_scorer over the
//   scorer of complex_scorer)
//   - const_score_clauses: every clause a constant-score weight:
//     const_score_pruning (const_score_pruning.cpp).
//     ConstScoreTest.ThePrunedWalkHandsOverWhatThePlainWalkDoes
//   - union_phrases: a union of two exact phrases:
//     phrase_block_max_pruning (phrase_pruning.cpp).
//     BooleanWeightTest.EveryShapeAnswersWhatTheGeneralPathAnswers
//   - union_term_scorers: a union of two or more terms that all prune:
//     block_max_pruning (block_max_pruning.cpp), which takes
//       merge_two_blocks for two terms held in one block each.
//       BooleanWeightTest.UnionsOfTwoShortTermsGiveTheExhaustiveHitsExactly
//       term_pair_block_max_pruning (term_pair_pruning.cpp) for two longer
//       ones. BooleanWeightTest.UnionsOfTwoLongTermsGiveTheExhaustiveHitsExactly
//       the pivot walk for more, whose sums may differ from the union
//       scorer's in the last bits (summed in another order).
//       BooleanWeightTest.PruningGivesTheTopHitsOfExhaustiveCollection
//   - term_groups: a union or an intersection of two clauses, each a term or
//     a union of up to two terms, every term pruning:
//     grouped_block_max_pruning (block_max_pruning.cpp) or
//     grouped_block_max_conjunction (term_group_conjunction.cpp).
//     BooleanWeightTest.PruningOverUnionsOfTermsGivesTheExhaustiveTopHitsExactly
//
//   count (the general path: Weight::count, the scorer stepped)
//   - union_exact_phrases: a union of exact phrases:
//     count_exact_phrase_union (phrase_weight.cpp).
//     BooleanWeightTest.EveryShapeAnswersWhatTheGeneralPathAnswers
//   - count_union_of_two_terms (boolean_count.cpp): a union of two terms in
//     a segment without deletions.
//     BooleanWeightTest.EveryShapeAnswersWhatTheGeneralPathAnswers
//   - match_words (boolean_count.cpp): a tree of plain unions and
//     intersections of terms and constant-score weights, from bits.
//     BooleanWeightTest.EveryShapeAnswersWhatTheGeneralPathAnswers,
//     ConstScoreTest.CountsAndTopHitsEqualTheExhaustiveAnswer
//
// Whether the terms prune is asked of their weights before any postings
// open (term_prunes), so a shape that does not prune opens nothing before
// the general path opens the scorers. Only postings that turn out to read
// no frequencies once open (a long term written without them, in a field
// that records them) or that are damaged are left to the scorers: a union
// of terms builds the general path's union from the scorers it opened,
// term_groups hands them back and complex_scorer opens them again.
#include "kestrix/query/boolean_weight.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestrix/query/buffered_union.h"
#include "kestrix/query/const_score_weight.h"
#include "kestrix/query/disjunction.h"
#include "kestrix/query/empty_scorer.h"
#include "kestrix/query/exclude.h"
#include "kestrix/query/intersection.h"
#include "kestrix/query/phrase_weight.h"
#include "kestrix/query/required_optional_scorer.h"
#include "kestrix/query/term_weight.h"
#include "kx/assert.h"
#include "query/block_max_pruning_impl.h"
#include "query/boolean_count_impl.h"
#include "query/const_score_pruning_impl.h"

namespace kestrix::query {

namespace {

using Boxed = std::unique_ptr<Scorer>;

Boxed empty_scorer() { return std::make_unique<EmptyScorer>(); }

const CombinerFactory<DoNothingCombiner>& do_nothing_factory() {
  static const CombinerFactory<DoNothingCombiner> factory = [] { return DoNothingCombiner(); };
  return factory;
}

// The union of term scorers (two or more): the term-union form when all
// prune, a BufferedUnionScorer with the factory's combiner otherwise.
template <ScoreCombiner C>
SpecializedScorer union_of_terms(std::vector<TermScorer> terms, const CombinerFactory<C>& factory) {
  if (std::all_of(terms.begin(), terms.end(), is_prunable)) return terms;
  return Boxed(std::make_unique<BufferedUnionScorer<TermScorer, C>>(
      BufferedUnionScorer<TermScorer, C>::build(std::move(terms), factory)));
}

}  // namespace

template <ScoreCombiner C>
SpecializedScorer scorer_union(std::vector<Boxed> scorers, const CombinerFactory<C>& factory) {
  KX_ASSERT_MSG(!scorers.empty(), "assertion failed: !scorers.is_empty()");
  if (scorers.size() == 1) return std::move(scorers.front());
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(),
                                     [](const Boxed& scorer) { return is<TermScorer>(*scorer); });
  if (all_terms) {
    std::vector<TermScorer> terms;
    terms.reserve(scorers.size());
    for (Boxed& scorer : scorers) terms.push_back(std::move(*downcast<TermScorer>(scorer)));
    return union_of_terms(std::move(terms), factory);
  }
  return Boxed(std::make_unique<BufferedUnionScorer<Boxed, C>>(
      BufferedUnionScorer<Boxed, C>::build(std::move(scorers), factory)));
}

template <ScoreCombiner C>
Boxed scorer_disjunction(std::vector<Boxed> scorers, C combiner, size_t minimum) {
  if (scorers.size() == 1) return std::move(scorers.front());
  return std::make_unique<Disjunction<Boxed, C>>(std::move(scorers), std::move(combiner), minimum);
}

template <ScoreCombiner C>
Boxed into_box_scorer(SpecializedScorer scorer, const CombinerFactory<C>& factory) {
  if (auto* terms = std::get_if<std::vector<TermScorer>>(&scorer)) {
    return std::make_unique<BufferedUnionScorer<TermScorer, C>>(
        BufferedUnionScorer<TermScorer, C>::build(std::move(*terms), factory));
  }
  return std::move(std::get<Boxed>(scorer));
}

template SpecializedScorer scorer_union(std::vector<Boxed>, const CombinerFactory<SumCombiner>&);
template SpecializedScorer scorer_union(std::vector<Boxed>,
                                        const CombinerFactory<DoNothingCombiner>&);
template Boxed scorer_disjunction(std::vector<Boxed>, SumCombiner, size_t);
template Boxed scorer_disjunction(std::vector<Boxed>, DoNothingCombiner, size_t);
template Boxed into_box_scorer(SpecializedScorer, const CombinerFactory<SumCombiner>&);
template Boxed into_box_scorer(SpecializedScorer, const CombinerFactory<DoNothingCombiner>&);

bool BooleanWeight::is_plain_union() const {
  return minimum_number_should_match_ <= 1 &&
         std::all_of(weights_.begin(), weights_.end(),
                     [](const Clause& c) { return c.first == Occur::Should; });
}

bool BooleanWeight::is_plain_intersection() const {
  return minimum_number_should_match_ == 0 &&
         std::all_of(weights_.begin(), weights_.end(),
                     [](const Clause& c) { return c.first == Occur::Must; });
}

KestrixResult<std::map<Occur, std::vector<Boxed>>> BooleanWeight::per_occur_scorers(
    const index::SegmentReader& reader, Score boost) const {
  std::map<Occur, std::vector<Boxed>> per_occur;
  for (const auto& [occur, weight] : weights_) {
    KX_TRY(Boxed scorer, weight->scorer(reader, boost));
    per_occur[occur].push_back(std::move(scorer));
  }
  return per_occur;
}

template <ScoreCombiner C>
KestrixResult<SpecializedScorer> BooleanWeight::complex_scorer(
    const index::SegmentReader& reader, Score boost, const CombinerFactory<C>& factory) const {
  KX_TRY(auto per_occur, per_occur_scorers(reader, boost));
  const auto take = [&](Occur occur) -> std::optional<std::vector<Boxed>> {
    auto it = per_occur.find(occur);
    if (it == per_occur.end()) return std::nullopt;
    return std::move(it->second);
  };
  std::optional<std::vector<Boxed>> must = take(Occur::Must);
  std::optional<std::vector<Boxed>> should = take(Occur::Should);
  std::optional<std::vector<Boxed>> must_not = take(Occur::MustNot);
  const size_t minimum = minimum_number_should_match_;

  enum class ShouldPart { Ignored, Optional, Required };
  ShouldPart should_part = ShouldPart::Ignored;
  std::optional<SpecializedScorer> should_scorer;
  if (should.has_value()) {
    const size_t k = should->size();
    if (minimum > k) return SpecializedScorer(empty_scorer());
    if (minimum == 0) {
      should_part = ShouldPart::Optional;
      should_scorer = scorer_union(std::move(*should), factory);
    } else if (minimum == 1) {
      should_part = ShouldPart::Required;
      should_scorer = scorer_union(std::move(*should), factory);
    } else if (minimum == k) {
      if (!must.has_value()) must.emplace();
      for (Boxed& scorer : *should) must->push_back(std::move(scorer));
    } else {
      should_part = ShouldPart::Required;
      should_scorer = scorer_disjunction(std::move(*should), factory(), minimum);
    }
  } else if (minimum > 0) {
    return SpecializedScorer(empty_scorer());
  }

  std::optional<Boxed> exclusion;
  if (must_not.has_value()) {
    exclusion = into_box_scorer(scorer_union(std::move(*must_not), do_nothing_factory()),
                                do_nothing_factory());
  }

  SpecializedScorer positive;
  switch (should_part) {
    case ShouldPart::Ignored:
      if (!must.has_value()) return SpecializedScorer(empty_scorer());
      positive = intersect_scorers(std::move(*must));
      break;
    case ShouldPart::Optional:
      if (!must.has_value()) {
        positive = std::move(*should_scorer);
      } else if (scoring_enabled_) {
        positive = Boxed(std::make_unique<RequiredOptionalScorer<Boxed, Boxed, SumCombiner>>(
            intersect_scorers(std::move(*must)),
            into_box_scorer(std::move(*should_scorer), factory)));
      } else {
        positive = intersect_scorers(std::move(*must));
      }
      break;
    case ShouldPart::Required:
      if (!must.has_value()) {
        positive = std::move(*should_scorer);
      } else {
        must->push_back(into_box_scorer(std::move(*should_scorer), factory));
        positive = intersect_scorers(std::move(*must));
      }
      break;
  }
  if (exclusion.has_value()) {
    return SpecializedScorer(Boxed(std::make_unique<Exclude<Boxed, Boxed>>(
        into_box_scorer(std::move(positive), factory), std::move(*exclusion))));
  }
  return positive;
}

template KestrixResult<SpecializedScorer> BooleanWeight::complex_scorer(
    const index::SegmentReader&, Score, const CombinerFactory<SumCombiner>&) const;
template KestrixResult<SpecializedScorer> BooleanWeight::complex_scorer(
    const index::SegmentReader&, Score, const CombinerFactory<DoNothingCombiner>&) const;

KestrixResult<Boxed> BooleanWeight::scorer(const index::SegmentReader& reader, Score boost) const {
  if (weights_.empty()) return empty_scorer();
  if (weights_.size() == 1) {
    // The rule of the minimum holds here as on every other path: a lone
    // Must clause with a minimum above 0, or a lone Should clause with one
    // above 1, matches nothing.
    const auto& [occur, weight] = weights_.front();
    const size_t minimum = minimum_number_should_match_;
    if (occur == Occur::MustNot || (occur == Occur::Must && minimum > 0) ||
        (occur == Occur::Should && minimum > 1)) {
      return empty_scorer();
    }
    return weight->scorer(reader, boost);
  }
  if (scoring_enabled_) {
    KX_TRY(SpecializedScorer combined, complex_scorer(reader, boost, score_combiner_factory_));
    return into_box_scorer(std::move(combined), score_combiner_factory_);
  }
  KX_TRY(SpecializedScorer combined, complex_scorer(reader, boost, do_nothing_factory()));
  return into_box_scorer(std::move(combined), do_nothing_factory());
}

namespace {

// The exact phrases of a plain union of them (a phrase in title or in body);
// none for another weight.
std::optional<std::vector<const PhraseWeight*>> union_exact_phrases(const BooleanWeight& weight) {
  if (weight.weights().empty() || !weight.is_plain_union()) return std::nullopt;
  std::vector<const PhraseWeight*> phrases;
  for (const auto& [occur, clause] : weight.weights()) {
    const auto* phrase = downcast<PhraseWeight>(clause.get());
    if (phrase == nullptr || phrase->slop() != 0) return std::nullopt;
    phrases.push_back(phrase);
  }
  return phrases;
}

}  // namespace

KestrixResult<uint32_t> BooleanWeight::count(const index::SegmentReader& reader) const {
  if (std::optional<std::vector<const PhraseWeight*>> phrases = union_exact_phrases(*this)) {
    return count_exact_phrase_union(*phrases, reader);
  }
  KX_TRY(std::optional<uint32_t> union_count, count_union_of_two_terms(*this, reader));
  if (union_count.has_value()) return *union_count;
  KX_TRY(std::optional<DocWords> words, match_words(*this, reader));
  if (!words.has_value()) return Weight::count(reader);
  return count_alive_words(*words, reader);
}

KestrixResult<std::optional<TermGroups>> BooleanWeight::term_groups(
    const index::SegmentReader& reader) const {
  // At most two clauses of at most two terms each: their sums come out the
  // same in any order, so the grouped sum is the nested scorers' bit for bit.
  constexpr size_t MAX = 2;
  const bool conjunction = is_plain_intersection();
  if (!scoring_enabled_ || weights_.size() != MAX || (!conjunction && !is_plain_union())) {
    return std::optional<TermGroups>();
  }
  // The term weights of each clause, then their scorers.
  std::vector<std::vector<const TermWeight*>> clauses;
  bool nested = false;
  for (const auto& [occur, weight] : weights_) {
    std::vector<const TermWeight*>& terms = clauses.emplace_back();
    if (const auto* term = downcast<TermWeight>(weight.get())) {
      terms.push_back(term);
      continue;
    }
    const auto* inner = downcast<BooleanWeight>(weight.get());
    if (inner == nullptr || !inner->scoring_enabled_ || inner->weights_.empty() ||
        inner->weights_.size() > MAX || !inner->is_plain_union()) {
      return std::optional<TermGroups>();
    }
    for (const auto& [inner_occur, inner_weight] : inner->weights_) {
      const auto* inner_term = downcast<TermWeight>(inner_weight.get());
      if (inner_term == nullptr) return std::optional<TermGroups>();
      terms.push_back(inner_term);
    }
    nested = true;
  }
  // A plain union of terms prunes as the term-union form.
  if (!conjunction && !nested) return std::optional<TermGroups>();
  for (const std::vector<const TermWeight*>& terms : clauses) {
    for (const TermWeight* term : terms) {
      KX_TRY(bool prunes, term_prunes(*term, reader));
      if (!prunes) return std::optional<TermGroups>();
    }
  }
  TermGroups groups;
  groups.num_groups = clauses.size();
  groups.conjunction = conjunction;
  groups.scorers.reserve(clauses[0].size() + clauses[1].size());
  for (size_t group = 0; group < clauses.size(); ++group) {
    for (const TermWeight* term : clauses[group]) {
      KX_TRY(term->add_scorer(reader, 1.0f, groups.scorers));
      const TermScorer& scorer = groups.scorers.back();
      // A term absent from the segment adds nothing, whatever its weight.
      if (scorer.doc() == END_OF_DOCS) {
        KX_TRY(scorer.status());
        groups.scorers.pop_back();
        continue;
      }
      // Postings that read no frequencies after all (or damaged ones) take
      // the general path, which opens them again.
      if (!is_prunable(scorer)) return std::optional<TermGroups>();
      groups.groups.push_back(static_cast<uint8_t>(group));
    }
  }
  return std::optional<TermGroups>(std::move(groups));
}

KestrixResult<Explanation> BooleanWeight::explain(const index::SegmentReader& reader,
                                                  DocId doc) const {
  KX_TRY(Boxed scorer, this->scorer(reader, 1.0f));
  if (scorer->seek(doc) != doc) return kx::Err(does_not_match(doc));
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation explanation("BooleanClause. sum of ...", scorer->score());
  for (const auto& [occur, weight] : weights_) {
    if (occur == Occur::MustNot) continue;
    KestrixResult<Explanation> clause = weight->explain(reader, doc);
    if (clause.is_ok()) explanation.add_detail(std::move(clause).value());
  }
  return explanation;
}

KestrixResult<void> BooleanWeight::for_each(const index::SegmentReader& reader,
                                            ScoredDocCallback callback) const {
  KX_TRY(SpecializedScorer combined, complex_scorer(reader, 1.0f, score_combiner_factory_));
  Boxed scorer = into_box_scorer(std::move(combined), score_combiner_factory_);
  for_each_scorer(*scorer, callback);
  KX_TRY(scorer->status());
  return {};
}

KestrixResult<void> BooleanWeight::for_each_no_score(const index::SegmentReader& reader,
                                                     DocBlockCallback callback) const {
  KX_TRY(SpecializedScorer combined, complex_scorer(reader, 1.0f, do_nothing_factory()));
  Boxed scorer = into_box_scorer(std::move(combined), do_nothing_factory());
  for_each_docset_buffered(*scorer, callback);
  KX_TRY(scorer->status());
  return {};
}

namespace {

// The phrases of a scored union of at most two exact phrases (a phrase in
// title or in body); none for another weight.
std::optional<std::vector<const PhraseWeight*>> union_phrases(const BooleanWeight& weight) {
  constexpr size_t MAX = 2;
  if (!weight.is_scoring_enabled() || weight.weights().size() < 2 ||
      weight.weights().size() > MAX || !weight.is_plain_union()) {
    return std::nullopt;
  }
  std::vector<const PhraseWeight*> phrases;
  for (const auto& [occur, clause] : weight.weights()) {
    const auto* phrase = downcast<PhraseWeight>(clause.get());
    if (phrase == nullptr || !phrase->is_prunable()) return std::nullopt;
    phrases.push_back(phrase);
  }
  return phrases;
}

// The scorer of a plain union of two or more terms as complex_scorer builds
// it, without boxing each term scorer first: the term-union form when every
// term prunes, the general form when a term's postings turn out not to. None
// for another weight, or when a term's weight says it does not prune (its
// postings unopened).
KestrixResult<std::optional<SpecializedScorer>> union_term_scorers(
    const BooleanWeight& weight, const index::SegmentReader& reader,
    const CombinerFactory<SumCombiner>& factory) {
  using Union = std::optional<SpecializedScorer>;
  if (weight.weights().size() < 2 || !weight.is_plain_union()) return Union();
  for (const auto& [occur, clause] : weight.weights()) {
    const auto* term = downcast<TermWeight>(clause.get());
    if (term == nullptr) return Union();
    KX_TRY(bool prunes, term_prunes(*term, reader));
    if (!prunes) return Union();
  }
  std::vector<TermScorer> scorers;
  scorers.reserve(weight.weights().size());
  for (const auto& [occur, clause] : weight.weights()) {
    KX_TRY(downcast<TermWeight>(clause.get())->add_scorer(reader, 1.0f, scorers));
  }
  return Union(union_of_terms(std::move(scorers), factory));
}

// Top hits of a scorer as complex_scorer built it: block-max pruning over the
// term-union form, the scorer's own pruning walk otherwise.
KestrixResult<void> prune_scorer(SpecializedScorer combined, Score threshold,
                                 PruningCallback callback) {
  if (auto* terms = std::get_if<std::vector<TermScorer>>(&combined)) {
    return block_max_pruning(std::move(*terms), threshold, callback);
  }
  Boxed& scorer = std::get<Boxed>(combined);
  for_each_pruning_scorer(*scorer, threshold, callback);
  KX_TRY(scorer->status());
  return {};
}

}  // namespace

KestrixResult<void> BooleanWeight::for_each_pruning(Score threshold,
                                                    const index::SegmentReader& reader,
                                                    PruningCallback callback) const {
  if (std::optional<ConstScoreClauses> clauses = const_score_clauses(*this)) {
    return const_score_pruning(*clauses, reader, threshold, callback);
  }
  if (std::optional<std::vector<const PhraseWeight*>> phrases = union_phrases(*this)) {
    return phrase_block_max_pruning(*phrases, true, reader, threshold, callback);
  }
  KX_TRY(std::optional<SpecializedScorer> term_union,
         union_term_scorers(*this, reader, score_combiner_factory_));
  if (term_union.has_value()) return prune_scorer(std::move(*term_union), threshold, callback);
  KX_TRY(std::optional<TermGroups> groups, term_groups(reader));
  if (groups.has_value()) {
    return groups->conjunction
               ? grouped_block_max_conjunction(std::move(*groups), threshold, callback)
               : grouped_block_max_pruning(std::move(*groups), threshold, callback);
  }
  KX_TRY(SpecializedScorer combined, complex_scorer(reader, 1.0f, score_combiner_factory_));
  return prune_scorer(std::move(combined), threshold, callback);
}

}  // namespace kestrix::query
