// Top hits of the intersection of two unions of terms (a word in title or
// body AND another), without a union's windows: every term scorer steps on
// its own. A candidate doc is first bounded by the sum of the block maxima
// of the blocks holding it over the terms that may hold it (a term whose
// doc lies beyond the candidate holds nothing up to that doc, so the bound
// stops short of it and leaves the term out); while that cannot beat the
// threshold, the candidate moves past the first of those blocks to end,
// through the skip data alone. A candidate worth it is then aligned by
// leapfrog: each group is sought to it (every term of the group behind it
// is), the group's doc being its terms' smallest; a group beyond it makes
// its doc the next candidate. Once both groups stand on the candidate it
// is bounded once more by the block maxima of the terms on it alone, and
// scored as the nested scorers do. The bounds are taken with a margin,
// since they are summed in another order than the score.
#include <algorithm>
#include <array>
#include <vector>

#include "kestrix/query/boolean_weight.h"
#include "query/block_max_pruning_impl.h"

namespace kestrix::query {

namespace {

// scorer.seek(target), by a few steps forward when the target lies close
// ahead in the decoded block: a seek searches the whole block, while
// intersections of frequent terms mostly move a few documents at a time.
DocId seek_near(TermScorer& scorer, DocId target) {
  constexpr size_t MAX_STEPS = 4;
  if (scorer.postings().block_cursor().block_is_loaded() && target <= scorer.last_doc_in_block()) {
    DocId doc = scorer.doc();
    for (size_t step = 0; step < MAX_STEPS && doc < target; ++step) doc = scorer.advance();
    if (doc >= target) return doc;
  }
  return scorer.seek(target);
}

class GroupConjunction {
 public:
  GroupConjunction(TermGroups& groups, Score threshold, PruningCallback callback)
      : threshold_(threshold), callback_(callback) {
    leaves_.reserve(groups.scorers.size());
    for (size_t i = 0; i < groups.scorers.size(); ++i) {
      leaves_.push_back({&groups.scorers[i], groups.scorers[i].doc(), groups.groups[i]});
    }
  }

  void run() {
    DocId candidate = 0;
    while (true) {
      candidate = next_worth_scoring(candidate);
      if (candidate == END_OF_DOCS) return;
      const DocId doc = align(candidate);
      if (doc == END_OF_DOCS) return;
      if (doc != candidate) {
        candidate = doc;  // bounded again before it is aligned
        continue;
      }
      if (!(leaves_bound_on(doc) <= threshold_)) {  // a NaN bound never skips
        const Score score = score_on(doc);
        if (score > threshold_) threshold_ = callback_(doc, score);  // false for NaN
      }
      for (Leaf& leaf : leaves_) {
        if (leaf.doc == doc) leaf.doc = leaf.scorer->advance();
      }
      candidate = doc + 1;
    }
  }

 private:
  struct Leaf {
    TermScorer* scorer;  // into the caller's groups, which outlive the run
    DocId doc;           // its doc; the cursor's may be stale after a shallow seek
    uint8_t group;
  };
  static constexpr size_t NUM_GROUPS = 2;

  static Score with_margin(Score bound) { return bound + bound * 0x1p-20f; }

  // The first doc from the candidate on whose blocks may beat the
  // threshold; END_OF_DOCS once a group has no term left.
  DocId next_worth_scoring(DocId candidate) {
    while (candidate != END_OF_DOCS) {
      // The bound last taken holds up to the first of its blocks' ends:
      // the terms have only moved forward since.
      if (candidate >= bound_from_ && candidate <= bound_end_) {
        if (bound_ > threshold_) return candidate;
        candidate = bound_end_ == END_OF_DOCS ? END_OF_DOCS : bound_end_ + 1;
        continue;
      }
      Score bound = -0.0f;
      DocId end = END_OF_DOCS;
      std::array<bool, NUM_GROUPS> live{};
      for (Leaf& leaf : leaves_) {
        if (leaf.doc == END_OF_DOCS) continue;
        live[leaf.group] = true;
        if (leaf.doc > candidate) {
          // Nothing of this term before its doc.
          end = std::min(end, leaf.doc - 1);
          continue;
        }
        leaf.scorer->shallow_seek(candidate);
        bound = bound + leaf.scorer->block_max_score();
        end = std::min(end, leaf.scorer->last_doc_in_block());
      }
      if (!live[0] || !live[1]) return END_OF_DOCS;
      bound_ = with_margin(bound);
      bound_from_ = candidate;
      bound_end_ = end;
      if (bound_ > threshold_) return candidate;
      candidate = end == END_OF_DOCS ? END_OF_DOCS : end + 1;
    }
    return END_OF_DOCS;
  }

  // Seeks the group's terms behind the target to it; the group's doc.
  DocId seek_group(uint8_t group, DocId target) {
    DocId doc = END_OF_DOCS;
    for (Leaf& leaf : leaves_) {
      if (leaf.group != group) continue;
      if (leaf.doc < target) leaf.doc = seek_near(*leaf.scorer, target);
      doc = std::min(doc, leaf.doc);
    }
    return doc;
  }

  // The first doc from the candidate that both groups match.
  DocId align(DocId candidate) {
    DocId target = candidate;
    uint8_t group = 0;
    size_t agreed = 0;
    while (agreed < NUM_GROUPS) {
      const DocId doc = seek_group(group, target);
      if (doc == END_OF_DOCS) return END_OF_DOCS;
      if (doc == target) {
        ++agreed;
      } else {
        target = doc;
        agreed = 1;
      }
      group = static_cast<uint8_t>((group + 1) % NUM_GROUPS);
    }
    return target;
  }

  // The block maxima of the terms on the doc, which bound its score more
  // tightly than the blocks' bound over every term.
  Score leaves_bound_on(DocId doc) {
    Score bound = 0.0f;
    for (Leaf& leaf : leaves_) {
      if (leaf.doc == doc) bound = bound + leaf.scorer->block_max_score();
    }
    return with_margin(bound);
  }

  // As the nested scorers sum: each union from 0 taking a score in front,
  // then the intersection of the two.
  Score score_on(DocId doc) {
    std::array<Score, NUM_GROUPS> sums{};
    for (Leaf& leaf : leaves_) {
      if (leaf.doc == doc) sums[leaf.group] = leaf.scorer->score() + sums[leaf.group];
    }
    return (sums[0] + sums[1]) + -0.0f;
  }

  std::vector<Leaf> leaves_;
  // The bound of every doc from bound_from_ to bound_end_ (none at first).
  Score bound_ = 0.0f;
  DocId bound_from_ = END_OF_DOCS;
  DocId bound_end_ = 0;
  Score threshold_;
  PruningCallback callback_;
};

}  // namespace

KestrixResult<void> grouped_block_max_conjunction(TermGroups groups, Score threshold,
                                                  PruningCallback callback) {
  GroupConjunction(groups, threshold, callback).run();
  for (const TermScorer& scorer : groups.scorers) KX_TRY(scorer.status());
  return {};
}

}  // namespace kestrix::query
