// The term dictionary on the distinct words of the Wikipedia text: build time
// per term and bytes per term, lookups per second (hits, misses, term infos
// by ordinal), the open of the dictionary, terms streamed or merged per
// second, and searches through regular expressions that prune little, on one
// core.
// links: kestrix kestrix_fst kestrix_bitpacker kestrix_common kx_support
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "kestrix/termdict/termdict.h"
#include "kestrix_common/io.h"
#include "kestrix_fst/regex/regex.h"

namespace {

namespace td = kestrix::termdict;
using Bytes = std::vector<uint8_t>;

// The words with postings of a few hundred bytes and some positions each,
// as a text field would have them.
Bytes build_dict(const std::vector<std::string>& words) {
  // The builder writes into this vector, so it is declared first and returned only after finish.
  Bytes out;
  auto builder =
      td::TermDictionaryBuilder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(out));
  if (builder.is_err()) std::abort();
  // The fixed seed gives the same term infos for the same words, so each benchmark that builds
  // from the full list works on an identical dictionary.
  std::mt19937_64 rng(11);
  // Running offsets at which the next term's postings and positions ranges start.
  uint64_t p = 0, q = 0;
  for (const std::string& word : words) {
    const uint32_t doc_freq = 1 + static_cast<uint32_t>(rng() % 64);
    // doc_freq lies between 1 and 64, so pl lies between 6 and 324 and ql between 1 and 384. With
    // doc_freq 10 and drawn factors 3 and 2, pl is 34 and ql is 20; from p = 100 the postings
    // range is 100 to 134.
    const uint64_t pl = 4 + doc_freq * (2 + rng() % 4), ql = doc_freq * (1 + rng() % 6);
    // Each key is followed at once by its value, and the words must arrive in sorted order.
    if (builder->insert_key(word).is_err()) std::abort();
    if (builder->insert_value(td::TermInfo{doc_freq, {p, p + pl}, {q, q + ql}}).is_err()) {
      std::abort();
    }
    // The next range begins where this one ends, so the ranges of successive terms join without
    // gaps or overlaps.
    p += pl;
    q += ql;
  }
  if (std::move(builder).value().finish().is_err()) std::abort();
  return out;
}

td::TermDictionary open_dict(const Bytes& bytes) {
  auto dict =
      td::TermDictionary::open(kestrix_common::FileSlice(kestrix_common::SharedBytes(bytes)));
  if (dict.is_err()) std::abort();
  return std::move(dict).value();
}

// Words in a random order, for lookups that do not follow the key order.
std::vector<std::string> shuffled(std::vector<std::string> words, size_t n) {
  // The list is taken by value, so shuffling leaves the caller's sorted words untouched.
  std::mt19937_64 rng(5);
  std::shuffle(words.begin(), words.end(), rng);
  // The minimum keeps resize from padding a short list with empty strings: with 1000 words and n =
  // 65536, all 1000 are returned.
  words.resize(std::min(n, words.size()));
  return words;
}

void BM_Build(benchmark::State& state) {
  const std::vector<std::string>& words = bench::wiki_distinct_words();
  size_t bytes = 0;
  for (auto _ : state) {
    const Bytes dict = build_dict(words);
    bytes = dict.size();
    benchmark::DoNotOptimize(dict.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(words.size()));
  state.counters["terms"] = static_cast<double>(words.size());
  // The size of the whole finished dictionary divided by the terms, so fixed overhead is spread
  // over them as well.
  state.counters["bytes_per_term"] = static_cast<double>(bytes) / static_cast<double>(words.size());
}

void BM_LookupHit(benchmark::State& state) {
  const std::vector<std::string>& words = bench::wiki_distinct_words();
  const Bytes bytes = build_dict(words);
  const td::TermDictionary dict = open_dict(bytes);
  // At most 65536 probes, drawn and copied before timing, so the loop does lookups only.
  const std::vector<std::string> probes = shuffled(words, 1 << 16);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& w : probes) {
      auto info = dict.get(w);
      // A failed lookup and an absent term both add 0, so neither stops the run. Reading doc_freq
      // makes the loop use the term info it fetched.
      sum += info.is_ok() && info->has_value() ? (*info)->doc_freq : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(probes.size()));
}

void BM_LookupMiss(benchmark::State& state) {
  const std::vector<std::string>& words = bench::wiki_distinct_words();
  const Bytes bytes = build_dict(words);
  const td::TermDictionary dict = open_dict(bytes);
  std::vector<std::string> probes = shuffled(words, 1 << 16);
  // Only the last byte changes, so "house" becomes "hous~" and the lookup still shares the prefix
  // of a real term before it fails. back needs a non-empty word.
  for (std::string& w : probes) w.back() = '~';  // after every letter and digit: absent
  for (auto _ : state) {
    uint64_t found = 0;
    for (const std::string& w : probes) {
      // Asks for the ordinal only, whereas BM_LookupHit fetches the term info, so the two rates
      // differ by more than hit against miss.
      auto ord = dict.term_ord(w);
      found += ord.is_ok() && ord->has_value();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(probes.size()));
}

void BM_TermInfoFromOrd(benchmark::State& state) {
  const std::vector<std::string>& words = bench::wiki_distinct_words();
  const Bytes bytes = build_dict(words);
  const td::TermDictionary dict = open_dict(bytes);
  std::vector<td::TermOrdinal> ords(1 << 16);
  std::mt19937_64 rng(9);
  // Ordinals run from 0 to num_terms - 1, so the modulus keeps each draw valid; repeats are
  // possible.
  for (td::TermOrdinal& o : ords) o = rng() % dict.num_terms();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const td::TermOrdinal o : ords) {
      auto info = dict.term_info_from_ord(o);
      sum += info.is_ok() ? info->postings_range.start : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ords.size()));
}

void BM_StreamAll(benchmark::State& state) {
  const std::vector<std::string>& words = bench::wiki_distinct_words();
  const Bytes bytes = build_dict(words);
  const td::TermDictionary dict = open_dict(bytes);
  for (auto _ : state) {
    // A stream is used up by one walk, so each pass opens a new one.
    auto stream = dict.stream();
    uint64_t sum = 0;
    while (stream->advance()) sum += stream->value().doc_freq + stream->key().size();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(words.size()));
}

// Opening the dictionary over bytes in memory, as a segment reader opens
// each field's section.
void BM_Open(benchmark::State& state) {
  const std::vector<std::string>& words = bench::wiki_distinct_words();
  // The dictionary is built once outside the loop, and each pass opens it from the same slice, so
  // only the open is timed.
  const kestrix_common::FileSlice slice(kestrix_common::SharedBytes(build_dict(words)));
  for (auto _ : state) {
    auto dict = td::TermDictionary::open(slice);
    if (dict.is_err()) std::abort();
    benchmark::DoNotOptimize(dict->num_terms());
  }
}

// The terms a regular expression accepts, with their term infos.
void BM_Regex(benchmark::State& state, const char* pattern) {
  const std::vector<std::string>& words = bench::wiki_distinct_words();
  const Bytes bytes = build_dict(words);
  const td::TermDictionary dict = open_dict(bytes);
  auto regex = kestrix_fst::regex::Regex::create(pattern, 10u << 20);
  if (regex.is_err()) std::abort();
  // The expression is compiled once and shared, so the passes time the search and not the
  // compilation.
  const kestrix_fst::SharedAutomaton<kestrix_fst::regex::Regex> automaton(
      std::make_shared<const kestrix_fst::regex::Regex>(std::move(regex).value()));
  uint64_t matches = 0;
  for (auto _ : state) {
    auto stream = dict.search(automaton).into_stream();
    // Counters start afresh in each pass, so matches ends up as the number of terms of one pass
    // and not a total.
    uint64_t n = 0, sum = 0;
    while (stream->advance()) {
      ++n;
      sum += stream->value().doc_freq;
    }
    // The loop also ends when the stream fails, and a short walk would look like a fast one, so
    // the status is checked.
    if (stream->status().is_err()) std::abort();
    matches = n;
    benchmark::DoNotOptimize(sum);
  }
  state.counters["matches"] = static_cast<double>(matches);
}

// Two segments holding the even and the odd words, merged.
void BM_MergeTwo(benchmark::State& state) {
  const std::vector<std::string>& words = bench::wiki_distinct_words();
  std::vector<std::string> halves[2];
  // Taking alternate words keeps both halves sorted, as build_dict needs, and leaves no word in
  // common. Five words split into three and two.
  for (size_t i = 0; i < words.size(); ++i) halves[i % 2].push_back(words[i]);
  const Bytes bytes[2] = {build_dict(halves[0]), build_dict(halves[1])};
  const td::TermDictionary dicts[2] = {open_dict(bytes[0]), open_dict(bytes[1])};
  for (auto _ : state) {
    // The merger takes the streams over, so they are opened again in each pass and that cost is
    // timed too.
    std::vector<td::TermStreamer<>> streams;
    for (const td::TermDictionary& d : dicts) streams.push_back(d.stream().value());
    td::TermMerger merger(std::move(streams));
    // As the halves share no word, each merged term should match one segment, which brings n to
    // the number of words.
    uint64_t n = 0;
    while (merger.advance()) n += merger.matching_segments().size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(words.size()));
}

BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupHit);
BENCHMARK(BM_LookupMiss);
BENCHMARK(BM_TermInfoFromOrd);
BENCHMARK(BM_StreamAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeTwo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Unit(benchmark::kMicrosecond);
// The second argument only labels the case in the output; the third is the pattern handed to
// BM_Regex.
BENCHMARK_CAPTURE(BM_Regex, tion, ".*tion")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Regex, a_b_c, "a.*b.*c")->Unit(benchmark::kMicrosecond);
// The doubled backslash is C++ escaping; the expression itself reads \p{L}+.
BENCHMARK_CAPTURE(BM_Regex, letters, "\\p{L}+")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Regex, four_digits, "[0-9]{4}")->Unit(benchmark::kMicrosecond);

}  // namespace
