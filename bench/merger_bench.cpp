// The index merger over 8 segments of Wikipedia passages (title and
// paragraph, both indexed with positions and stored with lz4, a fast and
// indexed u64 article id), written through the segment writer: a merge of
// the 8 whole segments (stores stacked, fast fields stacked) and a merge
// with every tenth document deleted through delete files (stores re-added
// document by document, fast fields in the shuffled order). Each iteration
// writes a whole new segment, deleted again after the iteration. Beside them,
// the checksum verification a merge job runs over its sources first, to set
// its cost against the merge's.
// links: kestrix kestrix_testing
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_index.h"
#include "kestrix/index/index.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/indexer/merger.h"
#include "kestrix/indexer/segment_writer.h"

namespace {

using kestrix::DocId;
using kestrix::index::Segment;
using kestrix::index::SegmentReader;
using kestrix::schema::document::OwnedValue;
namespace indexer = kestrix::indexer;
namespace testutil = kestrix::index::testutil;

constexpr size_t NUM_SEGMENTS = 8;

using bench::check;

Segment new_segment(const kestrix::index::Index& index) {
  return index.segment(index.create_segment_meta(kestrix::index::SegmentId::generate_random(), 0));
}

struct Fixture {
  Fixture() {
    root = bench::temp_root("kx-merger-bench-");
    auto created = kestrix::index::IndexBuilder()
                       .with_schema(bench::titled_passage_schema())
                       .create_index(root);
    check(created.is_ok());
    index.emplace(std::move(created).value());

    const std::vector<bench::TitledPassage>& passages = bench::wiki_titled_passages(16u << 20);
    const size_t per_segment = passages.size() / NUM_SEGMENTS;
    std::string last_title;
    uint64_t article = 0;
    for (size_t s = 0; s < NUM_SEGMENTS; ++s) {
      Segment segment = new_segment(*index);
      auto writer = indexer::SegmentWriter::for_segment(256u << 20, segment);
      check(writer.is_ok());
      uint32_t max_doc = 0;
      for (size_t i = s * per_segment; i < (s + 1) * per_segment; ++i) {
        const bench::TitledPassage& p = passages[i];
        if (p.title != last_title) ++article;
        last_title = p.title;
        auto doc = testutil::make_doc(index->schema(), {{"title", OwnedValue::str(p.title)},
                                                        {"body", OwnedValue::str(p.text)},
                                                        {"article", OwnedValue::u64(article)}});
        check(doc.is_ok());
        bytes += p.title.size() + p.text.size();
        check(writer->add_document({i, std::move(doc).value()}).is_ok());
        ++max_doc;
      }
      check(std::move(writer).value().finalize().is_ok());
      Segment written = std::move(segment).with_max_doc(max_doc);
      auto reader = SegmentReader::open(written);
      check(reader.is_ok());
      whole.push_back(std::move(reader).value());
      whole_segments.push_back(written);

      std::vector<DocId> deleted;
      for (DocId doc = 0; doc < max_doc; doc += 10) deleted.push_back(doc);
      auto meta = testutil::write_deletes(written, deleted, 1);
      check(meta.is_ok());
      auto with_deletes = SegmentReader::open(index->segment(std::move(meta).value()));
      check(with_deletes.is_ok());
      deleted_tenth.push_back(std::move(with_deletes).value());
      num_docs += max_doc;
    }
  }
  ~Fixture() {
    whole.clear();
    deleted_tenth.clear();
    whole_segments.clear();
    index.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root;
  std::optional<kestrix::index::Index> index;
  std::vector<SegmentReader> whole;
  std::vector<SegmentReader> deleted_tenth;
  std::vector<Segment> whole_segments;
  uint64_t num_docs = 0;
  uint64_t bytes = 0;  // title and paragraph text
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void merge_all(benchmark::State& state, const std::vector<SegmentReader>& sources) {
  Fixture& f = fixture();
  uint64_t merged_docs = 0;
  for (auto _ : state) {
    auto merger = indexer::IndexMerger::open(f.index->schema(), sources);
    check(merger.is_ok());
    const Segment merged = new_segment(*f.index);
    auto serializer = indexer::SegmentSerializer::for_segment(merged);
    check(serializer.is_ok());
    auto written = std::move(merger).value().write(std::move(serializer).value());
    check(written.is_ok());
    merged_docs = written.value();
    state.PauseTiming();
    for (const std::filesystem::path& file : merged.meta().file_names()) {
      (void)f.index->directory().delete_file(file);
    }
    state.ResumeTiming();
  }
  state.counters["docs"] = static_cast<double>(merged_docs);
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(merged_docs) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["text MB/s"] = benchmark::Counter(
      static_cast<double>(f.bytes) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

void BM_MergeEightSegments(benchmark::State& state) { merge_all(state, fixture().whole); }
BENCHMARK(BM_MergeEightSegments)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MergeEightSegmentsTenthDeleted(benchmark::State& state) {
  merge_all(state, fixture().deleted_tenth);
}
BENCHMARK(BM_MergeEightSegmentsTenthDeleted)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads every file of the 8 segments once and compares its CRC-32 with its
// footer's: what a merge job adds before the merge of BM_MergeEightSegments.
void BM_VerifyEightSegmentsChecksums(benchmark::State& state) {
  Fixture& f = fixture();
  uint64_t file_bytes = 0;
  for (const Segment& segment : f.whole_segments) {
    for (const std::filesystem::path& file : segment.meta().file_names()) {
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(f.root / file, ec);
      if (!ec) file_bytes += size;
    }
  }
  for (auto _ : state) check(indexer::verify_source_checksums(f.whole_segments).is_ok());
  state.counters["file MB"] = static_cast<double>(file_bytes) / 1e6;
  state.counters["file MB/s"] = benchmark::Counter(
      static_cast<double>(file_bytes) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyEightSegmentsChecksums)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
