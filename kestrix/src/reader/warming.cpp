// The GC thread holds the warming state weakly and wakes every second (its
// first pass one second after it starts). Its owner, the WarmingState, takes
// the thread's handle out under the mutex when it goes, asks it to stop,
// which cuts its wait short, and joins it before releasing the state: the
// thread never holds the last reference, so it never has to join itself.
#include "kestrix/reader/warming.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "kestrix/core/executor.h"
#include "kx/log.h"
#include "kx/thread.h"

namespace kestrix::reader {
namespace {

constexpr std::string_view LOG_TARGET = "kestrix::reader::warming";
constexpr std::string_view WARMING_THREAD_PREFIX = "kestrix-warm-";

// The strong reference taken from weak lasts for one turn of the loop, so the state is not kept
// alive during the wait.
void gc_loop(const std::weak_ptr<SharedWarmingState>& weak, const std::stop_token& token) {
  std::mutex wait_mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      std::unique_lock lock(wait_mutex);
      // The predicate is constantly false, so a spurious wakeup goes back to waiting; only the end
      // of the interval or a stop request gets past this line. Nothing has to notify wake, so it
      // can be local.
      wake.wait_for(lock, token, WarmingState::GC_INTERVAL, [] { return false; });
    }
    if (token.stop_requested()) return;
    std::shared_ptr<SharedWarmingState> shared = weak.lock();
    if (shared == nullptr) return;
    // An exception leaving the thread's function would end the process, so one thrown by a warmer
    // is logged and the loop goes on.
    try {
      kx::MutexLock lock(shared->mutex);
      shared->inner.gc_maybe();
    } catch (const std::exception& e) {
      KX_ERROR(LOG_TARGET, "Panic in Warmer GC {}", kx::quote(e.what()));
    } catch (...) {
      KX_ERROR(LOG_TARGET, "Panic in Warmer GC {}", "Any { .. }");
    }
  }
}

}  // namespace

// Drops expired entries from warmers_ and keeps the order of the rest. The strong references
// returned keep the warmers alive while the caller uses them, even if their owners let go
// meanwhile.
std::vector<std::shared_ptr<Warmer>> WarmingStateInner::pruned_warmers() {
  std::vector<std::shared_ptr<Warmer>> live;
  for (const std::weak_ptr<Warmer>& weak : warmers_) {
    if (std::shared_ptr<Warmer> warmer = weak.lock()) live.push_back(std::move(warmer));
  }
  warmers_.assign(live.begin(), live.end());
  return live;
}

KestrixResult<void> WarmingStateInner::start_gc_thread_maybe(
    const std::shared_ptr<SharedWarmingState>& shared) {
  if (gc_thread_.has_value()) return {};
  std::weak_ptr<SharedWarmingState> weak = shared;
  try {
    // If the spawn throws, gc_thread_ stays empty and a later warming tries again.
    gc_thread_.emplace(kx::spawn_named_stoppable(
        "kestrix-warm-gc", [weak](std::stop_token token) { gc_loop(weak, token); }));
  } catch (const std::system_error&) {
    return kx::Err(KestrixError::SystemError{"Failed to spawn warmer GC thread"});
  }
  return {};
}

KestrixResult<void> WarmingStateInner::warm_new_searcher_generation(
    const core::Searcher& searcher, const std::shared_ptr<SharedWarmingState>& shared) {
  std::vector<std::shared_ptr<Warmer>> warmers = pruned_warmers();
  if (warmers.empty()) return {};
  KX_TRY(start_gc_thread_maybe(shared));
  // Recorded before a warmer runs: if warming fails halfway, gc_maybe still notices that this
  // generation is gone and tells the warmers, some of which may have loaded data for it.
  warmed_generation_ids_.insert(searcher.generation().generation_id());
  // A count of 4 with 2 warmers gives a pool of 2; a single warmer runs on the calling thread.
  const size_t num_threads = std::min(warming_thread_count_, warmers.size());
  core::Executor executor = core::Executor::single_thread();
  if (num_threads > 1) {
    KX_TRY(executor, core::Executor::multi_thread(num_threads, WARMING_THREAD_PREFIX));
  }
  KX_TRY(executor.map(
      [&searcher](const std::shared_ptr<Warmer>& warmer) -> KestrixResult<bool> {
        KX_TRY(warmer->warm_searcher(searcher));
        return true;
      },
      warmers));
  return {};
}

// With warmed ids {0, 1} and only generation 1 in the inventory, the warmers get [1] and the
// warmed ids become {1}, so the next call returns early.
void WarmingStateInner::gc_maybe() {
  const std::vector<core::TrackedGeneration> live = inventory_.list();
  std::set<uint64_t> live_ids;
  for (const core::TrackedGeneration& generation : live) {
    live_ids.insert(generation->generation_id());
  }
  bool all_alive = true;
  for (uint64_t id : warmed_generation_ids_) {
    if (live_ids.count(id) == 0) {
      all_alive = false;
      break;
    }
  }
  if (all_alive) return;
  for (const std::shared_ptr<Warmer>& warmer : pruned_warmers()) {
    warmer->release_generations(live);
  }
  // Not reached if a warmer throws: the old ids stay, and the next pass calls the warmers again.
  warmed_generation_ids_ = std::move(live_ids);
}

WarmingState::WarmingState(size_t warming_thread_count, std::vector<std::weak_ptr<Warmer>> warmers,
                           core::SearcherGenerationInventory inventory)
    : shared_(std::make_shared<SharedWarmingState>(warming_thread_count, std::move(warmers),
                                                   std::move(inventory))) {}

WarmingState::~WarmingState() {
  // Declared outside the block so that the join comes after the mutex is released. A pass in
  // progress needs that mutex, so joining under it would deadlock.
  std::optional<std::jthread> gc_thread;
  {
    kx::MutexLock lock(shared_->mutex);
    gc_thread.swap(shared_->inner.gc_thread_);
  }
  // The jthread asks the loop to stop, which ends its wait, and joins it.
}

KestrixResult<void> WarmingState::warm_new_searcher_generation(
    const core::Searcher& searcher) const {
  // Held until the warmers are done, so concurrent warmings run one after another and a GC pass
  // waits for them.
  kx::MutexLock lock(shared_->mutex);
  return shared_->inner.warm_new_searcher_generation(searcher, shared_);
}

// Runs the same pass as the GC thread, but on the caller's thread, where a warmer's exception
// reaches the caller instead of the log.
void WarmingState::gc_maybe() const {
  kx::MutexLock lock(shared_->mutex);
  shared_->inner.gc_maybe();
}

bool WarmingState::has_gc_thread() const {
  kx::MutexLock lock(shared_->mutex);
  return shared_->inner.has_gc_thread();
}

}  // namespace kestrix::reader
