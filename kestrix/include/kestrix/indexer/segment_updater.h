// SegmentUpdater: the bookkeeping of one index writer's segments. Every
// change to the set of segments, every save of "meta.json" and every
// collection of unused files runs as a task on its one thread
// "segment_updater", in submission order; callers wait on the task's
// FutureResult. Handles are shared (the writer, its indexing threads and
// every queued task hold one) and thread-safe. The thread belongs to the
// writer: join_threads() runs what was submitted, then joins it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kestrix/directory/managed_directory.h"
#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/future_result.h"
#include "kestrix/index/index.h"
#include "kestrix/index/index_meta.h"
#include "kestrix/indexer/delete_application.h"
#include "kestrix/indexer/delete_queue.h"
#include "kestrix/indexer/opstamp_counter.h"
#include "kestrix/indexer/segment_entry.h"

namespace kestrix::indexer {

// Writing the meta file is shared with index creation, which sits below the
// indexer, so the free function lives in the index module.
using index::save_metas;

inline constexpr const char* UPDATER_KILLED_TEXT = "Segment updater killed";
inline constexpr const char* UPDATER_FUTURE_FAILED_TEXT =
    "A segment_updater future did not succeed. This should never happen.";
inline constexpr size_t NUM_MERGE_THREADS = 4;

namespace segment_updater_impl {
struct Inner;
}

class SegmentUpdater {
 public:
  // Registers the committed segments of "meta.json" (each with a copy of the
  // cursor), loads the active meta and starts the bookkeeping thread:
  // the index's errors, SystemError "Failed to spawn segment updater thread"
  // when the thread cannot start. `open` opens segments for the delete
  // application of commits.
  [[nodiscard]] static KestrixResult<SegmentUpdater> create(index::Index index,
                                                            OpstampCounter stamper,
                                                            const DeleteCursor& delete_cursor,
                                                            size_t num_merge_threads,
                                                            DeletionSourceOpener open);

  // Registers a finished segment as uncommitted, then plans merges.
  FutureResult<void> schedule_add_segment(SegmentEntry entry) const;
  // Brings every segment's deletions up to the opstamp, commits them all and
  // saves "meta.json" with the opstamp and payload; answers the opstamp.
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload) const;

  // The meta last saved (or loaded at creation).
  std::shared_ptr<const index::IndexMeta> load_meta() const;
  // The committed segments sorted by max_doc, largest first, as "meta.json"
  // with this opstamp and payload; the active meta once written. Killed:
  // nothing written, success. Only on the bookkeeping thread.
  [[nodiscard]] KestrixResult<void> save_metas(Opstamp opstamp,
                                               std::optional<std::string> payload) const;
  // The files of every segment meta alive in the index's inventory, whoever
  // holds it, and "meta.json".
  std::set<std::filesystem::path> list_files() const;

  // From now on tasks are refused with SystemError "Segment updater killed";
  // those already submitted still run, saving nothing.
  void kill() const;
  bool is_alive() const;

  // Runs the tasks already submitted, then joins the bookkeeping thread;
  // later tasks are refused. Called by the owner, never from a task.
  void join_threads() const;

  const index::Index& index() const;

 private:
  explicit SegmentUpdater(std::shared_ptr<segment_updater_impl::Inner> inner)
      : inner_(std::move(inner)) {}

  // Plans merges; stamps one opstamp whatever follows. On the bookkeeping
  // thread.
  void consider_merge_options() const;

  std::shared_ptr<segment_updater_impl::Inner> inner_;
};

// Deletes the managed files that no living segment needs (logged; failures
// are logged by the directory and otherwise ignored by the callers).
KestrixResult<directory::GarbageCollectionResult> garbage_collect_files(
    const SegmentUpdater& updater);

}  // namespace kestrix::indexer
