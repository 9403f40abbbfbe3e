// Block-max pruning over term scorers in groups (a union of terms is one
// group).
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
// entries on it advanced. A union of two terms is pruned a window of blocks
// at a time instead (term_pair_pruning.cpp), or merged document by document
// when each is held in one block.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/schema/field_entry.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/schema/schema.h"
#include "query/block_max_pruning_impl.h"
#include "query/term_pair_pruning_impl.h"

namespace kestrix::query {

bool is_prunable(const TermScorer& scorer) {
  if (scorer.doc() == END_OF_DOCS) return scorer.status().is_ok();
  return scorer.postings().block_cursor().freq_reading_option() ==
             postings::FreqReadingOption::ReadFreq &&
         scorer.similarity_weight().weight() >= 0.0f;
}

KestrixResult<bool> term_prunes(const TermWeight& term, const index::SegmentReader& reader) {
  // The cursor reads frequencies when both the field (its reader takes the
  // schema's record option) and the weight's record option have them.
  const std::optional<schema::IndexRecordOption> field_option =
      reader.schema().get_field_entry(term.term().field()).field_type().index_record_option();
  const bool reads_freqs = field_option.has_value() && schema::has_freq(*field_option) &&
                           schema::has_freq(term.index_record_option());
  if (reads_freqs && term.similarity_weight().weight() >= 0.0f) return true;
  KX_TRY(uint32_t doc_freq, term.doc_freq(reader));
  return doc_freq == 0;
}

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
  if (scorers.size() == 2) {
    if (is_within_one_block(scorers[0]) && is_within_one_block(scorers[1])) {
      merge_two_blocks(scorers[0], scorers[1], threshold, callback);
    } else {
      term_pair_block_max_pruning(scorers[0], scorers[1], threshold, callback);
    }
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

}  // namespace kestrix::query
