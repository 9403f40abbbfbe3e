// What decides which segments the segment updater merges together. A policy
// only reads the metas it is given; implementations are immutable once
// configured and safe to share between threads.
#pragma once

#include <string>
#include <vector>

#include "kestrix/index/index_meta.h"
#include "kestrix/index/segment_id.h"

namespace kestrix::indexer {

// The segments to merge into one, in the order the policy chose.
struct MergeCandidate {
  std::vector<index::SegmentId> segment_ids;

  bool operator==(const MergeCandidate&) const = default;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;

  // The policy's own debug form.
  virtual std::string debug() const = 0;
  // The groups of segments worth merging among these; every segment listed
  // is free to be merged (the caller leaves out those already in a merge).
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const = 0;
};

}  // namespace kestrix::indexer
