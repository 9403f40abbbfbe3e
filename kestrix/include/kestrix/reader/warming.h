// Warming: lets components that keep state per searcher generation prepare it
// for each new searcher before it is published, and drop it once the
// generation is gone. An index reader owns one warming state. Warmers are
// held weakly; the "kestrix-warm-gc" thread, started at the first warming
// that finds a live warmer, tells them every second which generations are
// alive. The system registers no warmer, so it starts no thread. Lock order:
// the warming state's mutex, then the generation inventory's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "kestrix/core/searcher.h"
#include "kestrix/error.h"
#include "kx/mutex.h"
#include "kx/thread_annotations.h"

namespace kestrix::reader {

// May be called from several threads at once.
class Warmer {
 public:
  virtual ~Warmer() = default;
  // Prepares state for a new searcher; an error keeps it from being published.
  [[nodiscard]] virtual KestrixResult<void> warm_searcher(const core::Searcher& searcher) = 0;
  // Discards state of every generation not in the list of live ones.
  virtual void release_generations(std::span<const core::TrackedGeneration> live) = 0;
};

struct SharedWarmingState;

// Every operation runs with the shared state's mutex held.
class WarmingStateInner {
 public:
  WarmingStateInner(size_t warming_thread_count, std::vector<std::weak_ptr<Warmer>> warmers,
                    core::SearcherGenerationInventory inventory)
      : warming_thread_count_(warming_thread_count),
        warmers_(std::move(warmers)),
        inventory_(std::move(inventory)) {}

  // Runs every live warmer on the searcher (at most warming_thread_count at
  // once, on a pool "kestrix-warm-<n>" when that is more than one), starting
  // the GC thread first. Nothing at all without a live warmer.
  [[nodiscard]] KestrixResult<void> warm_new_searcher_generation(
      const core::Searcher& searcher, const std::shared_ptr<SharedWarmingState>& shared);
  // The live warmers, in registration order; the dead ones are forgotten.
  std::vector<std::shared_ptr<Warmer>> pruned_warmers();
  // Starts "kestrix-warm-gc" unless it runs; SystemError "Failed to spawn
  // warmer GC thread" when the OS refuses the thread.
  [[nodiscard]] KestrixResult<void> start_gc_thread_maybe(
      const std::shared_ptr<SharedWarmingState>& shared);
  // One pass of the GC thread: when a warmed generation is no longer alive,
  // calls release_generations on every live warmer with the live ones.
  void gc_maybe();

  bool has_gc_thread() const { return gc_thread_.has_value(); }
  const std::set<uint64_t>& warmed_generation_ids() const { return warmed_generation_ids_; }

 private:
  friend class WarmingState;

  size_t warming_thread_count_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  std::optional<std::jthread> gc_thread_;  // joined by the WarmingState
  std::set<uint64_t> warmed_generation_ids_;
  core::SearcherGenerationInventory inventory_;
};

struct SharedWarmingState {
  template <class... Args>
  explicit SharedWarmingState(Args&&... args) : inner(std::forward<Args>(args)...) {}

  kx::Mutex mutex;  // guards inner
  WarmingStateInner inner KX_GUARDED_BY(mutex);
};

// The owner of a warming state and of its GC thread, which sees the state
// only weakly. Destroying it wakes the thread at once and joins it.
class WarmingState {
 public:
  WarmingState(size_t warming_thread_count, std::vector<std::weak_ptr<Warmer>> warmers,
               core::SearcherGenerationInventory inventory);
  ~WarmingState();
  WarmingState(const WarmingState&) = delete;
  WarmingState& operator=(const WarmingState&) = delete;

  // warm_new_searcher_generation under the mutex.
  [[nodiscard]] KestrixResult<void> warm_new_searcher_generation(
      const core::Searcher& searcher) const;
  // One GC pass under the mutex, as the GC thread runs it.
  void gc_maybe() const;
  bool has_gc_thread() const;

  // The GC thread's wake-up period.
  static constexpr std::chrono::seconds GC_INTERVAL{1};

 private:
  std::shared_ptr<SharedWarmingState> shared_;
};

}  // namespace kestrix::reader
