// Sorted string table over the distinct words of the Wikipedia text, each
// word's ordinal its value: writing, streaming, key-to-ordinal and
// ordinal-to-key lookups, in keys per second, and the table's bytes per key.
// links: kestrix_sstable
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kestrix_sstable/dictionary.h"
#include "kestrix_sstable/writer.h"

namespace {

using kestrix_sstable::Dictionary;
using kestrix_sstable::VoidSSTable;
using kestrix_sstable::Writer;

// Inserts the words in vector order, so a word's index becomes its ordinal, which BM_TermOrd later
// checks. The list therefore has to be in key order and free of duplicates. A failed insert or
// finish aborts the process, so a partial table is never measured.
std::vector<uint8_t> write_table(const std::vector<std::string>& words) {
  std::vector<uint8_t> out;
  Writer<VoidSSTable, kestrix_common::VecWriter> writer{kestrix_common::VecWriter(out)};
  for (const std::string& w : words) {
    if (writer.insert(w).is_err()) std::abort();
  }
  // finish consumes the writer and has to run before out is returned, since the table is complete
  // only after it.
  if (std::move(writer).finish().is_err()) std::abort();
  return out;
}

// The lookup and streaming benchmarks share one table, built on the first call and kept until
// exit. BM_Write builds its own tables instead, because building is what it times.
const std::vector<uint8_t>& table() {
  static const std::vector<uint8_t> bytes = write_table(bench::wiki_distinct_words());
  return bytes;
}

Dictionary<VoidSSTable> open_table() {
  auto dict = Dictionary<VoidSSTable>::open(
      kestrix_common::FileSlice(kestrix_common::SharedBytes::copy_of(table())));
  if (dict.is_err()) std::abort();
  return std::move(dict).value();
}

// The counter is multiplied by the iteration count and divided by the elapsed time, so callers
// pass the keys of one iteration, not the total. With 4096 keys, 10 iterations and 2 seconds it
// shows 20480 keys per second.
void set_rate(benchmark::State& state, size_t keys_per_iteration) {
  state.counters["keys_per_s"] = benchmark::Counter(static_cast<double>(keys_per_iteration),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Write(benchmark::State& state) {
  const auto& words = bench::wiki_distinct_words();
  // Each pass writes the same words, so the size left by the last pass stands for all of them.
  size_t bytes = 0;
  for (auto _ : state) {
    const auto out = write_table(words);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, words.size());
  state.counters["keys"] = static_cast<double>(words.size());
  state.counters["bytes_per_key"] = static_cast<double>(bytes) / words.size();
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

void BM_Stream(benchmark::State& state) {
  const auto dict = open_table();
  uint64_t n = 0;
  for (auto _ : state) {
    auto stream = dict.stream();
    if (stream.is_err()) std::abort();
    // Reset in each pass because set_rate expects the keys of a single pass; a running total would
    // be scaled by the iterations twice.
    n = 0;
    while (stream->advance()) {
      benchmark::DoNotOptimize(stream->key().data());
      ++n;
    }
    // advance returning false ends the loop without giving a reason, so the status is checked to
    // tell a full walk from a failed one.
    if (stream->status().is_err()) std::abort();
  }
  set_rate(state, n);
}
BENCHMARK(BM_Stream)->Unit(benchmark::kMillisecond);

// Lookups of words in random order.
void BM_TermOrd(benchmark::State& state) {
  const auto& words = bench::wiki_distinct_words();
  const auto dict = open_table();
  std::mt19937_64 rng(1);
  std::vector<size_t> order(4096);
  // Draws indices below words.size(), with repeats possible. The fixed seed gives each run the
  // same order, and drawing before the timed loop keeps the generator out of the measurement.
  for (size_t& i : order) i = rng() % words.size();
  for (auto _ : state) {
    for (size_t i : order) {
      auto ord = dict.term_ord(
          std::span(reinterpret_cast<const uint8_t*>(words[i].data()), words[i].size()));
      // The word at index i was inserted as the i-th key, so any other ordinal means a broken
      // lookup and aborts the run.
      if (ord.is_err() || ord.value() != i) std::abort();
    }
  }
  set_rate(state, order.size());
}
BENCHMARK(BM_TermOrd)->Unit(benchmark::kMillisecond);

void BM_OrdToTerm(benchmark::State& state) {
  const auto& words = bench::wiki_distinct_words();
  const auto dict = open_table();
  std::mt19937_64 rng(2);
  std::vector<uint64_t> order(4096);
  for (uint64_t& i : order) i = rng() % words.size();
  // One buffer serves all lookups, so the loop does not construct a new vector for each key.
  std::vector<uint8_t> key;
  for (auto _ : state) {
    for (uint64_t i : order) {
      auto found = dict.ord_to_term(i, key);
      // Two outcomes are ruled out here: an error, and a successful call that reports no key for
      // the ordinal. Neither may occur, as the ordinals are below the number of words.
      if (found.is_err() || !found.value()) std::abort();
      benchmark::DoNotOptimize(key.data());
    }
  }
  set_rate(state, order.size());
}
BENCHMARK(BM_OrdToTerm)->Unit(benchmark::kMillisecond);

}  // namespace
