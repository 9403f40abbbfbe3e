// Boolean queries of two terms over one segment of Wikipedia passages (body
// indexed with frequencies): top 10 hits of OR (Should, Should) with
// block-max pruning against the exhaustive loop over the same union, top 10
// of AND (Must, Must), and counts of both. Term pairs from frequent to rare.
// links: kestrix kestrix_testing
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_index.h"
#include "kestrix/collector/count.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/boolean_weight.h"
#include "kestrix/query/statistics_testing.h"
#include "kestrix/query/term_weight.h"

namespace {

using kestrix::DocId;
using kestrix::Score;
using kestrix::index::SegmentReader;
using kestrix::query::BooleanWeight;
using kestrix::query::Occur;
using kestrix::query::Scorer;
using kestrix::query::SumCombiner;
using kestrix::query::TermWeight;
using kestrix::query::Weight;
using kestrix::schema::IndexRecordOption;
using kestrix::schema::Term;
namespace testutil = kestrix::index::testutil;

using bench::check;

// The benchmark argument is an index into this table, so the DenseRange(0, 2) registrations must
// change when a pair is added or removed.
const std::array<std::array<const char*, 2>, 3> PAIRS = {{
    {"the", "of"},
    {"city", "river"},
    {"music", "war"},
}};

// Owns the temporary folder, the index in it and what is derived from them. The order of
// construction matters: the index is written under root, the reader opens its segment, and the
// statistics are made from that reader.
struct Fixture {
  Fixture() {
    root = bench::temp_root("kx-boolean-bench-");
    kestrix::schema::SchemaBuilder builder;
    const kestrix::schema::TextOptions text{
        .indexing = kestrix::schema::TextFieldIndexing{}.set_record(IndexRecordOption::WithFreqs)};
    auto field = builder.add_text_field("body", text);
    check(field.is_ok());
    // The field handle is kept because term_weight() needs it to build terms for "body".
    body = *field;
    index.emplace(bench::passage_body_index(root, std::move(builder).build(), 16u << 20));
    auto opened = index->open_reader(0);
    check(opened.is_ok());
    reader.emplace(std::move(opened).value());
    // The statistics cover just the one segment that the benchmarks search.
    statistics.emplace(std::vector<SegmentReader>{*reader});
  }
  ~Fixture() {
    // The reader and the index are let go before their folder is deleted. The error_code overload
    // reports a failed removal without throwing, which matters in a destructor.
    reader.reset();
    index.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Builds a BM25 weight for one word from the segment's statistics. Terms are made from the word
  // as given, without an analyzer here, so the words in PAIRS must be written as they are indexed.
  std::unique_ptr<Weight> term_weight(const char* word) const {
    const std::array<Term, 1> terms = {Term::from_field_text(body, word)};
    auto similarity = kestrix::query::Bm25Weight::for_terms(*statistics, terms);
    check(similarity.is_ok());
    return std::make_unique<TermWeight>(terms[0], IndexRecordOption::WithFreqs,
                                        std::move(similarity).value(), true);
  }
  // Combines the two words of a pair under the same occur. The number after the clauses goes with
  // it: 1 for Should, 0 for Must. Calling this with another Occur would take the 0 branch, so
  // check that argument first.
  std::unique_ptr<Weight> boolean(size_t pair, Occur occur) const {
    std::vector<BooleanWeight::Clause> clauses;
    clauses.emplace_back(occur, term_weight(PAIRS[pair][0]));
    clauses.emplace_back(occur, term_weight(PAIRS[pair][1]));
    return std::make_unique<BooleanWeight>(std::move(clauses), occur == Occur::Should ? 1 : 0, true,
                                           [] { return SumCombiner(); });
  }

  std::filesystem::path root;
  kestrix::schema::Field body{0};
  std::optional<testutil::TestIndex> index;
  std::optional<SegmentReader> reader;
  std::optional<kestrix::query::testutil::SegmentStatistics> statistics;
};

// Built on the first call and kept until the program ends. The benchmarks call it before their
// timed loops, so indexing is not part of the figures.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The same weight without its own pruning: the default loop over its scorer.
class Exhaustive final : public Weight {
 public:
  // Keeps a reference only, so the wrapped weight must outlive this object.
  explicit Exhaustive(const Weight& inner) : inner_(inner) {}
  // Only scorer() and explain() are forwarded. Passing on a collecting or counting method of the
  // inner weight as well could bring its own loop back and spoil the comparison.
  kestrix::KestrixResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                         Score boost) const override {
    return inner_.scorer(reader, boost);
  }
  kestrix::KestrixResult<kestrix::query::Explanation> explain(const SegmentReader& reader,
                                                              DocId doc) const override {
    return inner_.explain(reader, doc);
  }

 private:
  const Weight& inner_;
};

// The caller hands in a finished weight, so the timed part is the call to collect_segment and the
// release of its hits, not the BM25 setup.
void run_top10(benchmark::State& state, const Weight& weight) {
  const Fixture& f = fixture();
  auto top = kestrix::collector::TopDocs::with_limit(10);
  check(top.is_ok());
  for (auto _ : state) {
    auto hits = top->collect_segment(weight, 0, *f.reader);
    check(hits.is_ok());
    benchmark::DoNotOptimize(hits);
  }
  // Labels the row with the words searched: argument 1 gives "city river".
  state.SetLabel(std::string(PAIRS[static_cast<size_t>(state.range(0))][0]) + " " +
                 PAIRS[static_cast<size_t>(state.range(0))][1]);
}

void BM_Top10OrPruned(benchmark::State& state) {
  const auto weight = fixture().boolean(static_cast<size_t>(state.range(0)), Occur::Should);
  run_top10(state, *weight);
}
void BM_Top10OrExhaustive(benchmark::State& state) {
  const auto weight = fixture().boolean(static_cast<size_t>(state.range(0)), Occur::Should);
  // The weight has the same clauses as in BM_Top10OrPruned, so the two rows differ in the
  // collecting loop and not in the query. The temporary wrapper lives until run_top10 returns.
  run_top10(state, Exhaustive(*weight));
}
void BM_Top10And(benchmark::State& state) {
  const auto weight = fixture().boolean(static_cast<size_t>(state.range(0)), Occur::Must);
  run_top10(state, *weight);
}

// Each iteration counts the same query over the same segment, so the value left from the last one
// serves as the "matches" counter.
void run_count(benchmark::State& state, Occur occur) {
  const Fixture& f = fixture();
  const auto weight = f.boolean(static_cast<size_t>(state.range(0)), occur);
  uint64_t n = 0;
  for (auto _ : state) {
    auto counted = kestrix::collector::Count().collect_segment(*weight, 0, *f.reader);
    check(counted.is_ok());
    n = *counted;
    benchmark::DoNotOptimize(n);
  }
  state.counters["matches"] = static_cast<double>(n);
}
void BM_CountOr(benchmark::State& state) { run_count(state, Occur::Should); }
void BM_CountAnd(benchmark::State& state) { run_count(state, Occur::Must); }

// DenseRange includes both ends, so each benchmark runs for pairs 0, 1 and 2.
BENCHMARK(BM_Top10OrPruned)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Top10OrExhaustive)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Top10And)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountOr)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountAnd)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
