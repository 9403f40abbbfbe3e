// The segment updater runs its tasks on one thread of its own, fed by an
// unbounded queue: submitters (indexing threads, the committing caller, merge
// threads) never wait for room, only for their task's answer, which travels
// back on a one-shot channel. A task that raises (allocation) loses its
// answer, which the waiting caller sees as SystemError "A segment_updater
// future did not succeed. This should never happen."; the thread goes on.
//
// Merges: every planning (after a segment is added, a commit, a merge) asks
// the merge policy for candidates among the uncommitted and, apart, among
// the committed segments not already in a merge, and starts one job per
// candidate on the merge pool. A job brings its segments' deletions up to
// the operation's target, writes the merged segment with the IndexMerger,
// then has the bookkeeping thread swap it in for its sources (saving
// "meta.json" for the same commit when they were committed) and waits for
// that. The merged segment's meta is listed in the index's inventory before
// its first file is written, so a file collection running meanwhile keeps
// its files; a merge that fails or is stopped leaves them to the next one.
// A merge applies only deletions stamped below its target: for committed
// segments the target is the last commit's opstamp, and after reopening the
// first operation receives that very opstamp, which no merge may make
// durable before it is committed.
#include "kestrix/indexer/segment_updater.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrix/directory/directory.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/indexer/log_merge_policy.h"
#include "kestrix/indexer/merge_policy.h"
#include "kestrix/indexer/merger.h"
#include "kestrix/indexer/segment_manager.h"
#include "kestrix/indexer/segment_register.h"
#include "kestrix/indexer/segment_serializer.h"
#include "kx/assert.h"
#include "kx/debug.h"
#include "kx/log.h"
#include "kx/mutex.h"
#include "kx/thread.h"
#include "kx/thread_annotations.h"
#include "kx/thread_pool.h"

namespace kestrix::indexer {

constexpr std::string_view LOG_TARGET = "kestrix::indexer::segment_updater";

namespace segment_updater_impl {

// One named thread running submitted jobs in order. Closing lets it run what
// is queued, then end.
class TaskThread {
 public:
  TaskThread() = default;
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;
  ~TaskThread() { close_and_join(); }

  // Starts the thread; false when the system refuses one.
  bool start(std::string name) {
    try {
      thread_ = kx::spawn_named(std::move(name), [this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // False once closed: the job is dropped unrun.
  bool submit(std::function<void()> job) {
    kx::MutexLock lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    changed_.notify_one();
    return true;
  }

  void close_and_join() {
    {
      kx::MutexLock lock(mutex_);
      closed_ = true;
      changed_.notify_one();
    }
    if (!thread_.joinable()) return;
    KX_ASSERT_MSG(thread_.get_id() != std::this_thread::get_id(),
                  "the segment updater's thread cannot join itself");
    thread_.join();
  }

 private:
  void run() {
    while (true) {
      std::function<void()> job;
      {
        kx::MutexLock lock(mutex_);
        while (jobs_.empty() && !closed_) lock.wait(changed_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
        job = nullptr;
      } catch (const std::exception& e) {
        KX_ERROR(LOG_TARGET, "A segment updater task failed: {}", e.what());
      } catch (...) {
        KX_ERROR(LOG_TARGET, "A segment updater task failed");
      }
    }
  }

  kx::Mutex mutex_;  // guards the two fields below
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_ KX_GUARDED_BY(mutex_);
  bool closed_ KX_GUARDED_BY(mutex_) = false;
  std::jthread thread_;
};

// Locks: the active meta's, the merge policy's and the segment manager's are
// each held only for a copy or a short update, never two at once; the merge
// pool's and the merge count's are leaves too.
struct Inner {
  Inner(index::Index idx, SegmentManager manager, OpstampCounter counter,
        DeletionSourceOpener opener, std::shared_ptr<const index::IndexMeta> meta)
      : active_meta(std::move(meta)),
        index(std::move(idx)),
        segment_manager(std::move(manager)),
        merge_policy(std::make_shared<LogMergePolicy>()),
        stamper(std::move(counter)),
        open(std::move(opener)) {}

  mutable kx::SharedMutex active_meta_mutex;  // guards active_meta
  std::shared_ptr<const index::IndexMeta> active_meta KX_GUARDED_BY(active_meta_mutex);
  TaskThread bookkeeping;
  index::Index index;
  SegmentManager segment_manager;
  mutable kx::SharedMutex merge_policy_mutex;  // guards merge_policy
  std::shared_ptr<const MergePolicy> merge_policy KX_GUARDED_BY(merge_policy_mutex);
  std::atomic<bool> killed = false;
  OpstampCounter stamper;
  DeletionSourceOpener open;
  MergeOperationInventory merge_operations;
  // Asked by join_threads: running merges end early, queued ones at once.
  std::stop_source merge_stop;
  kx::Mutex merge_pool_mutex;  // guards merge_pool
  // Empty once joined: merges planned afterwards are dropped.
  std::optional<kx::ThreadPool> merge_pool KX_GUARDED_BY(merge_pool_mutex);
  kx::Mutex merges_mutex;  // guards num_merges
  std::condition_variable merges_done;
  // Merge jobs queued or running; planning happens inside one (the
  // end-of-merge task) so the count never drops to 0 between a merge and
  // the merges it plans.
  size_t num_merges KX_GUARDED_BY(merges_mutex) = 0;
};

}  // namespace segment_updater_impl

namespace {

// Runs `task` on the bookkeeping thread; its answer goes to the result.
template <class T, class Task>
FutureResult<T> schedule_task(segment_updater_impl::Inner& inner, Task task) {
  if (inner.killed.load()) {
    return FutureResult<T>::from_error(KestrixError::SystemError{UPDATER_KILLED_TEXT});
  }
  auto [result, sender] = FutureResult<T>::create(UPDATER_FUTURE_FAILED_TEXT);
  auto shared_sender = std::make_shared<typename FutureResult<T>::Sender>(std::move(sender));
  auto shared_task = std::make_shared<Task>(std::move(task));
  const bool submitted = inner.bookkeeping.submit([shared_sender, shared_task]() mutable {
    KestrixResult<T> answer = (*shared_task)();
    // Nobody may wait any more: the answer is then dropped.
    (void)std::move(*shared_sender).send(std::move(answer));
  });
  if (!submitted) {
    return FutureResult<T>::from_error(KestrixError::SystemError{UPDATER_KILLED_TEXT});
  }
  return std::move(result);
}

}  // namespace

KestrixResult<SegmentUpdater> SegmentUpdater::create(index::Index index, OpstampCounter stamper,
                                                     const DeleteCursor& delete_cursor,
                                                     size_t num_merge_threads,
                                                     DeletionSourceOpener open) {
  KX_TRY(std::vector<index::SegmentMeta> metas, index.searchable_segment_metas());
  SegmentManager manager = SegmentManager::from_committed_metas(metas, delete_cursor);
  KX_TRY(index::IndexMeta meta, index.load_metas());
  auto inner = std::make_shared<segment_updater_impl::Inner>(
      std::move(index), std::move(manager), std::move(stamper), std::move(open),
      std::make_shared<const index::IndexMeta>(std::move(meta)));
  if (!inner->bookkeeping.start("segment_updater")) {
    return kx::Err(KestrixError(
        KestrixError::SystemError{std::string("Failed to spawn segment updater thread")}));
  }
  kx::Result<kx::ThreadPool, std::string> pool =
      kx::ThreadPool::create(num_merge_threads, "merge_thread_");
  if (pool.is_err()) {
    return kx::Err(KestrixError(
        KestrixError::SystemError{std::string("Failed to spawn segment merging thread")}));
  }
  {
    kx::MutexLock lock(inner->merge_pool_mutex);
    inner->merge_pool.emplace(std::move(pool).value());
  }
  return SegmentUpdater(std::move(inner));
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) const {
  return schedule_task<void>(*inner_, [self = *this, entry = std::move(entry)]() mutable {
    self.inner_->segment_manager.add_uncommitted(std::move(entry));
    self.consider_merge_options();
    return KestrixResult<void>();
  });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp,
                                                      std::optional<std::string> payload) const {
  return schedule_task<Opstamp>(
      *inner_, [self = *this, opstamp, payload = std::move(payload)]() -> KestrixResult<Opstamp> {
        segment_updater_impl::Inner& inner = *self.inner_;
        std::vector<SegmentEntry> entries = inner.segment_manager.all_entries();
        for (SegmentEntry& entry : entries) {
          KX_TRY(advance_deletes(inner.index.segment(entry.meta()), entry, opstamp, inner.open));
        }
        inner.segment_manager.commit_entries(std::move(entries));
        KX_TRY(self.save_metas(opstamp, payload));
        (void)garbage_collect_files(self);
        self.consider_merge_options();
        return opstamp;
      });
}

std::shared_ptr<const index::IndexMeta> SegmentUpdater::load_meta() const {
  kx::ReaderLock lock(inner_->active_meta_mutex);
  return inner_->active_meta;
}

KestrixResult<void> SegmentUpdater::save_metas(Opstamp opstamp,
                                               std::optional<std::string> payload) const {
  segment_updater_impl::Inner& inner = *inner_;
  if (inner.killed.load()) return {};
  inner.segment_manager.drop_fully_deleted_segments();
  std::vector<index::SegmentMeta> metas = inner.segment_manager.committed_metas();
  std::stable_sort(metas.begin(), metas.end(),
                   [](const index::SegmentMeta& a, const index::SegmentMeta& b) {
                     return a.max_doc() > b.max_doc();
                   });
  auto meta = std::make_shared<index::IndexMeta>(index::IndexMeta{
      inner.index.settings(), std::move(metas), inner.index.schema(), opstamp, std::move(payload)});
  KX_TRY(index::save_metas(*meta, inner.index.directory()));
  kx::WriterLock lock(inner.active_meta_mutex);
  inner.active_meta = std::move(meta);
  return {};
}

std::set<std::filesystem::path> SegmentUpdater::list_files() const {
  std::set<std::filesystem::path> files;
  for (auto& tracked : inner_->index.inventory().list()) {
    const std::set<std::filesystem::path> names =
        index::SegmentMeta(std::move(tracked)).file_names();
    files.insert(names.begin(), names.end());
  }
  files.insert(std::filesystem::path(directory::META_FILEPATH));
  return files;
}

void SegmentUpdater::kill() const {
  inner_->killed.store(true);
  // Their end-of-merge tasks would be refused: running merges end early.
  inner_->merge_stop.request_stop();
}

bool SegmentUpdater::is_alive() const { return !inner_->killed.load(); }

void SegmentUpdater::join_threads() const {
  segment_updater_impl::Inner& inner = *inner_;
  inner.merge_stop.request_stop();
  std::optional<kx::ThreadPool> pool;
  {
    kx::MutexLock lock(inner.merge_pool_mutex);
    pool.swap(inner.merge_pool);
  }
  // Joined outside the lock: an end-of-merge task still running may plan
  // merges, which then find no pool and are dropped.
  pool.reset();
  inner.bookkeeping.close_and_join();
}

void SegmentUpdater::wait_merging_threads() const {
  segment_updater_impl::Inner& inner = *inner_;
  kx::MutexLock lock(inner.merges_mutex);
  while (inner.num_merges != 0) lock.wait(inner.merges_done);
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) const {
  kx::WriterLock lock(inner_->merge_policy_mutex);
  inner_->merge_policy = std::move(policy);
}

MergeOperation SegmentUpdater::make_merge_operation(
    Opstamp target_opstamp, std::vector<index::SegmentId> segment_ids) const {
  return inner_->merge_operations.track(
      InnerMergeOperation{target_opstamp, std::move(segment_ids)});
}

std::unordered_set<index::SegmentId> SegmentUpdater::segments_in_merge() const {
  std::unordered_set<index::SegmentId> ids;
  for (const MergeOperation& operation : inner_->merge_operations.list()) {
    ids.insert(operation->segment_ids.begin(), operation->segment_ids.end());
  }
  return ids;
}

const index::Index& SegmentUpdater::index() const { return inner_->index; }

void SegmentUpdater::consider_merge_options() const {
  segment_updater_impl::Inner& inner = *inner_;
  const std::unordered_set<index::SegmentId> in_merge = segments_in_merge();
  auto [committed, uncommitted] = inner.segment_manager.mergeable_metas(in_merge);
  // A lone segment without deletions gains nothing from a merge.
  for (std::vector<index::SegmentMeta>* metas : {&committed, &uncommitted}) {
    if (metas->size() == 1 && !metas->front().has_deletes()) metas->clear();
  }
  std::shared_ptr<const MergePolicy> policy;
  {
    kx::ReaderLock lock(inner.merge_policy_mutex);
    policy = inner.merge_policy;
  }
  // Uncommitted merges apply every deletion queued so far; committed ones
  // only what the last commit made durable.
  const Opstamp current_opstamp = inner.stamper.next_opstamp();
  std::vector<MergeOperation> operations;
  for (MergeCandidate& candidate : policy->compute_merge_candidates(uncommitted)) {
    operations.push_back(make_merge_operation(current_opstamp, std::move(candidate.segment_ids)));
  }
  const Opstamp commit_opstamp = load_meta()->opstamp;
  for (MergeCandidate& candidate : policy->compute_merge_candidates(committed)) {
    operations.push_back(make_merge_operation(commit_opstamp, std::move(candidate.segment_ids)));
  }
  for (MergeOperation& operation : operations) (void)start_merge(std::move(operation));
}

FutureResult<std::optional<index::SegmentMeta>> SegmentUpdater::start_merge(
    MergeOperation operation) const {
  using MergeResult = FutureResult<std::optional<index::SegmentMeta>>;
  segment_updater_impl::Inner& inner = *inner_;
  KX_ASSERT_MSG(!operation->segment_ids.empty(), "Segment_ids cannot be empty.");
  KestrixResult<std::vector<SegmentEntry>> entries =
      inner.segment_manager.entries_for_merge(operation->segment_ids);
  if (entries.is_err()) {
    KX_WARN(LOG_TARGET, "Starting the merge failed for the following reason. This is not fatal. {}",
            entries.error().to_string());
    return MergeResult::from_error(std::move(entries).error());
  }
  KX_INFO(LOG_TARGET, "Starting merge  - {}", debug_segment_ids(operation->segment_ids));
  auto [result, sender] = MergeResult::create(MERGE_FAILED_TEXT);
  // std::function needs a copyable job: the job's belongings travel behind
  // one shared pointer and are released before the job counts as ended.
  struct Job {
    std::vector<SegmentEntry> entries;
    MergeOperation operation;
    MergeResult::Sender sender;
  };
  auto job = std::make_shared<std::optional<Job>>(
      Job{std::move(entries).value(), std::move(operation), std::move(sender)});
  {
    kx::MutexLock lock(inner.merges_mutex);
    ++inner.num_merges;
  }
  kx::MutexLock lock(inner.merge_pool_mutex);
  if (!inner.merge_pool.has_value()) {
    // The writer is going away: the operation is dropped, its segments free.
    job->reset();
    kx::MutexLock count_lock(inner.merges_mutex);
    if (--inner.num_merges == 0) inner.merges_done.notify_all();
    return MergeResult::from_error(KestrixError::SystemError{UPDATER_KILLED_TEXT});
  }
  inner.merge_pool->execute([self = *this, job]() {
    {
      // The operation leaves the merge inventory before the answer goes
      // out, so whoever gets it sees the segments free again.
      Job& taken = **job;
      MergeResult::Sender answer_to = std::move(taken.sender);
      auto outcome = self.run_merge_job(std::move(taken.entries), std::move(taken.operation));
      job->reset();
      // Nobody waits for a merge: an answer without a listener is dropped.
      (void)std::move(answer_to).send(std::move(outcome));
    }
    segment_updater_impl::Inner& state = *self.inner_;
    kx::MutexLock count_lock(state.merges_mutex);
    if (--state.num_merges == 0) state.merges_done.notify_all();
  });
  return std::move(result);
}

namespace {

// Brings an entry's deletions up to those stamped below `target`.
KestrixResult<void> advance_deletes_below(const index::Index& index, SegmentEntry& entry,
                                          Opstamp target, const DeletionSourceOpener& open) {
  if (target == 0) return {};
  return advance_deletes(index.segment(entry.meta()), entry, target - 1, open);
}

// Writes the merged segment of the entries; none when no document of theirs
// is alive any more.
KestrixResult<std::optional<SegmentEntry>> merge(const index::Index& index,
                                                 std::vector<SegmentEntry> entries, Opstamp target,
                                                 const DeletionSourceOpener& open,
                                                 std::stop_token stop) {
  uint64_t num_alive = 0;
  for (const SegmentEntry& entry : entries) num_alive += entry.meta().num_docs();
  if (num_alive == 0) return std::optional<SegmentEntry>();
  // Listed in the inventory before any file of it exists, until the merged
  // meta (same id) replaces it.
  const index::SegmentMeta new_meta =
      index.create_segment_meta(index::SegmentId::generate_random(), 0);
  for (SegmentEntry& entry : entries) KX_TRY(advance_deletes_below(index, entry, target, open));
  DeleteCursor delete_cursor = entries.front().delete_cursor();
  std::vector<index::Segment> sources;
  sources.reserve(entries.size());
  for (const SegmentEntry& entry : entries) {
    if (entry.meta().num_docs() != 0) sources.push_back(index.segment(entry.meta()));
  }
  KX_TRY(verify_source_checksums(sources, stop));
  std::vector<index::SegmentReader> readers;
  readers.reserve(sources.size());
  for (const index::Segment& source : sources) {
    KX_TRY(index::SegmentReader reader, index::SegmentReader::open(source));
    readers.push_back(std::move(reader));
  }
  KX_TRY(IndexMerger merger, IndexMerger::open(index.schema(), std::move(readers)));
  KX_TRY(SegmentSerializer serializer, SegmentSerializer::for_segment(index.segment(new_meta)));
  KX_TRY(const uint32_t num_docs, std::move(merger).write(std::move(serializer), stop));
  index::SegmentMeta merged_meta = index.create_segment_meta(new_meta.id(), num_docs);
  return std::optional<SegmentEntry>(
      SegmentEntry(std::move(merged_meta), std::move(delete_cursor), std::nullopt));
}

std::string panic_text(std::string_view what) {
  return std::string(MERGE_PANIC_PREFIX) + std::string(what);
}

}  // namespace

KestrixResult<std::optional<index::SegmentMeta>> SegmentUpdater::run_merge_job(
    std::vector<SegmentEntry> entries, MergeOperation operation) const {
  segment_updater_impl::Inner& inner = *inner_;
  const std::stop_token stop = inner.merge_stop.get_token();
  return [&] {
    using Outcome = KestrixResult<std::optional<index::SegmentMeta>>;
    // Queued when the writer went away: dropped unrun.
    if (stop.stop_requested()) {
      return Outcome(kx::Err(KestrixError(KestrixError::SystemError{UPDATER_KILLED_TEXT})));
    }
    // Our code throws nothing; what escapes comes from a library (allocation)
    // and ends this merge only.
    try {
      KestrixResult<std::optional<SegmentEntry>> merged =
          merge(inner.index, std::move(entries), operation->target_opstamp, inner.open, stop);
      if (merged.is_err()) {
        KX_WARN(LOG_TARGET, "Merge of {} was cancelled: {}",
                debug_segment_ids(operation->segment_ids), merged.error().debug());
        return Outcome(kx::Err(std::move(merged).error()));
      }
      return end_merge(std::move(operation), std::move(merged).value());
    } catch (const std::exception& e) {
      return Outcome(kx::Err(KestrixError(KestrixError::SystemError{panic_text(e.what())})));
    } catch (...) {
      return Outcome(kx::Err(KestrixError(KestrixError::SystemError{panic_text("UNKNOWN")})));
    }
  }();
}

KestrixResult<std::optional<index::SegmentMeta>> SegmentUpdater::end_merge(
    MergeOperation operation, std::optional<SegmentEntry> merged_entry) const {
  std::optional<index::SegmentMeta> merged_meta;
  if (merged_entry.has_value()) merged_meta = merged_entry->meta();
  KX_TRY(schedule_task<void>(*inner_, [self = *this, operation = std::move(operation),
                                       entry = std::move(merged_entry)]() mutable {
           return self.finish_merge(std::move(operation), std::move(entry));
         }).wait());
  return merged_meta;
}

KestrixResult<void> SegmentUpdater::finish_merge(MergeOperation operation,
                                                 std::optional<SegmentEntry> merged_entry) const {
  segment_updater_impl::Inner& inner = *inner_;
  std::optional<index::SegmentMeta> merged_meta;
  if (merged_entry.has_value()) merged_meta = merged_entry->meta();
  KX_INFO(LOG_TARGET, "End merge {}", kx::debug(merged_meta));
  std::shared_ptr<const index::IndexMeta> previous_meta = load_meta();
  if (merged_entry.has_value()) {
    // Deletions committed while the segments were being merged.
    DeleteCursor cursor = merged_entry->delete_cursor();
    if (cursor.load_block_if_required() && cursor.current()->opstamp < previous_meta->opstamp) {
      KestrixResult<void> advanced =
          advance_deletes_below(inner.index, *merged_entry, previous_meta->opstamp, inner.open);
      if (advanced.is_err()) {
        KX_ERROR(LOG_TARGET, "Merge of {} was cancelled (advancing deletes failed): {}",
                 debug_segment_ids(operation->segment_ids), advanced.error().debug());
        return advanced;
      }
    }
  }
  KX_TRY(const bool was_committed, inner.segment_manager.replace_merged_segments(
                                       operation->segment_ids, std::move(merged_entry)));
  if (was_committed) KX_TRY(save_metas(previous_meta->opstamp, previous_meta->payload));
  consider_merge_options();
  // No handle on the merged segments' metas may stay for the collection.
  previous_meta.reset();
  (void)garbage_collect_files(*this);
  return {};
}

KestrixResult<directory::GarbageCollectionResult> garbage_collect_files(
    const SegmentUpdater& updater) {
  KX_INFO(LOG_TARGET, "Running garbage collection");
  return updater.index().directory().garbage_collect([&updater] { return updater.list_files(); });
}

}  // namespace kestrix::indexer
