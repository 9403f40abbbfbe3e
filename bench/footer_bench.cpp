// What the footer costs: writing a file through the checksumming proxy, and
// opening a footed file through the managed directory (map, check and cut the
// footer) compared with opening it raw, with and without a mapping that another
// reader already holds.
// links: kestrix
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix/directory/footer.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/directory/mmap_directory.h"

namespace {

using kestrix::directory::FooterProxy;
using kestrix::directory::ManagedDirectory;
using kestrix::directory::MmapDirectory;
using kestrix::directory::WritePtr;

// One folder of footed files of the benchmarked sizes, removed at exit.
struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-footer-bench-XXXXXX");
    root = ::mkdtemp(pattern.data());
    auto mmap = MmapDirectory::open(root);
    auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(mmap.value()));
    dir = std::make_unique<ManagedDirectory>(std::move(managed).value());
    raw = std::make_unique<MmapDirectory>(std::move(mmap).value());
    const std::string& text = bench::wiki_text(16u << 20);
    for (int64_t size : {int64_t{4} << 10, int64_t{1} << 20, int64_t{16} << 20}) {
      auto w = dir->open_write(name(size));
      const size_t n = std::min<size_t>(static_cast<size_t>(size), text.size());
      (void)w->write_all(std::string_view(text).substr(0, n));
      (void)w->terminate();
    }
  }
  ~Fixture() {
    dir.reset();
    raw.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  static std::string name(int64_t size) { return "seg" + std::to_string(size) + ".store"; }

  std::filesystem::path root;
  std::unique_ptr<ManagedDirectory> dir;
  std::unique_ptr<MmapDirectory> raw;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

uint64_t touch(const kestrix_common::SharedBytes& bytes) {
  uint64_t sum = 0;
  const auto span = bytes.as_span();
  for (size_t i = 0; i < span.size(); i += 4096) sum += span[i];
  return sum;
}

// Hashing as bytes pass: the proxy behind a WritePtr, into memory.
void BM_WriteThroughFooterProxy(benchmark::State& state) {
  const std::string& text = bench::wiki_text(16u << 20);
  const size_t n = std::min<size_t>(static_cast<size_t>(state.range(0)), text.size());
  std::vector<uint8_t> out;
  out.reserve(n + 128);
  for (auto _ : state) {
    out.clear();
    WritePtr w(std::make_unique<FooterProxy>(std::make_unique<kestrix_common::VecWriter>(out)));
    for (size_t at = 0; at < n; at += 1000) {
      (void)w.write_all(std::string_view(text).substr(at, std::min<size_t>(1000, n - at)));
    }
    (void)w.terminate();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_WriteThroughFooterProxy)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);

// Footer::extract alone, over bytes in memory.
void BM_ExtractFooter(benchmark::State& state) {
  auto file = fixture().raw->open_read(Fixture::name(state.range(0)));
  for (auto _ : state) {
    auto extracted = kestrix::directory::Footer::extract(file.value());
    benchmark::DoNotOptimize(extracted);
  }
}
BENCHMARK(BM_ExtractFooter)->Arg(4 << 10)->Arg(1 << 20);

// Opening with no other reader holding the file: open, map, check the footer,
// then read every page once.
template <bool kManaged>
void BM_OpenAndReadCold(benchmark::State& state) {
  const std::string name = Fixture::name(state.range(0));
  const kestrix::directory::Directory& dir =
      kManaged ? static_cast<const kestrix::directory::Directory&>(*fixture().dir) : *fixture().raw;
  for (auto _ : state) {
    auto slice = dir.open_read(name);
    auto bytes = slice->read_bytes();
    benchmark::DoNotOptimize(touch(bytes.value()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenAndReadCold<true>)
    ->Name("BM_OpenAndReadCold/managed")
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20);
BENCHMARK(BM_OpenAndReadCold<false>)
    ->Name("BM_OpenAndReadCold/raw")
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(16 << 20);

// Opening while another reader holds the mapping: no system call to map.
template <bool kManaged>
void BM_OpenShared(benchmark::State& state) {
  const std::string name = Fixture::name(state.range(0));
  const kestrix::directory::Directory& dir =
      kManaged ? static_cast<const kestrix::directory::Directory&>(*fixture().dir) : *fixture().raw;
  auto held = dir.open_read(name);
  for (auto _ : state) {
    auto slice = dir.open_read(name);
    benchmark::DoNotOptimize(slice);
  }
}
BENCHMARK(BM_OpenShared<true>)->Name("BM_OpenShared/managed")->Arg(4 << 10)->Arg(16 << 20);
BENCHMARK(BM_OpenShared<false>)->Name("BM_OpenShared/raw")->Arg(4 << 10)->Arg(16 << 20);

}  // namespace
