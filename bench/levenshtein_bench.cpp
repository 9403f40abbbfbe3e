// Levenshtein automata: building a builder per distance, building the DFA of
// a text (5 to 50 characters, ASCII and multi-byte, at each distance, with
// the swap flag, whole and prefix) with its size, and fuzzy searches through
// the transducer of the distinct Wikipedia words.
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
#include "kestrix_fst/levenshtein/levenshtein.h"
#include "kx/utf8.h"

namespace {

using kestrix_fst::levenshtein::Dfa;
using kestrix_fst::levenshtein::LevenshteinAutomatonBuilder;
using kestrix_fst::raw::Fst;

const LevenshteinAutomatonBuilder& builder(uint8_t distance) {
  static const std::vector<LevenshteinAutomatonBuilder> builders = [] {
    std::vector<LevenshteinAutomatonBuilder> out;
    for (uint8_t d = 0; d <= kestrix_fst::levenshtein::MAX_DISTANCE; ++d) out.emplace_back(d, true);
    return out;
  }();
  return builders[distance];
}

const Fst& wiki_fst() {
  static const Fst fst = [] {
    std::vector<uint8_t> out;
    auto b =
        kestrix_fst::MapBuilder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(out));
    uint64_t ord = 0;
    for (const std::string& w : bench::wiki_distinct_words()) {
      if (b->insert(w, ord++).is_err()) std::abort();
    }
    if (std::move(b).value().finish().is_err()) std::abort();
    auto opened = Fst::open(kestrix_common::SharedBytes(std::move(out)));
    if (opened.is_err()) std::abort();
    return std::move(opened).value();
  }();
  return fst;
}

// `chars` characters of Wikipedia words joined by blanks (ASCII), or of
// Greek and CJK letters with a few accented Latin ones (multi-byte).
std::string text_of(size_t chars, bool multibyte) {
  std::string out;
  if (!multibyte) {
    const std::vector<std::string>& words = bench::wiki_distinct_words();
    std::mt19937_64 rng(chars);
    while (out.size() < chars) {
      if (!out.empty()) out += ' ';
      out += words[rng() % words.size()];
    }
    out.resize(chars);
    return out;
  }
  std::mt19937_64 rng(chars);
  const char32_t pool[] = {U'α', U'β', U'γ', U'δ', U'é', U'ü', U'ß', U'中', U'文', U'字', U'𝄞'};
  for (size_t i = 0; i < chars; ++i) kx::append_utf8(pool[rng() % std::size(pool)], out);
  return out;
}

void BM_Builder(benchmark::State& state) {
  const auto distance = static_cast<uint8_t>(state.range(0));
  for (auto _ : state) {
    LevenshteinAutomatonBuilder b(distance, true);
    benchmark::DoNotOptimize(&b);
  }
}
BENCHMARK(BM_Builder)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Args: characters, distance, prefix, multi-byte.
void BM_BuildDfa(benchmark::State& state) {
  const std::string text = text_of(static_cast<size_t>(state.range(0)), state.range(3) != 0);
  const LevenshteinAutomatonBuilder& b = builder(static_cast<uint8_t>(state.range(1)));
  const bool prefix = state.range(2) != 0;
  size_t states = 0;
  size_t classes = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto dfa = b.build_dfa(text, prefix);
    if (dfa.is_err()) std::abort();
    states = dfa->num_states();
    classes = dfa->num_byte_classes();
    bytes = dfa->memory_usage();
    benchmark::DoNotOptimize(states);
  }
  state.counters["states"] = static_cast<double>(states);
  state.counters["classes"] = static_cast<double>(classes);
  state.counters["KiB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_BuildDfa)
    ->ArgsProduct({{5, 10, 20, 50}, {0, 1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// One fuzzy search through the dictionary per iteration, over 64 query
// words of 4 to 12 letters taken from it. Args: distance, prefix.
void BM_Search(benchmark::State& state) {
  const Fst& fst = wiki_fst();
  const std::vector<std::string>& words = bench::wiki_distinct_words();
  std::vector<std::string> queries;
  std::mt19937_64 rng(11);
  while (queries.size() < 64) {
    const std::string& w = words[rng() % words.size()];
    if (w.size() >= 4 && w.size() <= 12) queries.push_back(w);
  }
  const LevenshteinAutomatonBuilder& b = builder(static_cast<uint8_t>(state.range(0)));
  const bool prefix = state.range(1) != 0;
  std::vector<std::shared_ptr<const Dfa>> dfas;
  for (const std::string& q : queries) {
    auto dfa = b.build_dfa(q, prefix);
    if (dfa.is_err()) std::abort();
    dfas.push_back(std::make_shared<const Dfa>(std::move(dfa).value()));
  }
  size_t i = 0;
  uint64_t matches = 0;
  for (auto _ : state) {
    auto stream = fst.search(kestrix_fst::SharedAutomaton<Dfa>(dfas[i])).into_stream();
    while (stream.advance()) ++matches;
    if (stream.status().is_err()) std::abort();
    if (++i == dfas.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["matches_per_search"] =
      static_cast<double>(matches) / static_cast<double>(state.iterations());
  state.counters["keys"] = static_cast<double>(words.size());
}
BENCHMARK(BM_Search)->ArgsProduct({{1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

// Building the DFA of the query and searching with it, as a query does.
void BM_BuildAndSearch(benchmark::State& state) {
  const Fst& fst = wiki_fst();
  const LevenshteinAutomatonBuilder& b = builder(static_cast<uint8_t>(state.range(0)));
  for (auto _ : state) {
    auto dfa = b.build_dfa("wikipedia", false);
    if (dfa.is_err()) std::abort();
    auto shared = std::make_shared<const Dfa>(std::move(dfa).value());
    auto stream = fst.search(kestrix_fst::SharedAutomaton<Dfa>(shared)).into_stream();
    uint64_t n = 0;
    while (stream.advance()) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BuildAndSearch)->DenseRange(1, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
