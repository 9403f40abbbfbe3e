// SegmentUpdater: the bookkeeping of one index writer's segments. Every
// change to the set of segments, every save of "meta.json" and every
// collection of unused files runs as a task on its one thread
// "segment_updater", in submission order; callers wait on the task's
// FutureResult. Merges planned by those tasks run on a pool of merge threads
// ("merge_thread_0" ...) and end with a task of their own. Handles are shared
// (the writer, its indexing threads, every queued task and merge job hold
// one) and thread-safe. The threads belong to the writer: join_threads()
// stops the merges, runs what was submitted, then joins them all.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestrix/directory/managed_directory.h"
#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/future_result.h"
#include "kestrix/index/index.h"
#include "kestrix/index/index_meta.h"
#include "kestrix/indexer/delete_application.h"
#include "kestrix/indexer/delete_queue.h"
#include "kestrix/indexer/merge_operation.h"
#include "kestrix/indexer/merge_policy.h"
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
// What a merge job sends when an exception escaped the merge, before the
// exception's text ("UNKNOWN" without one).
inline constexpr const char* MERGE_PANIC_PREFIX = "Merge thread panicked: ";
inline constexpr const char* MERGE_FAILED_TEXT = "Merge operation failed.";

namespace segment_updater_impl {
struct Inner;
}

class SegmentUpdater {
 public:
  // Registers the committed segments of "meta.json" (each with a copy of the
  // cursor), loads the active meta and starts the bookkeeping thread:
  // the index's errors, SystemError "Failed to spawn segment updater thread"
  // when the thread cannot start, "Failed to spawn segment merging thread"
  // when a merge thread cannot. `open` opens segments for the delete
  // application of commits and merges.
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
  // those already submitted still run, saving nothing. Running merges are
  // asked to stop.
  void kill() const;
  bool is_alive() const;

  // Stops the merges (a running one ends at its next term or store, a
  // queued one at once), joins the merge threads, then runs the tasks
  // already submitted and joins the bookkeeping thread. Kill first: a merge
  // stopped early must find its end-of-merge task refused. Called by the
  // owner, never from a task or a merge.
  void join_threads() const;

  // Blocks until no merge is queued or running, the merges they plan
  // included. Only meaningful once nothing else submits tasks (the writer
  // has joined its indexing threads).
  void wait_merging_threads() const;

  // Starts the merge of the operation's segments on a merge thread; its
  // result, which nobody needs to wait for. Refused at once, with a warning,
  // when the segments are no longer all in one register. Runs on the
  // bookkeeping thread, in merge planning (tests call it while no task runs).
  FutureResult<std::optional<index::SegmentMeta>> start_merge(MergeOperation operation) const;
  // Lists a planned merge in the merge inventory.
  MergeOperation make_merge_operation(Opstamp target_opstamp,
                                      std::vector<index::SegmentId> segment_ids) const;
  // The segments of every merge planned and not yet ended.
  std::unordered_set<index::SegmentId> segments_in_merge() const;

  // Replaces the log merge policy installed at creation (tests choose their
  // own).
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy) const;

  const index::Index& index() const;

 private:
  explicit SegmentUpdater(std::shared_ptr<segment_updater_impl::Inner> inner)
      : inner_(std::move(inner)) {}

  // Plans merges; stamps one opstamp whatever follows. On the bookkeeping
  // thread.
  void consider_merge_options() const;
  // Has the end-of-merge task run on the bookkeeping thread and waits for
  // it; the merged segment's meta, if the merge made one. On a merge thread.
  [[nodiscard]] KestrixResult<std::optional<index::SegmentMeta>> end_merge(
      MergeOperation operation, std::optional<SegmentEntry> merged_entry) const;
  // The end-of-merge task itself; the operation ends with it.
  [[nodiscard]] KestrixResult<void> finish_merge(MergeOperation operation,
                                                 std::optional<SegmentEntry> merged_entry) const;
  // The body of a merge job, on a merge thread; the operation ends with it.
  [[nodiscard]] KestrixResult<std::optional<index::SegmentMeta>> run_merge_job(
      std::vector<SegmentEntry> entries, MergeOperation operation) const;

  std::shared_ptr<segment_updater_impl::Inner> inner_;
};

// Deletes the managed files that no living segment needs (logged; failures
// are logged by the directory and otherwise ignored by the callers).
KestrixResult<directory::GarbageCollectionResult> garbage_collect_files(
    const SegmentUpdater& updater);

}  // namespace kestrix::indexer
