// Opening the Wikipedia index of the engine benchmark (8 segments) and its
// one-segment twin: Index::open_existing, which checks every segment's files
// against the schema; beside it the meta file alone (load_metas and
// open_from_metas, no segment file opened), and a segment reader opened per
// segment, what the first searcher of an opened index pays on top. Run with
// --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true to
// take the variants in turns on a loaded machine.
// links: kx_bench_wiki
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "kestrix/directory/managed_directory.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/index/index.h"
#include "kestrix/index/segment.h"
#include "kestrix/index/segment_reader.h"
#include "wiki_corpus.h"

namespace {

using kestrix::index::Index;

void check(bool ok) {
  if (!ok) std::abort();
}

const std::filesystem::path& index_path(int64_t which) {
  static const std::filesystem::path eight = bench::engine_index_path();
  static const std::filesystem::path one = bench::one_segment_index_path();
  return which == 0 ? eight : one;
}

void label(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "8 segments" : "1 segment");
}

void BM_OpenExisting(benchmark::State& state) {
  const std::filesystem::path& path = index_path(state.range(0));
  for (auto _ : state) {
    auto index = Index::open_existing(path);
    check(index.is_ok());
    benchmark::DoNotOptimize(index);
  }
  label(state);
}
BENCHMARK(BM_OpenExisting)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OpenMetaFileOnly(benchmark::State& state) {
  const std::filesystem::path& path = index_path(state.range(0));
  for (auto _ : state) {
    auto mmap = kestrix::directory::MmapDirectory::open(path);
    check(mmap.is_ok());
    auto directory = kestrix::directory::ManagedDirectory::wrap(
        std::make_unique<kestrix::directory::MmapDirectory>(std::move(mmap).value()));
    check(directory.is_ok());
    kestrix::index::SegmentMetaInventory inventory;
    auto metas = kestrix::index::load_metas(directory.value(), inventory);
    check(metas.is_ok());
    Index index =
        Index::open_from_metas(std::move(directory).value(), metas.value(), std::move(inventory));
    benchmark::DoNotOptimize(index);
  }
  label(state);
}
BENCHMARK(BM_OpenMetaFileOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OpenExistingAndSegmentReaders(benchmark::State& state) {
  const std::filesystem::path& path = index_path(state.range(0));
  for (auto _ : state) {
    auto index = Index::open_existing(path);
    check(index.is_ok());
    auto metas = index.value().searchable_segment_metas();
    check(metas.is_ok());
    std::vector<kestrix::index::SegmentReader> readers;
    for (const kestrix::index::SegmentMeta& meta : metas.value()) {
      auto reader = kestrix::index::SegmentReader::open(index.value().segment(meta));
      check(reader.is_ok());
      readers.push_back(std::move(reader).value());
    }
    benchmark::DoNotOptimize(readers);
  }
  label(state);
}
BENCHMARK(BM_OpenExistingAndSegmentReaders)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
