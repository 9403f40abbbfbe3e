// Column value codecs on columns built from Wikipedia passages: passage length
// in bytes and in words, passage ids, article ids, timestamps rising by random
// whole seconds from article to article, and IPv4 addresses in a few subnets
// (compact space). Per column: the codec estimate, the write, get_val in row
// order (get_range) and in random order (get_vals), and the range search.
// The label names the codec chosen and the bytes per value; items per second
// are values per second on one core.
// links: kestrix_columnar
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix_columnar/column_values/compact_space.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_common/order_preserving.h"

namespace {

using namespace kestrix_columnar::column_values;

// Measures codec choice, writing and reading on columns derived once from the corpus. columns()
// fills a static set of named integer columns and one address column, which the benchmarks share.
// The read benchmarks first serialize and open a column outside the timing, then hand it to
// run_reads, whose mode selects the access pattern for both value types. Registration happens in a
// static initializer at the end, which pairs each column name with each operation.
constexpr size_t NUM_PASSAGES = 1u << 20;
constexpr size_t BATCH = 1024;

// The map keys are the column names used at registration; a name missing here makes at() throw.
struct Columns {
  std::map<std::string, std::vector<uint64_t>> u64;
  std::vector<u128> ips;
};

// Fills all columns in one pass, so that index i refers to the same passage in each of them. A
// non-empty map marks them as built.
const Columns& columns() {
  static Columns c;
  if (!c.u64.empty()) return c;
  const auto& passages = bench::wiki_passages(NUM_PASSAGES);
  std::mt19937_64 rng(2015);
  // These references stay valid while further names are added, because std::map does not move its
  // elements on insertion.
  auto& bytes = c.u64["passage_bytes"];
  auto& words = c.u64["passage_words"];
  auto& ids = c.u64["passage_id"];
  auto& articles = c.u64["article_id"];
  auto& times = c.u64["timestamp"];
  int64_t nanos = int64_t{1420070400} * 1'000'000'000;  // 2015-01-01
  uint64_t last_article = ~uint64_t{0};
  // The low 12 bits of each subnet are zero, so a host below 4096 can be joined with a bitwise or.
  // Article 5 at passage 7 takes the second subnet and host (155 + 7) % 4096 = 162, giving
  // 0x0A0100A2.
  const uint32_t subnets[] = {0x0A000000u, 0x0A010000u, 0xC0A80000u, 0xAC100000u};
  for (size_t i = 0; i < passages.size(); ++i) {
    const bench::WikiPassage& p = passages[i];
    bytes.push_back(p.text.size());
    uint64_t n = 0;
    bool in_word = false;
    for (char ch : p.text) {
      const bool alnum = std::isalnum(static_cast<unsigned char>(ch)) != 0;
      // Counts a word at its first character only, where the previous one was not alphanumeric:
      // "a-b cd" gives 3.
      n += alnum && !in_word ? 1 : 0;
      in_word = alnum;
    }
    words.push_back(n);
    ids.push_back(i);
    articles.push_back(p.article_id);
    if (p.article_id != last_article) {
      // Adds 1 to 3600 seconds, never 0, so that time strictly rises at each change of article;
      // passages of one article in a row share a timestamp.
      nanos += static_cast<int64_t>(1 + rng() % 3600) * 1'000'000'000;
      last_article = p.article_id;
    }
    times.push_back(kestrix_common::i64_to_u64(nanos));
    // An IPv4 address mapped into IPv6: a subnet by article, a host by passage.
    const uint32_t v4 =
        subnets[p.article_id % 4] | static_cast<uint32_t>((p.article_id * 31 + i) % 4096);
    c.ips.push_back((u128{0xFFFF} << 32) | v4);
  }
  return c;
}

// Clearing keeps the vector's capacity, so repeated writes into the same buffer can avoid
// allocating again.
void write_column(const std::vector<uint64_t>& values, std::vector<uint8_t>& out) {
  out.clear();
  kestrix_common::VecWriter writer(out);
  if (serialize_u64_based_column_values(SpanIterable<uint64_t>(values), VALUE_CODECS, writer)
          .is_err()) {
    std::abort();
  }
}

std::vector<uint8_t> write_ips(const std::vector<u128>& values) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * 4 + 64);
  kestrix_common::VecWriter writer(out);
  if (write_compact_space_column(SpanIterable<u128>(values), writer).is_err()) std::abort();
  return out;
}

// Takes the code either from a chosen CodecType or from the first byte of a written block.
const char* codec_name(uint8_t code) {
  switch (code) {
    case 0: return "Bitpacked";
    case 1: return "Linear";
    case 2: return "BlockwiseLinear";
  }
  return "?";
}

std::string label(const char* codec, size_t bytes, size_t n) {
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%s, %.3f bytes/value", codec,
                static_cast<double>(bytes) / static_cast<double>(n));
  return buf;
}

// Returns 65,536 rows, a whole number of batches, so that each slice taken from them is full. The
// fixed seed repeats the same rows for every column of equal length.
std::vector<RowId> random_rows(uint32_t n) {
  std::vector<RowId> rows(BATCH * 64);
  std::mt19937 rng(7);
  for (RowId& r : rows) r = rng() % n;
  return rows;
}

// Mode 0 reads in row order, 1 at random rows, and any other value searches for the range. Only
// the search uses low and high. The output buffer is allocated once, outside the timing.
template <class T>
void run_reads(benchmark::State& state, const ColumnValues<T>& column, int mode, T low, T high) {
  const uint32_t n = column.num_vals();
  std::vector<T> out(BATCH);
  if (mode == 0) {  // row order
    for (auto _ : state) {
      // Stops before a partial batch: 2500 rows are read as two batches, 2048 values, and the item
      // count below is rounded down in the same way.
      for (uint64_t first = 0; first + BATCH <= n; first += BATCH) {
        column.get_range(first, out);
        benchmark::DoNotOptimize(out.data());
      }
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * (n / BATCH * BATCH));
  } else if (mode == 1) {  // random order
    const std::vector<RowId> rows = random_rows(n);
    for (auto _ : state) {
      for (size_t i = 0; i < rows.size(); i += BATCH) {
        column.get_vals(std::span(rows).subspan(i, BATCH), out);
        benchmark::DoNotOptimize(out.data());
      }
    }
    state.SetItemsProcessed(int64_t{state.iterations()} * rows.size());
  } else {  // range search over every row
    std::vector<RowId> hits;
    for (auto _ : state) {
      // Cleared each time so that hits holds the matches of one search, which the counter reports
      // after the loop.
      hits.clear();
      column.get_row_ids_for_value_range({low, high}, {0, n}, hits);
      benchmark::DoNotOptimize(hits.data());
    }
    state.counters["hits"] = static_cast<double>(hits.size());
    // Items are the rows searched, not the hits found.
    state.SetItemsProcessed(int64_t{state.iterations()} * n);
  }
}

void BM_Estimate(benchmark::State& state, const std::string& name) {
  const std::vector<uint64_t>& values = columns().u64.at(name);
  const SpanIterable<uint64_t> iterable(values);
  std::optional<CodecType> codec;
  for (auto _ : state) {
    codec = choose_codec(iterable, VALUE_CODECS);
    benchmark::DoNotOptimize(codec);
  }
  // The optional is set by then, since the loop body has run at least once.
  state.SetLabel(codec_name(static_cast<uint8_t>(*codec)));
  state.SetItemsProcessed(int64_t{state.iterations()} * values.size());
}

void BM_Write(benchmark::State& state, const std::string& name) {
  const std::vector<uint64_t>& values = columns().u64.at(name);
  std::vector<uint8_t> block;
  for (auto _ : state) {
    write_column(values, block);
    benchmark::DoNotOptimize(block.data());
  }
  // The block still holds the last write, whose first byte tells the codec.
  state.SetLabel(label(codec_name(block[0]), block.size(), values.size()));
  state.SetItemsProcessed(int64_t{state.iterations()} * values.size());
}

// Writes and opens the column before timing; the block stays available afterwards for the codec
// label.
void BM_Read(benchmark::State& state, const std::string& name, int mode) {
  const std::vector<uint64_t>& values = columns().u64.at(name);
  std::vector<uint8_t> block;
  write_column(values, block);
  auto column = load_u64_based_column_values(kestrix_common::SharedBytes(block));
  if (column.is_err()) std::abort();
  // Sorting a copy leaves the column's own row order untouched.
  std::vector<uint64_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // About a tenth of the values, from the middle of their range.
  const uint64_t low = sorted[sorted.size() * 45 / 100];
  // With 1,048,576 values the two positions are 471,859 and 576,716. Repeated values at the bounds
  // can make the hits exceed a tenth.
  const uint64_t high = sorted[sorted.size() * 55 / 100];
  run_reads<uint64_t>(state, *column.value(), mode, low, high);
  state.SetLabel(codec_name(block[0]));
}

void BM_IpWrite(benchmark::State& state) {
  const std::vector<u128>& values = columns().ips;
  size_t bytes = 0;
  // Unlike write_column, this allocates a new buffer on every iteration, so the allocation is part
  // of the measured time.
  for (auto _ : state) bytes = write_ips(values).size();
  state.SetLabel(label("CompactSpace", bytes, values.size()));
  state.SetItemsProcessed(int64_t{state.iterations()} * values.size());
}

void BM_IpRead(benchmark::State& state, int mode) {
  const std::vector<u128>& values = columns().ips;
  auto column = open_compact_space_column(kestrix_common::SharedBytes(write_ips(values)));
  if (column.is_err()) std::abort();
  std::vector<u128> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  run_reads<u128>(state, column.value(), mode, sorted[sorted.size() * 45 / 100],
                  sorted[sorted.size() * 55 / 100]);
  state.SetLabel(std::to_string(column.value().footer().compact_space.ranges().size()) +
                 " ranges, " + std::to_string(column.value().footer().num_bits) + " bits");
}

// Runs during static initialization, so the benchmarks are registered before main starts. It
// builds no column; the corpus is first read when a benchmark runs.
const bool registered = [] {
  for (const char* name :
       {"passage_bytes", "passage_words", "passage_id", "article_id", "timestamp"}) {
    const std::string n = name;
    benchmark::RegisterBenchmark(("BM_Estimate/" + n).c_str(), BM_Estimate, n);
    benchmark::RegisterBenchmark(("BM_Write/" + n).c_str(), BM_Write, n);
    // The last argument is the mode that BM_Read passes on to run_reads.
    benchmark::RegisterBenchmark(("BM_GetRowOrder/" + n).c_str(), BM_Read, n, 0);
    benchmark::RegisterBenchmark(("BM_GetRandom/" + n).c_str(), BM_Read, n, 1);
    benchmark::RegisterBenchmark(("BM_RangeScan/" + n).c_str(), BM_Read, n, 2);
  }
  benchmark::RegisterBenchmark("BM_IpWrite", BM_IpWrite);
  benchmark::RegisterBenchmark("BM_IpGetRowOrder", BM_IpRead, 0);
  benchmark::RegisterBenchmark("BM_IpGetRandom", BM_IpRead, 1);
  benchmark::RegisterBenchmark("BM_IpRangeScan", BM_IpRead, 2);
  return true;
}();

}  // namespace
