// Building and publishing searchers. The meta lock covers only reading
// "meta.json" and opening the segment readers, so the segment files a commit
// names cannot be collected meanwhile; the generation id is taken before the
// lock is released, so ids follow the order of the reads. Store readers and
// warming come after. A searcher is published only over one with a lower id:
// two reloads that overlap can finish in any order, and the older read loses
// (its reload still succeeds).
#include "kestrix/reader/index_reader.h"

#include <optional>
#include <utility>
#include <vector>

#include "kestrix/core/executor.h"
#include "kestrix/directory/directory_lock.h"
#include "kestrix/index/segment.h"
#include "kx/log.h"
#include "kx/mutex.h"

namespace kestrix::reader {
namespace {

constexpr std::string_view LOG_TARGET = "kestrix::reader";

struct Hook {
  std::atomic<bool> is_set{false};
  kx::Mutex mutex;  // guards fn
  std::function<void(uint64_t)> fn KX_GUARDED_BY(mutex);
};

Hook& create_searcher_hook() {
  static Hook hook;
  return hook;
}

void run_create_searcher_hook(uint64_t generation_id) {
  Hook& hook = create_searcher_hook();
  if (!hook.is_set.load(std::memory_order_acquire)) return;
  std::function<void(uint64_t)> fn;
  {
    kx::MutexLock lock(hook.mutex);
    fn = hook.fn;
  }
  if (fn) fn(generation_id);
}

// The readers of the committed segments, in "meta.json" order, and the id
// of the generation they form.
struct OpenedSegments {
  std::vector<index::SegmentReader> readers;
  uint64_t generation_id = 0;
};

KestrixResult<OpenedSegments> open_segments(const index::Index& index,
                                            GenerationCounter& generation_counter) {
  KX_TRY(directory::DirectoryLock meta_lock, index.directory().acquire_lock(directory::META_LOCK),
         [](directory::LockError e) { return KestrixError(std::move(e)); });
  KX_TRY(std::vector<index::SegmentMeta> metas, index.searchable_segment_metas());
  OpenedSegments opened;
  opened.readers.reserve(metas.size());
  {
    std::vector<index::Segment> segments;
    segments.reserve(metas.size());
    for (index::SegmentMeta& meta : metas) segments.push_back(index.segment(std::move(meta)));
    for (const index::Segment& segment : segments) {
      KX_TRY(index::SegmentReader reader,
             index::SegmentReader::open_with_custom_alive_set(segment, std::nullopt));
      opened.readers.push_back(std::move(reader));
    }
  }
  opened.generation_id = generation_counter.fetch_add(1, std::memory_order_acq_rel);
  return opened;  // the meta lock is released here
}

}  // namespace

namespace detail {
void set_create_searcher_hook(std::function<void(uint64_t generation_id)> hook) {
  Hook& h = create_searcher_hook();
  kx::MutexLock lock(h.mutex);
  h.is_set.store(static_cast<bool>(hook), std::memory_order_release);
  h.fn = std::move(hook);
}
}  // namespace detail

KestrixResult<std::shared_ptr<const core::SearcherInner>> InnerIndexReader::create_searcher(
    const index::Index& index, size_t store_cache_size, const WarmingState& warming_state,
    GenerationCounter& generation_counter, const core::SearcherGenerationInventory& inventory) {
  KX_TRY(OpenedSegments opened, open_segments(index, generation_counter));
  core::TrackedGeneration generation = inventory.track(
      core::SearcherGeneration::from_segment_readers(opened.readers, opened.generation_id));
  KX_TRY(core::SearcherInner inner,
         core::SearcherInner::create(index.schema(), index, std::move(opened.readers),
                                     std::move(generation), store_cache_size));
  auto shared = std::make_shared<const core::SearcherInner>(std::move(inner));
  KX_TRY(warming_state.warm_new_searcher_generation(core::Searcher(shared)));
  run_create_searcher_hook(opened.generation_id);
  return shared;
}

KestrixResult<void> InnerIndexReader::reload() const {
  KX_TRY(std::shared_ptr<const core::SearcherInner> searcher,
         create_searcher(index_, store_cache_size_, *warming_state_, *generation_counter_,
                         inventory_));
  const uint64_t id = searcher->generation()->generation_id();
  const bool published =
      searcher_.store_if(std::move(searcher), [id](const core::SearcherInner& current) {
        return current.generation()->generation_id() < id;
      });
  if (!published) {
    KX_DEBUG(LOG_TARGET, "searcher generation {} not published: a newer one is current", id);
  }
  return {};
}

void InnerIndexReader::reload_callback() const {
  KestrixResult<void> reloaded = reload();
  if (reloaded.is_err()) {
    KX_ERROR(LOG_TARGET, "Error while loading searcher after commit was detected. {}",
             reloaded.error().debug());
  }
}

KestrixResult<IndexReader> IndexReader::open(const index::Index& index) {
  index::Index clone = index;
  core::SearcherGenerationInventory inventory;
  auto warming_state =
      std::make_unique<WarmingState>(1, std::vector<std::weak_ptr<Warmer>>(), inventory);
  auto counter = std::make_shared<GenerationCounter>(0);
  KX_TRY(std::shared_ptr<const core::SearcherInner> first,
         InnerIndexReader::create_searcher(clone, STORE_CACHE_SIZE, *warming_state, *counter,
                                           inventory));
  auto inner = std::make_shared<const InnerIndexReader>(
      std::move(clone), STORE_CACHE_SIZE, std::move(warming_state), std::move(counter),
      std::move(inventory), std::move(first));
  // The callback holds the reader weakly: a callback thread never keeps the
  // index (nor its directory and watcher) alive past the reader's last copy.
  auto gate = std::make_shared<IndexReader::ReloadGate>();
  KX_TRY(directory::WatchHandle handle,
         inner->index().directory().watch(
             directory::WatchCallback([weak = std::weak_ptr<const InnerIndexReader>(inner), gate] {
               kx::MutexLock lock(gate->mutex);
               if (gate->is_closed) return;
               if (std::shared_ptr<const InnerIndexReader> live = weak.lock()) {
                 live->reload_callback();
               }
             })));
  return IndexReader(std::move(inner), std::move(handle), std::move(gate));
}

void IndexReader::GateCloser::close() const {
  kx::MutexLock lock(gate_->mutex);
  gate_->is_closed = true;
}

}  // namespace kestrix::reader

namespace kestrix::index {

KestrixResult<reader::IndexReader> Index::reader() const {
  return reader::IndexReader::open(*this);
}

const core::Executor& Index::search_executor() const {
  static const core::Executor executor = core::Executor::single_thread();
  return executor;
}

}  // namespace kestrix::index
