// The index writer end to end: Wikipedia passages (title and body indexed
// with positions through "en_stem", the body stored, a numeric id stored
// and fast) added by one caller and committed, with 1 and 8 indexing
// threads of 40,000,000 bytes each, into a fresh index in a temporary
// folder per iteration; and a commit with nothing added. Counters:
// documents and input bytes per second.
// links: kestrix
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix/index/index.h"
#include "kestrix/indexer/index_writer.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/schema.h"
#include "writer_input.h"

namespace {

namespace fs = std::filesystem;
using kestrix::indexer::IndexWriter;
using kestrix::indexer::IndexWriterOptions;
using kestrix::schema::document::CompactDoc;

constexpr size_t INPUT_BYTES = 16u << 20;

struct Fixture : bench::StemmedPassages {
  Fixture() : StemmedPassages(INPUT_BYTES) {}
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// A fresh folder under the system's temporary folder, removed at the end.
struct Folder {
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kx-writer-bench-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path); }
  fs::path path;
};

void BM_AddAndCommit(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    auto index = kestrix::index::IndexBuilder().with_schema(f.schema).create_index(folder.path);
    IndexWriterOptions options;
    options.num_threads = static_cast<size_t>(state.range(0));
    options.per_thread_budget = 40'000'000;
    auto writer = IndexWriter::create_with_options(index.value(), options);
    std::vector<CompactDoc> docs = f.docs;
    state.ResumeTiming();
    for (CompactDoc& doc : docs) {
      if (writer.value().add_document(std::move(doc)).is_err()) state.SkipWithError("add failed");
    }
    if (writer.value().commit().is_err()) state.SkipWithError("commit failed");
  }
  state.counters["docs/s"] = benchmark::Counter(
      static_cast<double>(f.docs.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["bytes/s"] = benchmark::Counter(
      static_cast<double>(f.input_bytes) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddAndCommit)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmptyCommit(benchmark::State& state) {
  Folder folder;
  auto index =
      kestrix::index::IndexBuilder().with_schema(fixture().schema).create_index(folder.path);
  IndexWriterOptions options;
  options.num_threads = 1;
  options.per_thread_budget = 40'000'000;
  auto writer = IndexWriter::create_with_options(index.value(), options);
  for (auto _ : state) {
    if (writer.value().commit().is_err()) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_EmptyCommit)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
