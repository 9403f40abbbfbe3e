// The segment updater runs its tasks on one thread of its own, fed by an
// unbounded queue: submitters (indexing threads, the committing caller)
// never wait for room, only for their task's answer, which travels back on a
// one-shot channel. A task that raises (allocation) loses its answer, which
// the waiting caller sees as SystemError "A segment_updater future did not
// succeed. This should never happen."; the thread goes on with the next one.
// Merge planning asks the merge policy and stamps one opstamp; starting
// merges is left to the merge jobs, which do not exist yet, so no merge is
// started.
#include "kestrix/indexer/segment_updater.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrix/directory/directory.h"
#include "kestrix/indexer/log_merge_policy.h"
#include "kestrix/indexer/merge_policy.h"
#include "kestrix/indexer/segment_manager.h"
#include "kx/assert.h"
#include "kx/log.h"
#include "kx/mutex.h"
#include "kx/thread.h"
#include "kx/thread_annotations.h"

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
// each held only for a copy or a short update, never two at once.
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
  // Merges run on merge threads once merge jobs exist; none is started yet.
  (void)num_merge_threads;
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

void SegmentUpdater::kill() const { inner_->killed.store(true); }

bool SegmentUpdater::is_alive() const { return !inner_->killed.load(); }

void SegmentUpdater::join_threads() const { inner_->bookkeeping.close_and_join(); }

const index::Index& SegmentUpdater::index() const { return inner_->index; }

void SegmentUpdater::consider_merge_options() const {
  segment_updater_impl::Inner& inner = *inner_;
  // No merge runs yet, so no segment is in a merge.
  const std::unordered_set<index::SegmentId> in_merge;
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
  const Opstamp current_opstamp = inner.stamper.next_opstamp();
  const Opstamp commit_opstamp = load_meta()->opstamp;
  // The targets the merges of each register will apply deletions up to.
  const std::pair<const std::vector<index::SegmentMeta>*, Opstamp> registers[] = {
      {&uncommitted, current_opstamp}, {&committed, commit_opstamp}};
  for (const auto& [metas, target] : registers) {
    for (const MergeCandidate& candidate : policy->compute_merge_candidates(*metas)) {
      KX_DEBUG(LOG_TARGET, "Merge of {} segments up to opstamp {} not started",
               candidate.segment_ids.size(), target);
    }
  }
}

KestrixResult<directory::GarbageCollectionResult> garbage_collect_files(
    const SegmentUpdater& updater) {
  KX_INFO(LOG_TARGET, "Running garbage collection");
  return updater.index().directory().garbage_collect([&updater] { return updater.list_files(); });
}

}  // namespace kestrix::indexer
