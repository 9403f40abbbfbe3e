// Transducer speed on the distinct words of the Wikipedia text: keys built
// per second and bytes per key, lookups per second (random order, so the
// walks do not follow each other through the cache), a full stream, and
// searches through regular expressions that prune little.
// links: kestrix_fst kestrix_common kx_support
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix_common/io.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_fst/inner_map.h"
#include "kestrix_fst/regex/regex.h"

namespace {

using kestrix_fst::raw::Fst;

// Inserts the words in the order given, each with its position as the value, so the third word
// maps to 2. A refused word aborts the run, since a partial transducer would make the figures
// meaningless.
std::vector<uint8_t> build(const std::vector<std::string>& words) {
  std::vector<uint8_t> out;
  // Four bytes per word is only a starting capacity: 1,000 words reserve 4,000 bytes, and the
  // vector can still grow.
  out.reserve(words.size() * 4);
  auto builder =
      kestrix_fst::MapBuilder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(out));
  uint64_t ord = 0;
  for (const std::string& w : words) {
    if (builder->insert(w, ord++).is_err()) std::abort();
  }
  // finish has to run before out is returned, as the transducer is not complete until then.
  if (std::move(builder).value().finish().is_err()) std::abort();
  return out;
}

// Built once, on the first call, and shared by the lookup, stream and search benchmarks. They call
// it ahead of their loops, so the construction is not timed.
const Fst& wiki_fst() {
  static const Fst fst = [] {
    auto opened = Fst::open(kestrix_common::SharedBytes(build(bench::wiki_distinct_words())));
    if (opened.is_err()) std::abort();
    return std::move(opened).value();
  }();
  return fst;
}

// Times the whole of build, including the allocation of the output vector.
void BM_Build(benchmark::State& state) {
  const std::vector<std::string>& words = bench::wiki_distinct_words();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out = build(words);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
  state.counters["keys"] = static_cast<double>(words.size());
  // Uses the size from the last iteration; the words are the same each time.
  state.counters["bytes_per_key"] = static_cast<double>(bytes) / static_cast<double>(words.size());
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_Lookup(benchmark::State& state) {
  const Fst& fst = wiki_fst();
  // A copy, because the shared list is const and has to keep its order for build.
  std::vector<std::string> words = bench::wiki_distinct_words();
  // The fixed seed repeats the same order in every run, which keeps results comparable.
  std::shuffle(words.begin(), words.end(), std::mt19937_64(7));
  size_t i = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    // Dereferenced without a test because the transducer was built from this same word list, so
    // each lookup finds its key.
    sum += *fst.get(words[i]);
    // Starts over after the last word, since the library may ask for more iterations than there
    // are words; three words give 0, 1, 2, 0.
    if (++i == words.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Lookup);

void BM_LookupMissing(benchmark::State& state) {
  const Fst& fst = wiki_fst();
  std::vector<std::string> words = bench::wiki_distinct_words();
  std::shuffle(words.begin(), words.end(), std::mt19937_64(7));
  for (std::string& w : words) w += '#';  // never a key; the walk goes to the end
  size_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    // Adds 1 for a hit and 0 for a miss. Using the total keeps the compiler from dropping the
    // lookups.
    found += fst.get(words[i]).has_value();
    if (++i == words.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_LookupMissing);

void BM_StreamAll(benchmark::State& state) {
  const Fst& fst = wiki_fst();
  for (auto _ : state) {
    auto stream = fst.stream();
    uint64_t n = 0;
    while (stream.advance()) ++n;
    benchmark::DoNotOptimize(n);
  }
  // Each iteration visits every key, so the rate is keys per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fst.key_count()));
}
BENCHMARK(BM_StreamAll)->Unit(benchmark::kMillisecond);

// Accepts keys with a "q" and, anywhere later, a "z". Nearly any beginning of a word could still
// lead to a match, so the automaton can rule out few branches early.
void BM_StreamSubsequence(benchmark::State& state) {
  const Fst& fst = wiki_fst();
  for (auto _ : state) {
    auto stream = fst.search(kestrix_fst::Subsequence("qz")).into_stream();
    uint64_t n = 0;
    while (stream.advance()) ++n;
    benchmark::DoNotOptimize(n);
  }
  // Counts all keys of the transducer rather than the matches, which makes the rate comparable
  // with BM_StreamAll.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fst.key_count()));
}
BENCHMARK(BM_StreamSubsequence)->Unit(benchmark::kMillisecond);

// The keys a regular expression accepts; the patterns walk most of the
// transducer (`.*tion`, `\p{L}+`) or a large part of it.
void BM_Regex(benchmark::State& state, const char* pattern) {
  const Fst& fst = wiki_fst();
  // Compiled once before the loop, so only the searches are timed.
  auto regex = kestrix_fst::regex::Regex::create(pattern, 10u << 20);
  if (regex.is_err()) std::abort();
  // Holds the compiled expression through a shared pointer, so every iteration searches with the
  // same one.
  const kestrix_fst::SharedAutomaton<kestrix_fst::regex::Regex> automaton(
      std::make_shared<const kestrix_fst::regex::Regex>(std::move(regex).value()));
  uint64_t matches = 0;
  for (auto _ : state) {
    auto stream = fst.search(automaton).into_stream();
    uint64_t n = 0;
    while (stream.advance()) ++n;
    // Overwritten, not added up: the counter shows the matches of a single search, however many
    // iterations run.
    matches = n;
    benchmark::DoNotOptimize(n);
  }
  state.counters["matches"] = static_cast<double>(matches);
}
// The second argument names the case in the report; the third is the pattern passed to BM_Regex.
BENCHMARK_CAPTURE(BM_Regex, tion, ".*tion")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Regex, a_b_c, "a.*b.*c")->Unit(benchmark::kMicrosecond);
// The backslash is doubled for C++; the expression receives \p{L}+, one or more letters of any
// script.
BENCHMARK_CAPTURE(BM_Regex, letters, "\\p{L}+")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Regex, four_digits, "[0-9]{4}")->Unit(benchmark::kMicrosecond);

}  // namespace
