// Taking the current searcher, the hot path of every request: an index
// reader over a small two-segment index, called from 1 and 8 threads, with
// the allocations per call counted through a replaced operator new (the goal
// is none). For comparison, the same load through std::atomic<shared_ptr>,
// which libstdc++ 12 guards with a spin lock.
// links: kestrix kestrix_testing
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "kestrix/index/segment_testing.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix/reader/reader_testing.h"
#include "kx/shared_slot.h"

namespace {
// Allocations made by this thread (the reader's watcher allocates on its own).
thread_local uint64_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ cannot see that these pair with the malloc above and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using kestrix::reader::IndexReader;
namespace testutil = kestrix::index::testutil;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-reader-bench-XXXXXX");
    root = ::mkdtemp(pattern.data());
    auto created = testutil::TestIndex::create(root, kestrix::reader::testutil::reader_schema());
    check(created.is_ok());
    for (uint64_t first : {0, 100}) {
      check(created.value()
                .add_segment(
                    kestrix::reader::testutil::numbered_docs(created.value().schema(), first, 100))
                .is_ok());
    }
    auto reader = created.value().index().reader();
    check(reader.is_ok());
    index_reader.emplace(std::move(reader).value());
  }
  ~Fixture() {
    index_reader.reset();
    std::filesystem::remove_all(root);
  }
  std::filesystem::path root;
  std::optional<IndexReader> index_reader;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_CurrentSearcher(benchmark::State& state) {
  const IndexReader& reader = *fixture().index_reader;
  const uint64_t before = t_allocations;
  for (auto _ : state) {
    kestrix::core::Searcher searcher = reader.current_searcher();
    benchmark::DoNotOptimize(searcher);
  }
  // Summed over the threads, per call.
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(t_allocations - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CurrentSearcher)->Threads(1)->Threads(8)->UseRealTime();

struct Payload {
  int value = 7;
};

void BM_AtomicSharedPtrLoad(benchmark::State& state) {
  static std::atomic<std::shared_ptr<const Payload>> slot{std::make_shared<const Payload>()};
  for (auto _ : state) {
    std::shared_ptr<const Payload> p = slot.load();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_AtomicSharedPtrLoad)->Threads(1)->Threads(8)->UseRealTime();

void BM_SharedSlotLoad(benchmark::State& state) {
  static kx::SharedSlot<const Payload> slot(std::make_shared<const Payload>());
  for (auto _ : state) {
    std::shared_ptr<const Payload> p = slot.load();
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_SharedSlotLoad)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
