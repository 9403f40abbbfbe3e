// Collection and scoring costs on one core: TopNComputer offers per second
// for n = 10 and n = 1,000 over random scores (in doc order, as a segment
// offers them, and in random order), and the cost of scoring one match with
// a BM25 weight (random fieldnorm ids and small term frequencies).
// links: kestrix
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kestrix/collector/top_n_computer.h"
#include "kestrix/query/bm25.h"

namespace {

using kestrix::DocId;
using kestrix::Score;
using kestrix::collector::TopNComputer;

constexpr size_t NUM_OFFERS = 1 << 20;

const std::vector<Score>& random_scores() {
  static const std::vector<Score> scores = [] {
    std::mt19937 rng(7);
    std::uniform_real_distribution<Score> score(0.0f, 20.0f);
    std::vector<Score> out(NUM_OFFERS);
    for (Score& s : out) s = score(rng);
    return out;
  }();
  return scores;
}

void BM_TopNOffers(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const std::vector<Score>& scores = random_scores();
  for (auto _ : state) {
    TopNComputer<DocId> computer(n, scores.size());
    for (DocId doc = 0; doc < scores.size(); ++doc) computer.offer(scores[doc], doc);
    auto hits = std::move(computer).into_sorted();
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * scores.size()));
}
BENCHMARK(BM_TopNOffers)->Arg(10)->Arg(1000);

// Ascending scores: every offer enters, the worst case of the buffer.
void BM_TopNOffersAscending(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    TopNComputer<DocId> computer(n, NUM_OFFERS);
    for (DocId doc = 0; doc < NUM_OFFERS; ++doc) computer.offer(static_cast<Score>(doc), doc);
    auto hits = std::move(computer).into_sorted();
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * NUM_OFFERS));
}
BENCHMARK(BM_TopNOffersAscending)->Arg(10)->Arg(1000);

void BM_Bm25Score(benchmark::State& state) {
  const kestrix::query::Bm25Weight weight =
      kestrix::query::Bm25Weight::for_one_term(1234, 1000000, 57.3f).boost_by(1.5f);
  std::mt19937 rng(11);
  std::vector<uint8_t> ids(4096);
  std::vector<uint32_t> tfs(4096);
  for (size_t i = 0; i < ids.size(); ++i) {
    ids[i] = static_cast<uint8_t>(rng() % 80);
    tfs[i] = 1 + rng() % 8;
  }
  for (auto _ : state) {
    Score sum = 0.0f;
    for (size_t i = 0; i < ids.size(); ++i) sum += weight.score(ids[i], tfs[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_Bm25Score);

}  // namespace
