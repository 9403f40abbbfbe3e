// SegmentRegister: the live segments of one kind (committed or uncommitted)
// that the segment manager keeps, one entry per segment id. Every read hands
// out copies; an entry changes only by being replaced. Lists come in no
// particular order. Not synchronised: the segment manager's lock guards it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrix/index/index_meta.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/indexer/segment_entry.h"

namespace kestrix::indexer {

// [Seg("…"), Seg("…")]: the debug form of a list of segment ids in logs.
std::string debug_segment_ids(std::span<const index::SegmentId> ids);

class SegmentRegister {
 public:
  std::vector<index::SegmentId> segment_ids() const;
  std::vector<SegmentEntry> segment_entries() const;
  // The metas of every entry whose id is not in `in_merge`.
  std::vector<index::SegmentMeta> get_mergeable_segments(
      const std::unordered_set<index::SegmentId>& in_merge) const;

  // Drops every entry; the register stays usable.
  void clear() { entries_.clear(); }
  // Stores the entry under its segment id, replacing (and dropping) an entry
  // of the same id.
  void insert_entry(SegmentEntry entry);
  // Drops the entry of this id, if there is one.
  void remove_entry(const index::SegmentId& id) { entries_.erase(id); }

  // Whether every id of the list has an entry (true for an empty list).
  bool holds_all(std::span<const index::SegmentId> ids) const;
  std::optional<SegmentEntry> get_entry(const index::SegmentId& id) const;

  size_t len() const { return entries_.size(); }

 private:
  std::unordered_map<index::SegmentId, SegmentEntry> entries_;
};

}  // namespace kestrix::indexer
