// The document store on Wikipedia passages (title and paragraph, both
// stored): writing per compressor and thread mode (MB/s of stored document
// bytes, and the file size), random lookups through the 100-block cache of a
// searcher, cold (the store far larger than the cache) and warm (every hit in
// a cached block), and the raw walk of a merge.
// links: kestrix
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix/directory/managed_directory.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/document/owned_value.h"
#include "kestrix/schema/schema.h"
#include "kestrix/store/reader.h"
#include "kestrix/store/writer.h"

namespace {

using kestrix::DocId;
using kestrix::directory::ManagedDirectory;
using kestrix::directory::MmapDirectory;
using kestrix::schema::Field;
using kestrix::schema::Schema;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::OwnedValue;
using kestrix::store::Compressor;
using kestrix::store::StoreReader;
using kestrix::store::StoreWriter;

// Builds what the store benchmarks share: a temporary directory, the schema, the documents in
// memory and one finished store per compressor for the read benchmarks. The order in the
// constructor matters, since write needs the directory, the schema and the documents to be ready.
struct Fixture {
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx-store-bench-XXXXXX");
    // mkdtemp replaces the trailing X characters in place, so it needs the string's own writable
    // buffer.
    root = ::mkdtemp(pattern.data());
    auto mmap = MmapDirectory::open(root);
    auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(mmap).value()));
    dir = std::make_unique<ManagedDirectory>(std::move(managed).value());

    kestrix::schema::SchemaBuilder builder;
    kestrix::schema::TextOptions stored;
    stored.stored = true;
    title = *builder.add_text_field("title", stored);
    body = *builder.add_text_field("body", stored);
    schema = std::move(builder).build();
    for (const bench::TitledPassage& p : bench::wiki_titled_passages(32u << 20)) {
      CompactDoc doc;
      (void)doc.push_field_value(title, OwnedValue::str(p.title));
      (void)doc.push_field_value(body, OwnedValue::str(p.text));
      // Counts title and paragraph text alone. stored_bytes is measured separately from the
      // encoded documents, so the two totals can differ.
      text_bytes += p.title.size() + p.text.size();
      docs.push_back(std::move(doc));
    }
    for (Compressor c : {Compressor::None, Compressor::Lz4}) {
      // The compressor's numeric value picks the slot in stored_bytes, while the benchmarks index
      // it with their first argument. The two agree only while None is 0 and Lz4 is 1, as
      // compressor_arg maps them.
      write(store_name(c), c, true, &stored_bytes[static_cast<int>(c)]);
    }
  }
  ~Fixture() {
    // The directory object goes before its files are removed. The error_code overload of
    // remove_all reports failure without throwing, which matters inside a destructor.
    dir.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // The constructor writes under this name and open reads under it, so both must go through this
  // function.
  static std::string store_name(Compressor c) {
    return std::string("read-") + std::string(kestrix::store::compressor_name(c)) + ".store";
  }

  // Writes every document; returns the file's length.
  uint64_t write(const std::string& name, Compressor c, bool dedicated, uint64_t* doc_bytes) {
    // The writer is closed before the file is opened for reading, so the returned length covers
    // the whole store. With a non-null doc_bytes the store is also walked once.
    auto file = dir->open_write(name);
    auto writer = StoreWriter::create(std::move(file).value(), c, 16384, dedicated);
    for (const CompactDoc& doc : docs) (void)writer->add_document(doc, schema);
    (void)std::move(writer).value().close();
    auto slice = dir->open_read(name);
    if (doc_bytes != nullptr) {
      auto reader = StoreReader::open(*slice, 0);
      *doc_bytes = 0;
      // Adds up the lengths of the documents as the raw iterator yields them, which gives the byte
      // count used for the MB/s figures.
      auto it = reader->iter_raw();
      while (it.advance()) *doc_bytes += it.bytes().len();
    }
    return slice->len();
  }

  // Each call gives a new reader with its own cache size, so one benchmark's cached blocks and
  // statistics do not carry over into another.
  StoreReader open(Compressor c, size_t cache) {
    auto slice = dir->open_read(store_name(c));
    return std::move(StoreReader::open(*slice, cache)).value();
  }

  std::filesystem::path root;
  std::unique_ptr<ManagedDirectory> dir;
  // Both ids are placeholders until the constructor takes the real ones from the schema builder.
  Field title{0};
  Field body{0};
  Schema schema;
  std::vector<CompactDoc> docs;
  uint64_t text_bytes = 0;
  uint64_t stored_bytes[2] = {0, 0};  // by compressor id
};

// The first benchmark to call this pays for the whole setup. Callers fetch the fixture before
// their timed loop, so that cost stays out of the results.
Fixture& fixture() {
  static Fixture f;
  return f;
}

Compressor compressor_arg(const benchmark::State& state) {
  return state.range(0) == 0 ? Compressor::None : Compressor::Lz4;
}

void BM_StoreWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const Compressor c = compressor_arg(state);
  const bool dedicated = state.range(1) != 0;
  uint64_t on_disk = 0;
  // Gives each pass its own file name. The count restarts at 0 whenever the function runs again,
  // which works because each pass deletes its file.
  int round = 0;
  for (auto _ : state) {
    const std::string name = "write-" + std::to_string(round++) + ".store";
    // The null pointer skips the walk over the finished store, which would otherwise be timed
    // along with the writing.
    on_disk = f.write(name, c, dedicated, nullptr);
    // Deleting the file is housekeeping, so the clock stops around it.
    state.PauseTiming();
    (void)f.dir->delete_file(name);
    state.ResumeTiming();
  }
  // The rate is based on document bytes before compression, so the compressors are compared on
  // equal work; a better ratio does not lower the MB/s. The size on disk is reported separately as
  // disk_MB.
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * f.stored_bytes[state.range(0)]));
  state.counters["docs"] = static_cast<double>(f.docs.size());
  state.counters["stored_MB"] = static_cast<double>(f.stored_bytes[state.range(0)]) / 1e6;
  state.counters["disk_MB"] = static_cast<double>(on_disk) / 1e6;
  state.counters["text_MB"] = static_cast<double>(f.text_bytes) / 1e6;
}
// The product gives four runs: each compressor with and without the dedicated thread. Each run
// makes exactly three passes.
BENCHMARK(BM_StoreWrite)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"lz4", "thread"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()  // the compressor thread's work counts too
    ->Iterations(3);

// The same into memory: the encoding and compression alone, no file system.
void BM_StoreWriteToMemory(benchmark::State& state) {
  Fixture& f = fixture();
  const Compressor c = compressor_arg(state);
  std::vector<uint8_t> out;
  // Room for the documents as measured in the uncompressed store plus 1,048,576 bytes, so that
  // growing the vector should not show up in the timings. The same amount is reserved for both
  // compressors.
  out.reserve(f.stored_bytes[0] + (1u << 20));
  for (auto _ : state) {
    // clear drops the contents but keeps the capacity, so later passes reuse the same memory.
    out.clear();
    auto writer = StoreWriter::create(
        kestrix::directory::WritePtr(std::make_unique<kestrix_common::VecWriter>(out)), c, 16384,
        state.range(1) != 0);
    for (const CompactDoc& doc : f.docs) (void)writer->add_document(doc, f.schema);
    (void)std::move(writer).value().close();
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * f.stored_bytes[state.range(0)]));
}
BENCHMARK(BM_StoreWriteToMemory)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"lz4", "thread"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Random documents of the whole store: nearly every fetch misses the cache.
void BM_DocumentBytesCold(benchmark::State& state) {
  Fixture& f = fixture();
  // The reader is opened once, before timing, so its cache persists over the iterations and the
  // loop measures fetches alone.
  StoreReader reader = f.open(compressor_arg(state), 100);
  // The fixed seed makes both compressors fetch the same sequence of documents.
  std::mt19937_64 rng(42);
  const DocId n = static_cast<DocId>(f.docs.size());
  for (auto _ : state) {
    auto bytes = reader.document_bytes(static_cast<DocId>(rng() % n));
    benchmark::DoNotOptimize(bytes);
  }
  const auto stats = reader.cache_stats();
  // The share of lookups served from the cache: 5 hits and 95 misses give 0.05. At least one fetch
  // has to come first, or the divisor is zero.
  state.counters["hit_rate"] =
      static_cast<double>(stats.hits) / static_cast<double>(stats.hits + stats.misses);
}
BENCHMARK(BM_DocumentBytesCold)->Arg(0)->Arg(1)->ArgName("lz4")->Unit(benchmark::kMicrosecond);

// Random documents of the first 100 blocks, all in the cache.
void BM_DocumentBytesWarm(benchmark::State& state) {
  Fixture& f = fixture();
  StoreReader reader = f.open(compressor_arg(state), 100);
  kestrix::store::CheckpointStream checkpoints = reader.skip_index().checkpoints();
  DocId end = 0;
  // Moves end to the exclusive document bound of the latest checkpoint, stopping after 100 or at
  // the last one. If the hundredth block ends at 1200, documents 0 to 1199 are used; a store with
  // fewer blocks is used whole. end has to be above zero, as it is the modulus of the random draw.
  for (int i = 0; i < 100 && checkpoints.advance(); ++i) end = checkpoints.checkpoint().doc_end;
  // Reads each chosen document once before timing, so their blocks are loaded. The limit of 100
  // blocks above equals the cache size, and raising only one of the two would bring misses into
  // the loop.
  for (DocId d = 0; d < end; ++d) (void)reader.document_bytes(d);
  std::mt19937_64 rng(42);
  for (auto _ : state) {
    auto bytes = reader.document_bytes(static_cast<DocId>(rng() % end));
    benchmark::DoNotOptimize(bytes);
  }
  // The warm-up reads went through this same reader, so its statistics cover them as well as the
  // timed fetches.
  const auto stats = reader.cache_stats();
  state.counters["hit_rate"] =
      static_cast<double>(stats.hits) / static_cast<double>(stats.hits + stats.misses);
}
BENCHMARK(BM_DocumentBytesWarm)->Arg(0)->Arg(1)->ArgName("lz4")->Unit(benchmark::kMicrosecond);

// Every document in order with the merger's one-block cache.
void BM_IterRaw(benchmark::State& state) {
  Fixture& f = fixture();
  StoreReader reader = f.open(compressor_arg(state), 1);
  for (auto _ : state) {
    auto it = reader.iter_raw();
    // The sum makes each pass use the lengths, and handing it to DoNotOptimize keeps the walk from
    // being removed.
    uint64_t n = 0;
    while (it.advance()) n += it.bytes().len();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * f.stored_bytes[state.range(0)]));
}
BENCHMARK(BM_IterRaw)->Arg(0)->Arg(1)->ArgName("lz4")->Unit(benchmark::kMillisecond);

}  // namespace
