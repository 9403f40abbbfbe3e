// MergeOperation: one planned merge, a shared handle listed in the segment
// updater's merge inventory from its planning until its last holder (the
// queued or running merge job, the end-of-merge task) lets go. The segments
// of every listed operation are "in merge" and left out of later plannings.
// Immutable; handles may be copied and released on any thread.
#pragma once

#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/index/segment_id.h"
#include "kestrix_common/inventory.h"

namespace kestrix::indexer {

struct InnerMergeOperation {
  // The merge applies the deletions stamped below this opstamp.
  Opstamp target_opstamp = 0;
  // The segments to merge, in the order their documents are merged; never
  // empty.
  std::vector<index::SegmentId> segment_ids;
};

using MergeOperation = kestrix_common::TrackedObject<InnerMergeOperation>;
using MergeOperationInventory = kestrix_common::Inventory<InnerMergeOperation>;

}  // namespace kestrix::indexer
