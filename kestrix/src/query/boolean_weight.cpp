// The boolean weight: scorer construction by occurrence, the iteration
// operations, block-max pruning over a union of term scorers (or of unions
// of term scorers, the terms then in groups), and counting by bits.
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
//
// A count of a tree of plain unions and intersections of terms needs no
// scorer: each term's postings set the bits of their documents a block at
// a time, unions OR the bits, intersections AND them, and the alive ones
// are counted.
#include "kestrix/query/boolean_weight.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/query/buffered_union.h"
#include "kestrix/query/const_score_weight.h"
#include "kestrix/query/disjunction.h"
#include "kestrix/query/empty_scorer.h"
#include "kestrix/query/exclude.h"
#include "kestrix/query/intersection.h"
#include "kestrix/query/phrase_weight.h"
#include "kestrix/query/required_optional_scorer.h"
#include "kestrix/query/term_weight.h"
#include "kestrix_common/popcount.h"
#include "kx/assert.h"
#include "query/const_score_pruning_impl.h"

namespace kestrix::query {

namespace {

using Boxed = std::unique_ptr<Scorer>;

Boxed empty_scorer() { return std::make_unique<EmptyScorer>(); }

// Whether a union of these term scorers may be pruned with block maxima:
// the bounds come from term frequencies, and they bound scores only for a
// weight >= 0 (a negative boost turns the maximum into the minimum; NaN
// bounds nothing). A term absent from the segment (its cursor ended
// undamaged) adds nothing and takes no part.
bool is_prunable(const TermScorer& scorer) {
  if (scorer.doc() == END_OF_DOCS) return scorer.status().is_ok();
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

namespace {

// One run of block-max pruning over term scorers in groups (see the top of
// the file). A document's score is the sum of its groups' sums in group
// order, each the sum of its term scores: the order of a union of unions of
// terms. With one group it is the sum over the entries in their order, as
// the union of terms sums. The bounds of a grouped run are taken with a
// margin, since they are summed in another order than the score.
class BlockMaxPruner {
 public:
  BlockMaxPruner(std::vector<TermScorer>& scorers, std::span<const uint8_t> groups,
                 size_t num_groups, Score threshold, PruningCallback callback)
      : num_groups_(num_groups), threshold_(threshold), callback_(callback) {
    entries_.reserve(scorers.size());
    // The weight bounds every score of a term scorer whose weight is >= 0
    // (tf / (K + tf) never exceeds 1); the score of a huge frequency at the
    // longest field length does not, for fields whose norms round lengths
    // down or that have no norms.
    for (size_t i = 0; i < scorers.size(); ++i) {
      if (scorers[i].doc() == END_OF_DOCS) continue;  // nothing to give
      const uint8_t group = groups.empty() ? 0 : groups[i];
      entries_.push_back({&scorers[i], scorers[i].similarity_weight().max_score(), group});
    }
    if (entries_.size() >= 2) sort_by_doc();
  }

  void run() {
    while (!entries_.empty()) {
      const std::optional<size_t> pivot = find_pivot();
      if (!pivot.has_value()) return;
      const DocId pivot_doc = entries_[*pivot].scorer->doc();
      if (pivot_doc == END_OF_DOCS) return;
      size_t n = *pivot + 1;  // the entries up to the pivot and those on its doc
      while (n < entries_.size() && entries_[n].scorer->doc() == pivot_doc) ++n;
      if (bound_of_blocks(n, pivot_doc) <= threshold_) {
        skip_blocks(n);
      } else if (align_on_pivot(*pivot, pivot_doc)) {
        const Score score = pivot_score(n);
        if (score > threshold_) threshold_ = callback_(pivot_doc, score);  // false for NaN
        advance_pivot_entries(n);
      }
    }
  }

 private:
  struct Entry {
    TermScorer* scorer;  // into the caller's scorers, which outlive the run
    Score max_score;
    uint8_t group;
  };
  // The most groups a run sums: a sum of two is the same in either order.
  static constexpr size_t MAX_GROUPS = 2;

  Score with_margin(Score bound) const {
    return num_groups_ == 1 ? bound : bound + bound * 0x1p-20f;
  }

  // The pivot: where the sum of maxima first exceeds the threshold.
  std::optional<size_t> find_pivot() const {
    Score sum = 0.0f;
    for (size_t i = 0; i < entries_.size(); ++i) {
      sum = sum + entries_[i].max_score;
      if (with_margin(sum) > threshold_) return i;
    }
    return std::nullopt;
  }

  // The bound of the blocks holding the pivot, over the first n entries.
  Score bound_of_blocks(size_t n, DocId pivot_doc) {
    Score bound = -0.0f;
    for (size_t i = 0; i < n; ++i) {
      entries_[i].scorer->shallow_seek(pivot_doc);
      bound = bound + entries_[i].scorer->block_max_score();
    }
    return with_margin(bound);
  }

  // Moves the entry with the largest maximum among the first n (ties: the
  // later one) past the first of their blocks to end, or to the next
  // entry's doc.
  void skip_blocks(size_t n) {
    size_t pick = n - 1;
    for (size_t i = n - 1; i-- > 0;) {
      if (entries_[i].max_score > entries_[pick].max_score) pick = i;
    }
    DocId target = END_OF_DOCS;
    for (size_t i = 0; i < n; ++i) {
      target = std::min(target, entries_[i].scorer->last_doc_in_block());
    }
    if (target != END_OF_DOCS) ++target;
    for (size_t i = n; i < entries_.size(); ++i) {
      target = std::min(target, entries_[i].scorer->doc());
    }
    entries_[pick].scorer->seek(target);
    restore_order(pick);
  }

  // Brings the entries before the pivot onto its doc; false when one
  // landed beyond it (the order is then restored).
  bool align_on_pivot(size_t before, DocId pivot_doc) {
    for (size_t i = before; i-- > 0;) {
      const DocId landed = entries_[i].scorer->seek(pivot_doc);
      if (landed != pivot_doc) {
        if (landed == END_OF_DOCS) remove(i);
        restore_order(i);
        return false;
      }
    }
    return true;
  }

  // The score of the first n entries, all on one doc.
  Score pivot_score(size_t n) {
    if (num_groups_ == 1) {
      Score score = -0.0f;
      for (size_t i = 0; i < n; ++i) score = score + entries_[i].scorer->score();
      return score;
    }
    // As the unions sum: each sum starts at 0 and takes a score in front.
    std::array<Score, MAX_GROUPS> sums{};
    std::array<bool, MAX_GROUPS> hit{};
    for (size_t i = 0; i < n; ++i) {
      const uint8_t group = entries_[i].group;
      sums[group] = entries_[i].scorer->score() + sums[group];
      hit[group] = true;
    }
    Score score = 0.0f;
    for (size_t group = 0; group < num_groups_; ++group) {
      if (hit[group]) score = sums[group] + score;
    }
    return score;
  }

  // Advances the first n entries past the scored doc, drops the exhausted
  // ones and sorts again.
  void advance_pivot_entries(size_t n) {
    for (size_t i = 0; i < n; ++i) entries_[i].scorer->advance();
    for (size_t i = 0; i < entries_.size();) {
      if (entries_[i].scorer->doc() == END_OF_DOCS) {
        remove(i);
      } else {
        ++i;
      }
    }
    sort_by_doc();
  }

  // A stable sort by current doc: insertion, which allocates nothing and
  // costs one comparison per entry on a list that is nearly sorted.
  void sort_by_doc() {
    for (size_t i = 1; i < entries_.size(); ++i) {
      const Entry entry = entries_[i];
      const DocId doc = entry.scorer->doc();
      size_t j = i;
      for (; j > 0 && entries_[j - 1].scorer->doc() > doc; --j) entries_[j] = entries_[j - 1];
      entries_[j] = entry;
    }
  }

  // Moves entry i forward past every successor on a smaller doc.
  void restore_order(size_t i) {
    while (i + 1 < entries_.size() && entries_[i + 1].scorer->doc() < entries_[i].scorer->doc()) {
      std::swap(entries_[i], entries_[i + 1]);
      ++i;
    }
  }

  void remove(size_t i) {
    entries_[i] = entries_.back();
    entries_.pop_back();
  }

  std::vector<Entry> entries_;
  size_t num_groups_;
  Score threshold_;
  PruningCallback callback_;
};

KestrixResult<void> status_of(const std::vector<TermScorer>& scorers) {
  for (const TermScorer& scorer : scorers) KX_TRY(scorer.status());
  return {};
}

// Whether the scorer's postings are all in the block it has decoded: fewer
// documents than a block, read whole when the cursor opened (or none).
bool is_within_one_block(const TermScorer& scorer) {
  return scorer.doc() == END_OF_DOCS || scorer.last_doc_in_block() == END_OF_DOCS;
}

// The union of two terms held in one block each, document by document. The
// bound of such a block is exact only once each of its documents is scored,
// so pruning would score them twice; here each is scored once, and the
// callback gets the same documents: those above the threshold in force when
// they are reached. A sum of two scores is the same in either order, as the
// pruner may take them.
void merge_two_blocks(TermScorer& first, TermScorer& second, Score threshold,
                      PruningCallback callback) {
  first.prefetch_block_fieldnorms();
  second.prefetch_block_fieldnorms();
  DocId a = first.doc();
  DocId b = second.doc();
  while (a != END_OF_DOCS || b != END_OF_DOCS) {
    const DocId doc = std::min(a, b);
    Score score = -0.0f;
    if (a == doc) {
      score = score + first.score();
      a = first.advance();
    }
    if (b == doc) {
      score = score + second.score();
      b = second.advance();
    }
    if (score > threshold) threshold = callback(doc, score);  // false for NaN
  }
}

}  // namespace

KestrixResult<void> block_max_pruning(std::vector<TermScorer> scorers, Score threshold,
                                      PruningCallback callback) {
  if (scorers.size() == 2 && is_within_one_block(scorers[0]) && is_within_one_block(scorers[1])) {
    merge_two_blocks(scorers[0], scorers[1], threshold, callback);
    return status_of(scorers);
  }
  BlockMaxPruner(scorers, {}, 1, threshold, callback).run();
  return status_of(scorers);
}

KestrixResult<void> grouped_block_max_pruning(TermGroups groups, Score threshold,
                                              PruningCallback callback) {
  BlockMaxPruner(groups.scorers, groups.groups, groups.num_groups, threshold, callback).run();
  return status_of(groups.scorers);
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

// The clause list of a union: every clause Should, a minimum of at most one.
bool is_plain_union(const BooleanWeight& weight) {
  return weight.minimum_number_should_match() <= 1 &&
         std::all_of(weight.weights().begin(), weight.weights().end(),
                     [](const BooleanWeight::Clause& c) { return c.first == Occur::Should; });
}

}  // namespace

namespace {

// A bit per document of the segment.
using DocWords = std::vector<uint64_t>;

// The clause list of an intersection: every clause Must, no minimum.
bool is_plain_intersection(const BooleanWeight& weight) {
  return weight.minimum_number_should_match() == 0 &&
         std::all_of(weight.weights().begin(), weight.weights().end(),
                     [](const BooleanWeight::Clause& c) { return c.first == Occur::Must; });
}

// The terms of a term or of a plain union of terms; none for another weight.
std::optional<std::vector<const TermWeight*>> union_terms(const Weight& weight) {
  if (const auto* term = downcast<TermWeight>(&weight)) {
    return std::vector<const TermWeight*>{term};
  }
  const auto* boolean = downcast<BooleanWeight>(&weight);
  if (boolean == nullptr || boolean->weights().empty() || !is_plain_union(*boolean)) {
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

KestrixResult<std::optional<DocWords>> match_words(const Weight& weight,
                                                   const index::SegmentReader& reader,
                                                   size_t depth = 0);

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
  KX_TRY(std::optional<DocWords> combined, match_words(*clauses[0].weight, reader, depth + 1));
  for (size_t c = 1; c < clauses.size() && combined.has_value(); ++c) {
    constexpr uint64_t SEEK_COST = 16;  // a seek against the decoding of one posting
    if (clauses[c].terms.has_value() &&
        clauses[c].length > SEEK_COST * kestrix_common::count_ones(*combined)) {
      KX_TRY(keep_held(*clauses[c].terms, reader, *combined));
      continue;
    }
    KX_TRY(std::optional<DocWords> words, match_words(*clauses[c].weight, reader, depth + 1));
    if (!words.has_value()) return words;
    for (size_t i = 0; i < combined->size(); ++i) (*combined)[i] &= (*words)[i];
  }
  return combined;
}

// The matches of the weight in the segment, deleted documents included, a
// bit per document, when it is a term or a tree of plain unions and plain
// intersections of terms; nothing for any other weight. Counting this way
// decodes each term's postings a block at a time and never steps a scorer.
KestrixResult<std::optional<DocWords>> match_words(const Weight& weight,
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
  if (is_plain_intersection(*boolean)) return intersection_words(depth, *boolean, reader);
  if (!is_plain_union(*boolean)) return std::optional<DocWords>();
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
    KX_TRY(std::optional<DocWords> words, match_words(*clause, reader, depth + 1));
    if (!words.has_value()) return words;
    if (!combined.has_value()) {
      combined = std::move(words);
    } else {
      for (size_t i = 0; i < num_words; ++i) (*combined)[i] |= (*words)[i];
    }
  }
  return combined;
}

// The count of a plain union of two terms in a segment without deletions:
// both document frequencies less the documents both hold, which the two
// cursors find by leapfrog (the longer one skips whole blocks through its
// skip data), with no bit per document of the segment to clear and count.
// Nothing for another weight.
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

}  // namespace

KestrixResult<uint32_t> BooleanWeight::count(const index::SegmentReader& reader) const {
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
  const bool conjunction = is_plain_intersection(*this);
  if (!scoring_enabled_ || weights_.size() != MAX || (!conjunction && !is_plain_union(*this))) {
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
        inner->weights_.size() > MAX || !is_plain_union(*inner)) {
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
      weight.weights().size() > MAX || !is_plain_union(weight)) {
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

// The scorers of a plain union of two or more terms that all prune, built
// in place in clause order: the term-union form complex_scorer gives, without
// boxing each scorer first. None for another weight, or when a term does not
// prune.
KestrixResult<std::optional<std::vector<TermScorer>>> union_term_scorers(
    const BooleanWeight& weight, const index::SegmentReader& reader) {
  using Scorers = std::optional<std::vector<TermScorer>>;
  if (weight.weights().size() < 2 || !is_plain_union(weight)) return Scorers();
  for (const auto& [occur, clause] : weight.weights()) {
    if (!is<TermWeight>(*clause)) return Scorers();
  }
  std::vector<TermScorer> scorers;
  scorers.reserve(weight.weights().size());
  for (const auto& [occur, clause] : weight.weights()) {
    KX_TRY(downcast<TermWeight>(clause.get())->add_scorer(reader, 1.0f, scorers));
  }
  if (!std::all_of(scorers.begin(), scorers.end(), is_prunable)) return Scorers();
  return Scorers(std::move(scorers));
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
  KX_TRY(std::optional<std::vector<TermScorer>> term_union, union_term_scorers(*this, reader));
  if (term_union.has_value()) {
    return block_max_pruning(std::move(*term_union), threshold, callback);
  }
  KX_TRY(std::optional<TermGroups> groups, term_groups(reader));
  if (groups.has_value()) {
    return groups->conjunction
               ? grouped_block_max_conjunction(std::move(*groups), threshold, callback)
               : grouped_block_max_pruning(std::move(*groups), threshold, callback);
  }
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
