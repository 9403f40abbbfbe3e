// SegmentManager: the segment updater's record of the segments its index
// writer owns, an uncommitted and a committed register under one
// reader-writer lock. A segment id is in at most one of them. Every operation
// takes the lock once (shared for queries, exclusive for changes) and calls
// nothing outside the manager while it holds it. Only the segment updater's
// bookkeeping thread uses it, so the lock is never contended.
#pragma once

#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/index/index_meta.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/indexer/delete_queue.h"
#include "kestrix/indexer/segment_entry.h"
#include "kestrix/indexer/segment_register.h"
#include "kx/mutex.h"
#include "kx/thread_annotations.h"

namespace kestrix::indexer {

struct SegmentRegisters {
  SegmentRegister uncommitted;
  SegmentRegister committed;
};

class SegmentManager {
 public:
  // The committed register holds one entry per meta, each with a copy of
  // the cursor and no alive set; the uncommitted register is empty.
  static SegmentManager from_committed_metas(const std::vector<index::SegmentMeta>& metas,
                                             const DeleteCursor& delete_cursor);

  SegmentManager(const SegmentManager&) = delete;
  SegmentManager& operator=(const SegmentManager&) = delete;
  SegmentManager(SegmentManager&& other) noexcept;
  SegmentManager& operator=(SegmentManager&&) = delete;

  // The registers while the guard lives: shared access from read(),
  // exclusive from write(). No other operation of this manager may run on
  // the same thread meanwhile.
  class ReadGuard {
   public:
    ~ReadGuard() { mutex_.unlock_shared(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    const SegmentRegisters& operator*() const { return registers_; }
    const SegmentRegisters* operator->() const { return &registers_; }

   private:
    friend class SegmentManager;
    ReadGuard(kx::SharedMutex& mutex, const SegmentRegisters& registers)
        : mutex_(mutex), registers_(registers) {}
    kx::SharedMutex& mutex_;
    const SegmentRegisters& registers_;
  };
  class WriteGuard {
   public:
    ~WriteGuard() { mutex_.unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    SegmentRegisters& operator*() const { return registers_; }
    SegmentRegisters* operator->() const { return &registers_; }

   private:
    friend class SegmentManager;
    WriteGuard(kx::SharedMutex& mutex, SegmentRegisters& registers)
        : mutex_(mutex), registers_(registers) {}
    kx::SharedMutex& mutex_;
    SegmentRegisters& registers_;
  };
  ReadGuard read() const;
  WriteGuard write();

  // Registers a segment that an indexing thread has finished.
  void add_uncommitted(SegmentEntry entry);
  // Copies of the uncommitted entries, then of the committed ones.
  std::vector<SegmentEntry> all_entries() const;
  // Afterwards the committed register holds exactly these entries and the
  // uncommitted register is empty.
  void commit_entries(std::vector<SegmentEntry> entries);
  // Removes every committed entry without an alive document; uncommitted
  // entries stay until they are committed.
  void drop_fully_deleted_segments();
  std::vector<index::SegmentMeta> committed_metas() const;
  // (committed metas, uncommitted metas) of the segments not in `in_merge`.
  std::pair<std::vector<index::SegmentMeta>, std::vector<index::SegmentMeta>> mergeable_metas(
      const std::unordered_set<index::SegmentId>& in_merge) const;
  // Copies of the entries of these ids, in their order, all from one
  // register: InvalidArgument when neither register holds them all.
  [[nodiscard]] KestrixResult<std::vector<SegmentEntry>> entries_for_merge(
      std::span<const index::SegmentId> ids) const;
  // Removes the ids from the register that holds them all and adds the
  // merged entry, if any, to it; answers whether that was the committed
  // register. InvalidArgument (both registers unchanged, two warnings
  // logged) when neither holds them all.
  [[nodiscard]] KestrixResult<bool> replace_merged_segments(
      std::span<const index::SegmentId> ids, std::optional<SegmentEntry> merged_entry);

 private:
  SegmentManager() = default;

  mutable kx::SharedMutex mutex_;
  SegmentRegisters registers_ KX_GUARDED_BY(mutex_);
};

}  // namespace kestrix::indexer
