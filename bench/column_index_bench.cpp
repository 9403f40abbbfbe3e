// Column writers and column indexes on Wikipedia passages. The writer takes
// per passage its id and length (numerical), its article's title (str) and
// its distinct words (a multivalued str column); items per second are values
// recorded, and the counter arena_bytes_per_value is the writer's memory
// usage (pages and buckets) over the values. The optional index answers
// contains, rank and cursor selects over 1M rows at 1, 10, 50 and 99 %
// density; the multivalued index (distinct words per passage, version 2)
// answers value_row_ids, docid_range_to_rowids and select_batch_in_place.
// links: kestrix_columnar kestrix_columnar_testing
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix_columnar/column_index/column_index.h"
#include "kestrix_columnar/column_index/column_index_testing.h"
#include "kestrix_columnar/columnar/writer/columnar_writer.h"

namespace {

using namespace kestrix_columnar::column_index;
using kestrix_columnar::NumericalValue;
using kestrix_columnar::column_values::SpanIterable;
using kestrix_columnar::columnar::writer::ColumnarWriter;

// Times column recording and index lookups on inputs that are built before the timed loops start.
// passages() splits the corpus into words once; the writer benchmark records its rows, and multi()
// turns its word counts into a serialized and reopened multivalued index. optional_index() builds
// one index per density from seeded random rows instead. These three keep their result in a
// function-local static, so later benchmarks share it. The loops pass a sum, a size or a buffer
// pointer to DoNotOptimize, which keeps the compiler from dropping the measured work.
constexpr size_t NUM_PASSAGES = 200'000;
constexpr uint32_t NUM_ROWS = 1u << 20;
constexpr size_t BATCH = 1024;

// One row of the writer benchmark. The title is borrowed from the corpus that bench::wiki_passages
// returns by reference, so that corpus must stay in place as long as the passages are used.
struct Passage {
  uint64_t id;
  uint64_t length;
  const std::string* title;
  std::vector<std::string> words;  // distinct, sorted
};

// An empty vector marks the list as not yet built; after the first call the same list is returned.
// Article ids must be grouped in the corpus, since a title is taken wherever the id changes from
// one passage to the next.
const std::vector<Passage>& passages() {
  static std::vector<Passage> out;
  if (!out.empty()) return out;
  const auto& raw = bench::wiki_passages(NUM_PASSAGES);
  // No real article should have this id, so that the first passage sets the title before it is
  // stored.
  uint64_t article = ~uint64_t{0};
  const std::string* title = nullptr;
  for (size_t i = 0; i < raw.size(); ++i) {
    // The first line of an article is its title.
    if (raw[i].article_id != article) {
      article = raw[i].article_id;
      title = &raw[i].text;
    }
    // The set removes repeats and sorts: "Red fox, red" gives fox, red.
    std::set<std::string> words;
    std::string word;
    // The added space ends a word that reaches the end of the text, which would otherwise never be
    // inserted.
    for (char ch : raw[i].text + " ") {
      // std::isalnum is undefined for negative values, which a plain char can hold for non-ASCII
      // bytes.
      if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      } else if (!word.empty()) {
        words.insert(word);
        word.clear();
      }
    }
    out.push_back({i, raw[i].text.size(), title, {words.begin(), words.end()}});
  }
  return out;
}

void BM_ColumnarWriterRecord(benchmark::State& state) {
  const auto& ps = passages();
  size_t values = 0;
  size_t memory = 0;
  for (auto _ : state) {
    // A fresh writer per iteration lets the row ids start at 0 again and keeps memory from adding
    // up across iterations.
    ColumnarWriter writer;
    // Reset so that the count after the loop is that of one iteration; it is multiplied by the
    // iterations below.
    values = 0;
    for (size_t row = 0; row < ps.size(); ++row) {
      const Passage& p = ps[row];
      const auto r = static_cast<RowId>(row);
      if (writer.record_numerical(r, "passage_id", NumericalValue::U64(p.id)).is_err() ||
          writer.record_numerical(r, "length", NumericalValue::U64(p.length)).is_err()) {
        state.SkipWithError("refused value");
        return;
      }
      writer.record_str(r, "title", *p.title);
      for (const std::string& w : p.words) writer.record_str(r, "words", w);
      // Three single values (id, length, title) plus the words: a passage with 5 distinct words
      // adds 8.
      values += 3 + p.words.size();
    }
    memory = writer.memory_usage();
    benchmark::DoNotOptimize(memory);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
  state.counters["values"] = static_cast<double>(values);
  state.counters["arena_bytes_per_value"] =
      static_cast<double>(memory) / static_cast<double>(values);
}
BENCHMARK(BM_ColumnarWriterRecord)->Unit(benchmark::kMillisecond);

// The percentage is both the slot, hence 101 slots for 0 to 100, and the random seed, so every
// benchmark at one density queries the same rows. The vector never grows, so returned references
// stay valid.
const OptionalIndex& optional_index(int percent) {
  static std::vector<std::unique_ptr<OptionalIndex>> cache(101);
  if (!cache[static_cast<size_t>(percent)]) {
    std::mt19937_64 rng(static_cast<uint64_t>(percent));
    const std::vector<RowId> rows = testutil::random_rows(NUM_ROWS, percent / 100.0, rng);
    cache[static_cast<size_t>(percent)] =
        std::make_unique<OptionalIndex>(testutil::open_optional(rows, NUM_ROWS));
  }
  return *cache[static_cast<size_t>(percent)];
}

// The fixed seed gives the same batch on each call with the same bound. Rows may repeat and are
// unsorted; the bound must not be 0.
std::vector<RowId> random_row_batch(uint32_t bound) {
  std::mt19937_64 rng(7);
  std::vector<RowId> rows(BATCH);
  for (RowId& r : rows) r = static_cast<RowId>(rng() % bound);
  return rows;
}

void BM_OptionalContains(benchmark::State& state) {
  const OptionalIndex& index = optional_index(static_cast<int>(state.range(0)));
  const std::vector<RowId> rows = random_row_batch(NUM_ROWS);
  for (auto _ : state) {
    uint32_t hits = 0;
    for (RowId r : rows) hits += index.contains(r) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}

void BM_OptionalRank(benchmark::State& state) {
  const OptionalIndex& index = optional_index(static_cast<int>(state.range(0)));
  const std::vector<RowId> rows = random_row_batch(NUM_ROWS);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (RowId r : rows) sum += index.rank(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}

// One cursor over every rank in order: the merge's and range query's walk.
void BM_OptionalSelectCursor(benchmark::State& state) {
  const OptionalIndex& index = optional_index(static_cast<int>(state.range(0)));
  // The work per iteration follows the density: at 1 % it is about 10,486 of the 1,048,576 rows.
  const uint32_t n = index.num_non_null_rows();
  for (auto _ : state) {
    // Each iteration takes a new cursor, because the ranks begin at 0 again.
    OptionalIndexSelectCursor cursor = index.select_cursor();
    uint64_t sum = 0;
    for (uint32_t k = 0; k < n; ++k) sum += cursor.select(k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_OptionalContains)->Arg(1)->Arg(10)->Arg(50)->Arg(99);
BENCHMARK(BM_OptionalRank)->Arg(1)->Arg(10)->Arg(50)->Arg(99);
BENCHMARK(BM_OptionalSelectCursor)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Arg(99)
    ->Unit(benchmark::kMicrosecond);

// Words per passage as a multivalued index, a third of the passages left
// without values so that the optional part matters.
struct Multi {
  // A placeholder that gives the member a value until multi() assigns the opened index.
  ColumnIndex index = ColumnIndex(ColumnIndex::Full{});
  uint32_t num_docs = 0;
};

// Builds the index in memory and reopens it from its bytes, so that lookups run on the serialized
// form. A nonzero num_docs marks it as built.
const Multi& multi() {
  static Multi m;
  if (m.num_docs > 0) return m;
  const auto& ps = passages();
  std::vector<RowId> docs;
  // Holds one entry more than docs: entry k is the first value row of docs[k], and the next entry
  // is its end. Passages with 4, 5, 7 and 2 words give docs 0, 1, 3 and starts 0, 4, 9, 11, as
  // passage 2 is skipped.
  std::vector<RowId> starts = {0};
  for (size_t d = 0; d < ps.size(); ++d) {
    if (d % 3 == 2) continue;
    docs.push_back(static_cast<RowId>(d));
    starts.push_back(starts.back() + static_cast<RowId>(ps[d].words.size()));
  }
  // Counts the skipped passages too, since document ids keep their original numbering.
  m.num_docs = static_cast<uint32_t>(ps.size());
  const SpanIterable<RowId> doc_iter(docs);
  const SpanIterable<RowId> start_iter(starts);
  std::vector<uint8_t> bytes;
  kestrix_common::VecWriter writer(bytes);
  if (serialize_column_index(SerializableMultivalueIndex{{&doc_iter, m.num_docs}, &start_iter},
                             writer)
          .is_err()) {
    std::abort();
  }
  auto opened = open_column_index(kestrix_common::SharedBytes(std::move(bytes)), 2);
  if (opened.is_err()) std::abort();
  m.index = std::move(opened).value();
  return m;
}

void BM_MultivaluedValueRowIds(benchmark::State& state) {
  const Multi& m = multi();
  const std::vector<RowId> docs = random_row_batch(m.num_docs);
  for (auto _ : state) {
    uint64_t sum = 0;
    // About a third of the random documents have no values, so the batch mixes both cases.
    for (RowId d : docs) sum += m.index.value_row_ids(d).end;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}
BENCHMARK(BM_MultivaluedValueRowIds);

void BM_MultivaluedDocRangeToRows(benchmark::State& state) {
  const Multi& m = multi();
  const std::vector<RowId> docs = random_row_batch(m.num_docs);
  for (auto _ : state) {
    uint64_t sum = 0;
    // Of 100 consecutive documents, 66 or 67 can hold values, as every third one was left out.
    for (RowId d : docs) sum += m.index.docid_range_to_rowids(d, d + 100).end;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
}
BENCHMARK(BM_MultivaluedDocRangeToRows);

// Every third value row of 4096-document windows back to documents; items
// are value rows.
void BM_MultivaluedSelectBatch(benchmark::State& state) {
  const Multi& m = multi();
  std::vector<RowId> rows;
  uint64_t items = 0;
  for (auto _ : state) {
    // Samples one window in eight: with 200,000 passages the starts are 0, 32768 and so on to
    // 163840, six windows per iteration.
    for (RowId start = 0; start + 4096 <= m.num_docs; start += 4096 * 8) {
      const RowRange range = m.index.docid_range_to_rowids(start, start + 4096);
      rows.clear();
      for (RowId r = range.begin; r < range.end; r += 3) rows.push_back(r);
      // Added up over all iterations, so the total is reported below without multiplying by the
      // iteration count.
      items += rows.size();
      // The value rows lie in the range of the window that begins at start, which is passed along
      // as the document to search from. The call overwrites rows, so they are refilled for every
      // window.
      m.index.select_batch_in_place(start, rows);
      benchmark::DoNotOptimize(rows.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(items));
}
BENCHMARK(BM_MultivaluedSelectBatch)->Unit(benchmark::kMicrosecond);

}  // namespace
