// IndexReader: the read side's entry point into one index. It hands out the
// current searcher without a lock or an allocation, builds a new one from the
// last committed "meta.json" on every change of that file (through the
// directory's meta-file watch) or when asked, and publishes it by one atomic
// exchange; searches holding an older searcher keep it. A reload never
// replaces a searcher by one built from an older read of "meta.json".
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "kestrix/core/searcher.h"
#include "kestrix/directory/watch_event_router.h"
#include "kestrix/error.h"
#include "kestrix/index/index.h"
#include "kestrix/reader/warming.h"
#include "kx/mutex.h"
#include "kx/shared_slot.h"

namespace kestrix::reader {

// Decompressed document-store blocks each segment's store reader keeps.
inline constexpr size_t STORE_CACHE_SIZE = 100;

using GenerationCounter = std::atomic<uint64_t>;

class InnerIndexReader {
 public:
  // Lists the committed segments and opens their readers under the meta lock,
  // taking the generation id before releasing it; then, without the lock,
  // registers the generation, opens the store readers and warms the
  // searcher. LockFailure when the lock cannot be taken; the errors of
  // reading "meta.json", of a segment reader, of a store (IoError) or of a
  // warmer. Nothing is published.
  [[nodiscard]] static KestrixResult<std::shared_ptr<const core::SearcherInner>> create_searcher(
      const index::Index& index, size_t store_cache_size, const WarmingState& warming_state,
      GenerationCounter& generation_counter, const core::SearcherGenerationInventory& inventory);

  // Builds the reader around its first searcher, made with these fields.
  InnerIndexReader(index::Index index, size_t store_cache_size,
                   std::unique_ptr<WarmingState> warming_state,
                   std::shared_ptr<GenerationCounter> generation_counter,
                   core::SearcherGenerationInventory inventory,
                   std::shared_ptr<const core::SearcherInner> first_searcher)
      : store_cache_size_(store_cache_size),
        index_(std::move(index)),
        warming_state_(std::move(warming_state)),
        searcher_(std::move(first_searcher)),
        generation_counter_(std::move(generation_counter)),
        inventory_(std::move(inventory)) {}

  core::Searcher searcher() const { return core::Searcher(searcher_.load()); }
  // A new searcher, published unless a newer one (a later read of
  // "meta.json") is already current; the creation's error otherwise.
  [[nodiscard]] KestrixResult<void> reload() const;
  // What the meta-file watch calls: reload(), its error logged.
  void reload_callback() const;

  const index::Index& index() const { return index_; }
  const core::SearcherGenerationInventory& inventory() const { return inventory_; }
  const WarmingState& warming_state() const { return *warming_state_; }

 private:
  const size_t store_cache_size_;
  const index::Index index_;
  const std::unique_ptr<WarmingState> warming_state_;
  // Never empty. Mutable: stores are thread-safe and change what is shared.
  mutable kx::SharedSlot<const core::SearcherInner> searcher_;
  const std::shared_ptr<GenerationCounter> generation_counter_;
  const core::SearcherGenerationInventory inventory_;
};

class IndexReader {
 public:
  // The reader of Index::reader: no warmer, one warming thread, 100 cached
  // store blocks per segment, reloading on every change of "meta.json".
  [[nodiscard]] static KestrixResult<IndexReader> open(const index::Index& index);

  // The current searcher; never fails, takes no lock and does not wait for a
  // reload in progress.
  core::Searcher current_searcher() const { return inner_->searcher(); }
  // Builds a searcher from "meta.json" now and makes it current. On error the
  // previous searcher stays.
  [[nodiscard]] KestrixResult<void> reload_searcher() const { return inner_->reload(); }

  // A view into the state this reader shares: not on a temporary.
  const InnerIndexReader& inner() const& { return *inner_; }
  const InnerIndexReader& inner() const&& = delete;

  // Ends the reloads of the meta-file watch for this reader and all its
  // copies, waiting for one the watch may be running; the current searcher
  // stays, and reload_searcher() still works. For an owner whose folder is
  // about to go while copies of the reader are still in use.
  void stop_watching() const { closer_->close(); }

  // What the reload callback and the reader's copies share: once closed (when
  // the last copy goes), the callback does nothing.
  struct ReloadGate {
    kx::Mutex mutex;  // held for a whole reload by the callback
    bool is_closed KX_GUARDED_BY(mutex) = false;
  };

 private:
  // Closes the gate when the last copy of the reader goes, waiting for a
  // reload that the watch may be running, so that no callback thread still
  // uses the index once the reader is gone.
  class GateCloser {
   public:
    explicit GateCloser(std::shared_ptr<ReloadGate> gate) : gate_(std::move(gate)) {}
    GateCloser(const GateCloser&) = delete;
    GateCloser& operator=(const GateCloser&) = delete;
    ~GateCloser() { close(); }

    void close() const;

   private:
    std::shared_ptr<ReloadGate> gate_;
  };

  IndexReader(std::shared_ptr<const InnerIndexReader> inner, directory::WatchHandle watch_handle,
              std::shared_ptr<ReloadGate> gate)
      : inner_(std::move(inner)),
        watch_handle_(std::move(watch_handle)),
        closer_(std::make_shared<GateCloser>(std::move(gate))) {}

  // Destroyed in reverse order: the gate is closed first, then the callback
  // unregistered, then the reader's state released on the owner's thread.
  std::shared_ptr<const InnerIndexReader> inner_;
  directory::WatchHandle watch_handle_;  // unregisters the reload callback when dropped
  std::shared_ptr<GateCloser> closer_;
};

namespace detail {
// Test hook: runs at the end of every successful create_searcher, outside
// every lock, with the new searcher's generation id. Process-wide; tests set
// it and clear it with an empty function.
void set_create_searcher_hook(std::function<void(uint64_t generation_id)> hook);
}  // namespace detail

}  // namespace kestrix::reader
