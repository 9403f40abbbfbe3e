/*
 * Maps each segment id to one entry and hands out copies, so callers cannot change a stored entry
 * through a result. It takes no lock of its own; SegmentManager guards the two it owns. Lists come
 * back in the map's order, which callers must not rely on.
 */
#include "kestrix/indexer/segment_register.h"

namespace kestrix::indexer {

std::string debug_segment_ids(std::span<const index::SegmentId> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i].debug();
  }
  return out + "]";
}

std::vector<index::SegmentId> SegmentRegister::segment_ids() const {
  std::vector<index::SegmentId> ids;
  ids.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) ids.push_back(id);
  return ids;
}

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> entries;
  entries.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) entries.push_back(entry);
  return entries;
}

std::vector<index::SegmentMeta> SegmentRegister::get_mergeable_segments(
    const std::unordered_set<index::SegmentId>& in_merge) const {
  std::vector<index::SegmentMeta> metas;
  metas.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    // An empty set excludes nothing, so the lookup is skipped.
    if (in_merge.empty() || !in_merge.contains(id)) metas.push_back(entry.meta());
  }
  return metas;
}

void SegmentRegister::insert_entry(SegmentEntry entry) {
  // The id is copied out first because the entry is moved in the same call that needs the key.
  const index::SegmentId id = entry.segment_id();
  // Replaces an entry with the same id, where a plain insert would keep the old one.
  entries_.insert_or_assign(id, std::move(entry));
}

bool SegmentRegister::holds_all(std::span<const index::SegmentId> ids) const {
  for (const index::SegmentId& id : ids) {
    if (!entries_.contains(id)) return false;
  }
  return true;
}

std::optional<SegmentEntry> SegmentRegister::get_entry(const index::SegmentId& id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrix::indexer
