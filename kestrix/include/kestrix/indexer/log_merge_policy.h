// The log merge policy: segments fall into levels of similar alive document
// counts on a base-2 logarithmic scale, and a level is proposed for merging
// once it holds enough segments (or a segment with too many deletions). A
// pure function of its settings and the metas; thread-safe once configured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrix/indexer/merge_policy.h"

namespace kestrix::indexer {

class LogMergePolicy final : public MergePolicy {
 public:
  static constexpr size_t DEFAULT_MIN_NUM_SEGMENTS = 8;
  static constexpr size_t DEFAULT_MAX_DOCS_BEFORE_MERGE = 10'000'000;
  static constexpr uint32_t DEFAULT_MIN_LAYER_SIZE = 10'000;
  static constexpr double DEFAULT_LEVEL_LOG_SIZE = 0.75;
  static constexpr float DEFAULT_DEL_DOCS_RATIO_BEFORE_MERGE = 1.0F;

  // A level of at least this many segments is proposed.
  void set_min_num_segments(size_t value) { min_num_segments_ = value; }
  // Segments with more alive documents are never proposed.
  void set_max_docs_before_merge(size_t value) { max_docs_before_merge_ = value; }
  // Smaller segments count as this large, so they share the bottom level.
  void set_min_layer_size(uint32_t value) { min_layer_size_ = value; }
  // The width of a level, in base-2 logarithm of the alive count.
  void set_level_log_size(double value) { level_log_size_ = value; }
  // A level holding a segment whose deleted share is above this is proposed
  // whatever its size (1.0, the default, never triggers).
  void set_del_docs_ratio_before_merge(float value) { del_docs_ratio_before_merge_ = value; }

  // LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000,
  // min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }
  std::string debug() const override;

  // Levels from the largest segments to the smallest, each proposed level as
  // one candidate listing its segments from the largest max_doc down (input
  // order among equal max_doc).
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const override;

 private:
  size_t min_num_segments_ = DEFAULT_MIN_NUM_SEGMENTS;
  size_t max_docs_before_merge_ = DEFAULT_MAX_DOCS_BEFORE_MERGE;
  uint32_t min_layer_size_ = DEFAULT_MIN_LAYER_SIZE;
  double level_log_size_ = DEFAULT_LEVEL_LOG_SIZE;
  float del_docs_ratio_before_merge_ = DEFAULT_DEL_DOCS_RATIO_BEFORE_MERGE;
};

}  // namespace kestrix::indexer
