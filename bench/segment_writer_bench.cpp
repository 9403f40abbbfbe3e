// The segment writer alone on one thread: Wikipedia passages (title and body
// indexed with positions through "en_stem", the body stored, a numeric id
// stored and fast) added to one segment, which is then finalized into a
// temporary folder. Counters: documents and input bytes per second, and at
// the end of the additions the writer's memory_usage() beside the bytes
// really allocated since the writer was created (the heap's bytes in use,
// mapped blocks included, from mallinfo2).
// links: kestrix
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix/index/index.h"
#include "kestrix/index/segment.h"
#include "kestrix/indexer/segment_writer.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/schema.h"
#include "writer_input.h"

namespace {

namespace fs = std::filesystem;
using kestrix::indexer::AddOperation;
using kestrix::indexer::SegmentWriter;
using kestrix::schema::document::CompactDoc;

constexpr size_t INPUT_BYTES = 16u << 20;

struct Fixture : bench::StemmedPassages {
  Fixture() : StemmedPassages(INPUT_BYTES) {}
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Bytes the heap has handed out and not taken back.
int64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

fs::path fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "kx-segment-writer-bench-XXXXXX");
  return ::mkdtemp(pattern.data());
}

// Every passage into one segment, then finalize. `dedicated` runs the store's
// compression on its own thread.
void BM_SegmentWriter(benchmark::State& state) {
  const Fixture& f = fixture();
  const bool dedicated = state.range(0) != 0;
  double memory_usage = 0;
  double allocated = 0;
  double finalize_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = fresh_folder();
    auto index = kestrix::index::IndexBuilder()
                     .with_schema(f.schema)
                     .with_settings({kestrix::store::Compressor::Lz4, dedicated, 16384})
                     .create_index(folder);
    const kestrix::index::Segment segment =
        index->segment(index->create_segment_meta(kestrix::index::SegmentId::generate_random(), 0));
    // The writer frees each document it takes: their bytes are added back.
    const int64_t before_copy = heap_in_use();
    std::vector<CompactDoc> docs = f.docs;
    const int64_t live_before = heap_in_use();
    const int64_t doc_bytes =
        live_before - before_copy - static_cast<int64_t>(docs.capacity() * sizeof(CompactDoc));
    state.ResumeTiming();

    auto writer = SegmentWriter::for_segment(1'500'000'000, segment);
    kestrix::Opstamp opstamp = 0;
    for (CompactDoc& doc : docs) {
      if (writer->add_document(AddOperation{++opstamp, std::move(doc)}).is_err()) {
        state.SkipWithError("add_document failed");
      }
    }
    state.PauseTiming();
    memory_usage = static_cast<double>(writer->memory_usage());
    allocated = static_cast<double>(heap_in_use() - live_before + doc_bytes);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if (std::move(writer).value().finalize().is_err()) state.SkipWithError("finalize failed");
    finalize_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(f.docs.size()) * iterations,
                                                    benchmark::Counter::kIsRate);
  state.counters["input_MB_per_s"] = benchmark::Counter(
      static_cast<double>(f.input_bytes) * iterations / 1e6, benchmark::Counter::kIsRate);
  state.counters["docs"] = static_cast<double>(f.docs.size());
  state.counters["memory_usage_MB"] = memory_usage / 1e6;
  state.counters["allocated_MB"] = allocated / 1e6;
  state.counters["finalize_s"] = finalize_seconds / iterations;
}
BENCHMARK(BM_SegmentWriter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
