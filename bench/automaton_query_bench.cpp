// The regex, prefix and fuzzy queries over one segment of Wikipedia passages
// (8 MiB of text, body through the default analyzer, basic postings): each
// iteration builds the query's weight and the segment's bit set, so the
// figures hold the dictionary walk, the postings reads and, for the fuzzy
// query, the DFA build (the builders are built before timing). Counters:
// the matching documents and the field's distinct terms.
// links: kestrix kestrix_testing
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_index.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/fuzzy_term_query.h"
#include "kestrix/query/regex_query.h"
#include "kestrix_fst/regex/syntax/parser.h"

namespace {

using kestrix::index::SegmentReader;
using kestrix::query::FuzzyTermQuery;
using kestrix::query::RegexQuery;
using kestrix::query::ScoringContext;
using kestrix::query::Weight;
using kestrix::schema::Field;
using kestrix::schema::Term;
namespace testutil = kestrix::index::testutil;

using bench::check;

const Field BODY(0);

struct Fixture {
  Fixture() {
    root = bench::temp_root("kx-autoq-bench-");
    kestrix::schema::SchemaBuilder builder;
    check(
        builder.add_text_field("body", {.indexing = kestrix::schema::TextFieldIndexing{}}).is_ok());
    index.emplace(bench::passage_body_index(root, std::move(builder).build(), 8u << 20));
    auto opened = index->open_reader(0);
    check(opened.is_ok());
    reader.emplace(std::move(opened).value());
    auto inverted = reader->inverted_index(BODY);
    check(inverted.is_ok());
    num_terms = static_cast<double>((*inverted)->terms().num_terms());
  }
  ~Fixture() {
    reader.reset();
    index.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root;
  std::optional<testutil::TestIndex> index;
  std::optional<SegmentReader> reader;
  double num_terms = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const kestrix::query::Query& query) {
  Fixture& f = fixture();
  const auto context = ScoringContext::disabled(f.index->schema());
  uint32_t matches = 0;
  for (auto _ : state) {
    auto weight = query.weight(context);
    check(weight.is_ok());
    auto count = (*weight)->count(*f.reader);
    check(count.is_ok());
    matches = count.value();
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = matches;
  state.counters["terms"] = f.num_terms;
}

// Prefixes of 1 to 4 letters: "t", "th", "the", "ther".
void BM_PrefixQuery(benchmark::State& state) {
  const std::string prefix = std::string("ther").substr(0, static_cast<size_t>(state.range(0)));
  auto query = RegexQuery::from_pattern(kestrix_fst::regex::syntax::escape(prefix) + ".*", BODY);
  check(query.is_ok());
  run(state, *query);
}
BENCHMARK(BM_PrefixQuery)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);

void BM_RegexQuery(benchmark::State& state) {
  static const char* const PATTERNS[] = {".*tion", "[0-9]{4}", "a.*b.*c"};
  auto query = RegexQuery::from_pattern(PATTERNS[state.range(0)], BODY);
  check(query.is_ok());
  state.SetLabel(PATTERNS[state.range(0)]);
  run(state, *query);
}
BENCHMARK(BM_RegexQuery)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Distance 1 and 2, whole terms and prefixes, with swaps as one edit.
void BM_FuzzyQuery(benchmark::State& state) {
  const auto distance = static_cast<uint8_t>(state.range(0));
  const bool prefix = state.range(1) == 1;
  kestrix::query::AUTOMATON_BUILDER.get(distance, true);
  const FuzzyTermQuery query(Term::from_field_text(BODY, "inforamtion"), distance, true, prefix);
  state.SetLabel(prefix ? "inforamtion, prefix" : "inforamtion");
  run(state, query);
}
BENCHMARK(BM_FuzzyQuery)->ArgsProduct({{1, 2}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace
