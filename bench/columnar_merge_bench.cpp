// The columnar merge on fast fields of Wikipedia passages: per passage its
// id and length (numbers), its article's title (str) and its distinct words
// (a multivalued str column), split into 2, 4 or 8 segments of equal size.
// Each segment's ".fast" file is written once; the benchmark merges them
// stacked (no deletions) and shuffled with 10 % of the rows deleted. Items
// per second are input rows, bytes per second the input files' bytes,
// values_per_second the input values; out_bytes is the merged file's size.
// links: kestrix_columnar kestrix_columnar_testing
#include <benchmark/benchmark.h>

#include <cctype>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix_columnar/columnar/merge/merge.h"
#include "kestrix_columnar/columnar/merge_testing.h"

namespace {

using namespace kestrix_columnar;
using namespace kestrix_columnar::columnar;

constexpr size_t NUM_PASSAGES = 200'000;

struct Segments {
  std::vector<testutil::Bytes> files;
  std::vector<std::shared_ptr<const ColumnarReader>> readers;
  std::vector<uint32_t> num_rows;
  size_t bytes = 0;
  size_t values = 0;  // recorded into the inputs
};

std::vector<std::string> distinct_words(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  for (char ch : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else if (!word.empty()) {
      words.insert(word);
      word.clear();
    }
  }
  return {words.begin(), words.end()};
}

const Segments& segments(int count) {
  static std::map<int, Segments> cache;
  Segments& s = cache[count];
  if (!s.files.empty()) return s;
  const auto& raw = bench::wiki_passages(NUM_PASSAGES);
  const size_t per = (raw.size() + static_cast<size_t>(count) - 1) / static_cast<size_t>(count);
  uint64_t article = ~uint64_t{0};
  std::string title;
  for (size_t first = 0; first < raw.size(); first += per) {
    writer::ColumnarWriter w;
    const size_t end = std::min(raw.size(), first + per);
    for (size_t i = first; i < end; ++i) {
      if (raw[i].article_id != article) {
        article = raw[i].article_id;
        title = raw[i].text;
      }
      const auto row = static_cast<RowId>(i - first);
      (void)w.record_numerical(row, "passage_id", NumericalValue::U64(i));
      (void)w.record_numerical(row, "length", NumericalValue::U64(raw[i].text.size()));
      w.record_str(row, "title", title);
      const std::vector<std::string> words = distinct_words(raw[i].text);
      for (const std::string& word : words) w.record_str(row, "words", word);
      s.values += 3 + words.size();
    }
    s.num_rows.push_back(static_cast<uint32_t>(end - first));
    s.files.push_back(testutil::write_columnar(std::move(w), s.num_rows.back()));
    s.bytes += s.files.back().size();
    s.readers.push_back(testutil::open_columnar(s.files.back()).value());
  }
  return s;
}

merge::MergeRowOrder order_for(const Segments& s, bool with_deletes) {
  if (!with_deletes) return merge::MergeRowOrder::stacked_from_num_rows(s.num_rows);
  std::mt19937_64 rng(11);
  std::vector<std::optional<kestrix_common::ReadOnlyBitSet>> alive;
  for (const uint32_t n : s.num_rows) {
    std::vector<bool> rows(n);
    for (uint32_t r = 0; r < n; ++r) rows[r] = rng() % 10 != 0;
    alive.push_back(testutil::alive_set(n, rows));
  }
  return testutil::shuffled_order(s.num_rows, std::move(alive));
}

void run(benchmark::State& state, bool with_deletes) {
  const Segments& s = segments(static_cast<int>(state.range(0)));
  const merge::MergeRowOrder order = order_for(s, with_deletes);
  std::vector<uint8_t> out;
  uint64_t rows = 0;
  for (const uint32_t n : s.num_rows) rows += n;
  for (auto _ : state) {
    out.clear();
    kestrix_common::VecWriter sink(out);
    if (merge::merge_columnar(s.readers, {}, order, sink).is_err()) {
      state.SkipWithError("merge failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
  state.counters["in_bytes"] = static_cast<double>(s.bytes);
  state.counters["out_bytes"] = static_cast<double>(out.size());
  state.counters["values_per_second"] = benchmark::Counter(
      static_cast<double>(s.values), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MergeStacked(benchmark::State& state) { run(state, false); }
void BM_MergeShuffled10PercentDeleted(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_MergeStacked)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeShuffled10PercentDeleted)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
