// Levels are found in one walk over the segments sorted by max_doc, largest
// first. The walk keeps a current level, which starts at the largest double
// and only moves down: a segment whose log size (log2 of its alive count, at
// least log2 of min_layer_size) lies more than level_log_size below the
// current level opens a new level at its own log size; any other segment
// joins the current one, even when it is larger than the segment that opened
// it. Runs of segments with the same level value are the levels.
#include "kestrix/indexer/log_merge_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "kx/debug.h"

namespace kestrix::indexer {

namespace {

// Shortest round-trip text of a float, with ".0" on whole numbers.
template <class F>
std::string float_text(F value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// The deleted share of a segment; 0 for a segment without documents.
float deleted_ratio(const index::SegmentMeta& meta) {
  if (meta.max_doc() == 0) return 0.0F;
  return static_cast<float>(meta.num_deleted_docs()) / static_cast<float>(meta.max_doc());
}

}  // namespace

std::string LogMergePolicy::debug() const {
  return kx::DebugStruct("LogMergePolicy")
      .field("min_num_segments", min_num_segments_)
      .field("max_docs_before_merge", max_docs_before_merge_)
      .field("min_layer_size", min_layer_size_)
      .raw_field("level_log_size", float_text(level_log_size_))
      .raw_field("del_docs_ratio_before_merge", float_text(del_docs_ratio_before_merge_))
      .finish();
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(
    const std::vector<index::SegmentMeta>& segments) const {
  std::vector<const index::SegmentMeta*> sorted;
  for (const index::SegmentMeta& meta : segments) {
    if (meta.num_docs() <= max_docs_before_merge_) sorted.push_back(&meta);
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const index::SegmentMeta* a, const index::SegmentMeta* b) {
                     return a->max_doc() > b->max_doc();
                   });

  // Each segment's level, then runs of equal levels.
  std::vector<double> levels;
  double current_level = std::numeric_limits<double>::max();
  for (const index::SegmentMeta* meta : sorted) {
    const uint32_t size = std::max(meta->num_docs(), min_layer_size_);
    const double log_size = std::log2(static_cast<double>(size));
    if (log_size < current_level - level_log_size_) current_level = log_size;
    levels.push_back(current_level);
  }

  std::vector<MergeCandidate> candidates;
  for (size_t start = 0; start < sorted.size();) {
    size_t end = start + 1;
    while (end < sorted.size() && levels[end] == levels[start]) ++end;
    const auto first = sorted.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = sorted.begin() + static_cast<std::ptrdiff_t>(end);
    const bool enough = end - start >= min_num_segments_;
    const bool too_many_deletes = std::any_of(first, last, [&](const index::SegmentMeta* meta) {
      return deleted_ratio(*meta) > del_docs_ratio_before_merge_;
    });
    if (enough || too_many_deletes) {
      MergeCandidate candidate;
      for (auto it = first; it != last; ++it) candidate.segment_ids.push_back((*it)->id());
      candidates.push_back(std::move(candidate));
    }
    start = end;
  }
  return candidates;
}

}  // namespace kestrix::indexer
