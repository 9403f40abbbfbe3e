// The boolean weight: scorer construction by occurrence, the iteration
// operations, and block-max pruning over a union of term scorers.
//
// Pruning keeps (term scorer, M) entries sorted by current doc, M an upper
// bound of every score the scorer can give. The pivot is the first entry at
// which the running sum of M exceeds the threshold: no document before the
// pivot's can beat it. The entries up to the pivot (and those on the same
// document) are bounded more tightly by the block maxima of the blocks that
// hold the pivot, found by moving only their skip data. If even that bound
// cannot beat the threshold, the entry with the largest M is moved past the
// smallest of those blocks' ends; otherwise the entries before the pivot are
// sought to it, and once all are on it the document is scored and the
// entries on it advanced.
#include "kestrix/query/boolean_weight.h"

#include <algorithm>
#include <array>
#include <optional>

#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/query/buffered_union.h"
#include "kestrix/query/disjunction.h"
#include "kestrix/query/empty_scorer.h"
#include "kestrix/query/exclude.h"
#include "kestrix/query/intersection.h"
#include "kestrix/query/required_optional_scorer.h"
#include "kx/assert.h"

namespace kestrix::query {

namespace {

using Boxed = std::unique_ptr<Scorer>;

Boxed empty_scorer() { return std::make_unique<EmptyScorer>(); }

// Whether a union of these term scorers may be pruned with block maxima:
// the bounds come from term frequencies, and they bound scores only for a
// weight >= 0 (a negative boost turns the maximum into the minimum; NaN
// bounds nothing).
bool is_prunable(const TermScorer& scorer) {
  return scorer.postings().block_cursor().freq_reading_option() ==
             postings::FreqReadingOption::ReadFreq &&
         scorer.similarity_weight().weight() >= 0.0f;
}

const CombinerFactory<DoNothingCombiner>& do_nothing_factory() {
  static const CombinerFactory<DoNothingCombiner> factory = [] { return DoNothingCombiner(); };
  return factory;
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
    if (std::all_of(terms.begin(), terms.end(), is_prunable)) return terms;
    return Boxed(std::make_unique<BufferedUnionScorer<TermScorer, C>>(
        BufferedUnionScorer<TermScorer, C>::build(std::move(terms), factory)));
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

KestrixResult<void> block_max_pruning(std::vector<TermScorer> scorers, Score threshold,
                                      PruningCallback callback) {
  struct Entry {
    TermScorer* scorer;  // into scorers, which outlives the entries
    Score max_score;
  };
  std::vector<Entry> entries;
  entries.reserve(scorers.size());
  // The weight bounds every score of a term scorer whose weight is >= 0
  // (tf / (K + tf) never exceeds 1); the score of a huge frequency at the
  // longest field length does not, for fields whose norms round lengths
  // down or that have no norms.
  for (TermScorer& scorer : scorers) {
    entries.push_back({&scorer, scorer.similarity_weight().max_score()});
  }
  // A stable sort by current doc: insertion, which allocates nothing and
  // costs one comparison per entry on a list that is nearly sorted.
  const auto sort_by_doc = [&entries] {
    for (size_t i = 1; i < entries.size(); ++i) {
      const Entry entry = entries[i];
      const DocId doc = entry.scorer->doc();
      size_t j = i;
      for (; j > 0 && entries[j - 1].scorer->doc() > doc; --j) entries[j] = entries[j - 1];
      entries[j] = entry;
    }
  };
  if (entries.size() >= 2) sort_by_doc();
  // Moves entry i forward past every successor on a smaller doc.
  const auto restore_order = [&](size_t i) {
    while (i + 1 < entries.size() && entries[i + 1].scorer->doc() < entries[i].scorer->doc()) {
      std::swap(entries[i], entries[i + 1]);
      ++i;
    }
  };
  const auto remove = [&](size_t i) {
    entries[i] = entries.back();
    entries.pop_back();
  };

  while (!entries.empty()) {
    // The pivot: where the sum of maxima first exceeds the threshold.
    std::optional<size_t> pivot;
    Score sum = 0.0f;
    for (size_t i = 0; i < entries.size(); ++i) {
      sum = sum + entries[i].max_score;
      if (sum > threshold) {
        pivot = i;
        break;
      }
    }
    if (!pivot.has_value()) break;
    const DocId pivot_doc = entries[*pivot].scorer->doc();
    if (pivot_doc == END_OF_DOCS) break;
    const size_t before = *pivot;
    size_t n = before + 1;
    while (n < entries.size() && entries[n].scorer->doc() == pivot_doc) ++n;

    // The bound of the blocks holding the pivot.
    Score bound = -0.0f;
    for (size_t i = 0; i < n; ++i) {
      entries[i].scorer->shallow_seek(pivot_doc);
      bound = bound + entries[i].scorer->block_max_score();
    }

    if (bound <= threshold) {
      // Move the entry with the largest maximum (ties: the later one) past
      // the first of these blocks to end, or to the next entry's doc.
      size_t pick = n - 1;
      for (size_t i = n - 1; i-- > 0;) {
        if (entries[i].max_score > entries[pick].max_score) pick = i;
      }
      DocId target = END_OF_DOCS;
      for (size_t i = 0; i < n; ++i)
        target = std::min(target, entries[i].scorer->last_doc_in_block());
      if (target != END_OF_DOCS) ++target;
      for (size_t i = n; i < entries.size(); ++i)
        target = std::min(target, entries[i].scorer->doc());
      entries[pick].scorer->seek(target);
      restore_order(pick);
      continue;
    }

    // Bring the entries before the pivot onto it.
    bool aligned = true;
    for (size_t i = before; i-- > 0;) {
      const DocId landed = entries[i].scorer->seek(pivot_doc);
      if (landed != pivot_doc) {
        if (landed == END_OF_DOCS) remove(i);
        restore_order(i);
        aligned = false;
        break;
      }
    }
    if (!aligned) continue;

    Score score = -0.0f;
    for (size_t i = 0; i < n; ++i) score = score + entries[i].scorer->score();
    if (score > threshold) threshold = callback(pivot_doc, score);  // false for NaN

    for (size_t i = 0; i < n; ++i) entries[i].scorer->advance();
    for (size_t i = 0; i < entries.size();) {
      if (entries[i].scorer->doc() == END_OF_DOCS) {
        remove(i);
      } else {
        ++i;
      }
    }
    sort_by_doc();
  }
  for (const TermScorer& scorer : scorers) KX_TRY(scorer.status());
  return {};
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

KestrixResult<void> BooleanWeight::for_each_pruning(Score threshold,
                                                    const index::SegmentReader& reader,
                                                    PruningCallback callback) const {
  KX_TRY(SpecializedScorer combined, complex_scorer(reader, 1.0f, score_combiner_factory_));
  if (auto* terms = std::get_if<std::vector<TermScorer>>(&combined)) {
    return block_max_pruning(std::move(*terms), threshold, callback);
  }
  Boxed& scorer = std::get<Boxed>(combined);
  for_each_pruning_scorer(*scorer, threshold, callback);
  KX_TRY(scorer->status());
  return {};
}

}  // namespace kestrix::query
