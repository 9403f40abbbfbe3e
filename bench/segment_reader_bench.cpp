// The segment reader over one warm segment of Wikipedia passages (title and
// paragraph, both indexed with positions and stored, a fast u64 article id):
// opening the reader (mappings cached by the directory, so only footers,
// composite tables, column dictionary and norms headers are read), opening
// it and building one field's inverted index reader, and the cached
// inverted_index look-up that every query does per segment.
// links: kestrix kestrix_testing
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_index.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"

namespace {

using kestrix::index::Segment;
using kestrix::index::SegmentReader;
using kestrix::schema::Field;
using kestrix::schema::document::CompactDoc;
using kestrix::schema::document::OwnedValue;
namespace testutil = kestrix::index::testutil;

using bench::check;

struct Fixture {
  Fixture() {
    root = bench::temp_root("kx-segreader-bench-");
    auto created = testutil::TestIndex::create(root, bench::titled_passage_schema());
    check(created.is_ok());
    index.emplace(std::move(created).value());
    std::vector<CompactDoc> docs;
    uint64_t article = 0;
    for (const bench::TitledPassage& p : bench::wiki_titled_passages(8u << 20)) {
      if (docs.empty() || p.title != last_title) ++article;
      last_title = p.title;
      auto doc = testutil::make_doc(index->schema(), {{"title", OwnedValue::str(p.title)},
                                                      {"body", OwnedValue::str(p.text)},
                                                      {"article", OwnedValue::u64(article)}});
      check(doc.is_ok());
      docs.push_back(std::move(doc).value());
    }
    num_docs = docs.size();
    check(index->add_segment(docs).is_ok());
    segment.emplace(index->segment(0));
    // Held open, so every reader below finds the files mapped.
    auto opened = SegmentReader::open(*segment);
    check(opened.is_ok());
    warm.emplace(std::move(opened).value());
  }
  ~Fixture() {
    warm.reset();
    segment.reset();
    index.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root;
  std::string last_title;
  std::optional<testutil::TestIndex> index;
  std::optional<Segment> segment;
  std::optional<SegmentReader> warm;
  size_t num_docs = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OpenSegmentReader(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto reader = SegmentReader::open(*f.segment);
    benchmark::DoNotOptimize(reader);
  }
  state.counters["docs"] = static_cast<double>(f.num_docs);
}
BENCHMARK(BM_OpenSegmentReader);

void BM_OpenSegmentReaderAndBodyReader(benchmark::State& state) {
  Fixture& f = fixture();
  const Field body(1);
  for (auto _ : state) {
    auto reader = SegmentReader::open(*f.segment);
    auto inverted = reader->inverted_index(body);
    benchmark::DoNotOptimize(inverted);
  }
}
BENCHMARK(BM_OpenSegmentReaderAndBodyReader);

void BM_CachedInvertedIndex(benchmark::State& state) {
  Fixture& f = fixture();
  const Field body(1);
  check(f.warm->inverted_index(body).is_ok());
  for (auto _ : state) {
    auto inverted = f.warm->inverted_index(body);
    benchmark::DoNotOptimize(inverted);
  }
}
BENCHMARK(BM_CachedInvertedIndex);

}  // namespace
