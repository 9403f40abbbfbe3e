// Analysis speed of the registered analyzers over English Wikipedia text, one
// paragraph per analysed value as the segment writer would see it, on one
// thread: tokens and bytes per second per core, and heap allocations per
// token (counted by the replaced global operator new).
// links: kestrix
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench_data.h"
#include "kestrix/tokenizer/tokenizer_manager.h"

// The replaced operator new below allocates with malloc, so its deletes free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> allocations{0};

const std::vector<std::string_view>& paragraphs() {
  static const std::vector<std::string_view> lines = [] {
    const std::string& text = bench::wiki_text(32u << 20);
    std::vector<std::string_view> out;
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      out.emplace_back(text.data() + from, end - from);
      from = end + 1;
    }
    return out;
  }();
  return lines;
}

void analyze(benchmark::State& state, const char* name) {
  const std::vector<std::string_view>& lines = paragraphs();
  uint64_t bytes_per_pass = 0;
  for (std::string_view line : lines) bytes_per_pass += line.size();
  kestrix::tokenizer::TokenizerManager manager;
  kestrix::tokenizer::TextAnalyzer analyzer = *manager.get(name);

  uint64_t tokens = 0;
  uint64_t checksum = 0;
  uint64_t allocations_before = 0;
  uint64_t passes = 0;
  for (auto _ : state) {
    // The first pass grows the buffers; the rest are the steady state.
    if (passes == 1) allocations_before = allocations.load(std::memory_order_relaxed);
    for (std::string_view line : lines) {
      kestrix::tokenizer::BoxTokenStream stream = analyzer.token_stream(line);
      while (stream->advance()) {
        checksum += stream->token().text.size();
        ++tokens;
      }
    }
    ++passes;
  }
  benchmark::DoNotOptimize(checksum);
  const uint64_t steady_allocations =
      allocations.load(std::memory_order_relaxed) - allocations_before;
  const double steady_tokens = passes > 1 ? static_cast<double>(tokens) * (passes - 1) / passes : 0;
  const double steady_texts = static_cast<double>(lines.size()) * (passes > 1 ? passes - 1 : 0);
  state.SetBytesProcessed(static_cast<int64_t>(bytes_per_pass * passes));
  state.SetItemsProcessed(static_cast<int64_t>(tokens));
  state.counters["tokens/s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  // Steady-state heap allocations beyond the one boxed stream per text.
  state.counters["allocs/token"] =
      steady_tokens > 0 ? (static_cast<double>(steady_allocations) - steady_texts) / steady_tokens
                        : 0;
}

BENCHMARK_CAPTURE(analyze, default, "default")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(analyze, en_stem, "en_stem")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(analyze, whitespace, "whitespace")->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(analyze, raw, "raw")->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
