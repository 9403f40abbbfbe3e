// SegmentEntry: one live segment as the index writer's side knows it: its
// meta, the documents still alive when deletions hit it before its delete
// file was written, and how far into the delete queue its deletions have
// been applied. A plain value: copies share the meta and copy the alive set
// and the cursor, so a copy advances on its own.
#pragma once

#include <optional>
#include <string>

#include "kestrix/index/index_meta.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/indexer/delete_queue.h"
#include "kestrix_common/bitset.h"

namespace kestrix::indexer {

class SegmentEntry {
 public:
  SegmentEntry(index::SegmentMeta meta, DeleteCursor delete_cursor,
               std::optional<kestrix_common::BitSet> alive_bitset)
      : meta_(std::move(meta)),
        alive_bitset_(std::move(alive_bitset)),
        delete_cursor_(std::move(delete_cursor)) {}

  const index::SegmentMeta& meta() const { return meta_; }
  const index::SegmentId& segment_id() const { return meta_.id(); }
  // One bit per document of the segment, set while it is alive; none for
  // entries read from "meta.json", made by a merge, or not hit by deletions.
  const std::optional<kestrix_common::BitSet>& alive_bitset() const { return alive_bitset_; }
  DeleteCursor& delete_cursor() { return delete_cursor_; }

  void set_meta(index::SegmentMeta meta) { meta_ = std::move(meta); }

  // SegmentEntry(<the meta's debug form>)
  std::string debug() const { return "SegmentEntry(" + meta_.debug() + ")"; }

 private:
  index::SegmentMeta meta_;
  std::optional<kestrix_common::BitSet> alive_bitset_;
  DeleteCursor delete_cursor_;
};

}  // namespace kestrix::indexer
