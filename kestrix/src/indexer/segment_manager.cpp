/*
 * Keeps segments in two registers, committed and uncommitted, that share one reader-writer lock.
 * New segments enter through add_uncommitted, and commit_entries later replaces the content of
 * both registers with a new committed set. A merge picks candidates with mergeable_metas, copies
 * its inputs with entries_for_merge and hands its result to replace_merged_segments, which looks
 * the inputs up again because they may have gone in the meantime. Queries return copies that
 * callers use without the lock, while read() and write() lend the registers themselves under a
 * guard.
 */
#include "kestrix/indexer/segment_manager.h"

#include <string>

#include "kx/assert.h"
#include "kx/log.h"

namespace kestrix::indexer {
namespace {

constexpr std::string_view LOG_TARGET = "kestrix::indexer::segment_manager";

// The register that holds every id, uncommitted first; null when neither does.
template <class Registers>
auto register_holding_all(Registers& registers, std::span<const index::SegmentId> ids)
    -> decltype(&registers.uncommitted) {
  // An empty list is held by both registers, so it picks the uncommitted one. With 1 committed and
  // 3 uncommitted, {1, 3} gets null, since neither register holds both.
  if (registers.uncommitted.holds_all(ids)) return &registers.uncommitted;
  if (registers.committed.holds_all(ids)) return &registers.committed;
  return nullptr;
}

}  // namespace

SegmentManager SegmentManager::from_committed_metas(const std::vector<index::SegmentMeta>& metas,
                                                    const DeleteCursor& delete_cursor) {
  SegmentManager manager;
  {
    // The inner block ends this lock before the return, which may call the move constructor; that
    // locks the same mutex and would wait on itself.
    kx::WriterLock lock(manager.mutex_);
    for (const index::SegmentMeta& meta : metas) {
      manager.registers_.committed.insert_entry(SegmentEntry(meta, delete_cursor, std::nullopt));
    }
  }
  return manager;
}

SegmentManager::SegmentManager(SegmentManager&& other) noexcept {
  kx::WriterLock other_lock(other.mutex_);
  kx::WriterLock lock(mutex_);
  // Just the registers move; each manager keeps its own mutex for life.
  registers_ = std::move(other.registers_);
}

// The guards release the lock they were handed; the analysis cannot follow a
// lock that leaves the function inside the returned object.
SegmentManager::ReadGuard SegmentManager::read() const KX_NO_THREAD_SAFETY_ANALYSIS {
  mutex_.lock_shared();
  return ReadGuard(mutex_, registers_);
}

SegmentManager::WriteGuard SegmentManager::write() KX_NO_THREAD_SAFETY_ANALYSIS {
  // A thread that keeps this guard must release it before calling another method here that locks,
  // or it waits for itself.
  mutex_.lock();
  return WriteGuard(mutex_, registers_);
}

void SegmentManager::add_uncommitted(SegmentEntry entry) {
  kx::WriterLock lock(mutex_);
  registers_.uncommitted.insert_entry(std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::all_entries() const {
  // One lock spans both copies, so a commit cannot slip in between and make a segment show up
  // twice or not at all.
  kx::ReaderLock lock(mutex_);
  std::vector<SegmentEntry> entries = registers_.uncommitted.segment_entries();
  std::vector<SegmentEntry> committed = registers_.committed.segment_entries();
  entries.insert(entries.end(), std::make_move_iterator(committed.begin()),
                 std::make_move_iterator(committed.end()));
  return entries;
}

void SegmentManager::commit_entries(std::vector<SegmentEntry> entries) {
  kx::WriterLock lock(mutex_);
  // Both registers are emptied first, so a segment missing from entries is forgotten, whichever
  // register held it. Of two entries with the same id, the later one stays.
  registers_.committed.clear();
  registers_.uncommitted.clear();
  for (SegmentEntry& entry : entries) registers_.committed.insert_entry(std::move(entry));
}

void SegmentManager::drop_fully_deleted_segments() {
  kx::WriterLock lock(mutex_);
  // The metas alone tell: no need to copy the entries' alive sets.
  for (const index::SegmentMeta& meta : registers_.committed.get_mergeable_segments({})) {
    // Removal during the loop works because the loop walks a copied vector of metas, not the
    // register.
    if (meta.max_doc() == meta.num_deleted_docs()) registers_.committed.remove_entry(meta.id());
  }
}

std::vector<index::SegmentMeta> SegmentManager::committed_metas() const {
  kx::ReaderLock lock(mutex_);
  return registers_.committed.get_mergeable_segments({});
}

std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>>
SegmentManager::mergeable_metas(const std::unordered_set<index::SegmentId>& in_merge) const {
  kx::ReaderLock lock(mutex_);
  // Committed comes first in the pair, the reverse of the order in all_entries().
  return {registers_.committed.get_mergeable_segments(in_merge),
          registers_.uncommitted.get_mergeable_segments(in_merge)};
}

KestrixResult<std::vector<SegmentEntry>> SegmentManager::entries_for_merge(
    std::span<const index::SegmentId> ids) const {
  kx::ReaderLock lock(mutex_);
  // The copies below are made under the same lock as this check, so no id can vanish in between.
  const SegmentRegister* source = register_holding_all(registers_, ids);
  if (source == nullptr) {
    return kx::Err(KestrixError(KestrixError::InvalidArgument{
        "Merge operation sent for segments that are not all uncommitted or committed."}));
  }
  std::vector<SegmentEntry> entries;
  entries.reserve(ids.size());
  for (const index::SegmentId& id : ids) {
    std::optional<SegmentEntry> entry = source->get_entry(id);
    if (!entry.has_value()) {
      KX_PANIC("Segment id not found " + id.debug() +
               ". Should never happen because of the contains all if-block.");
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

KestrixResult<bool> SegmentManager::replace_merged_segments(
    std::span<const index::SegmentId> ids, std::optional<SegmentEntry> merged_entry) {
  std::string committed_ids;
  std::string uncommitted_ids;
  {
    kx::WriterLock lock(mutex_);
    // Check and exchange share one writer lock, so readers see either the source segments or the
    // merged one, not a mix.
    SegmentRegister* target = register_holding_all(registers_, ids);
    if (target != nullptr) {
      for (const index::SegmentId& id : ids) target->remove_entry(id);
      // The result joins the register its sources came from, so merging uncommitted segments does
      // not commit them. Without a merged entry the sources are just removed.
      if (merged_entry.has_value()) target->insert_entry(std::move(*merged_entry));
      return target == &registers_.committed;
    }
    committed_ids = debug_segment_ids(registers_.committed.segment_ids());
    uncommitted_ids = debug_segment_ids(registers_.uncommitted.segment_ids());
  }
  // Logged once the lock is released: the log sink is outside the manager.
  KX_WARN(LOG_TARGET, "segment_ids: {}, committed_ids: {}, uncommitted_ids {}",
          debug_segment_ids(ids), committed_ids, uncommitted_ids);
  KX_WARN(LOG_TARGET, "couldn't find segment in SegmentManager");
  return kx::Err(KestrixError(KestrixError::InvalidArgument{
      "The segments that were merged could not be found in the SegmentManager. This is not "
      "necessarily a bug, and can happen after a rollback for instance."}));
}

}  // namespace kestrix::indexer
