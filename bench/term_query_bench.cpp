// Term queries over one segment of Wikipedia passages (body indexed with
// frequencies and norms): top 10 with block-max pruning against the
// exhaustive loop over the same scorer, and the count from the term
// dictionary against counting the postings, for three terms in each of
// three document-frequency bands (ranks 0-2, 200-202, 5000-5002). The
// counter "blocks" is the postings blocks decoded per query.
// links: kestrix kestrix_testing
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_index.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/collector/top_n_computer.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/statistics_testing.h"
#include "kestrix/query/term_weight.h"

namespace {

using kestrix::DocId;
using kestrix::Score;
using kestrix::index::SegmentReader;
using kestrix::query::TermScorer;
using kestrix::query::TermWeight;
using kestrix::schema::Field;
using kestrix::schema::IndexRecordOption;
using kestrix::schema::Term;
namespace testutil = kestrix::index::testutil;

using bench::check;

// The fixture's schema has a single field, added first, so its id is 0. Terms built with another
// id would not address the body.
const Field BODY(0);

// Indexes the passages, then counts document frequencies again from the raw text to choose terms
// by rank. The chosen terms become ready weights in bands, so the benchmarks time neither term
// selection nor the scoring statistics.
struct Fixture {
  Fixture() {
    root = bench::temp_root("kx-termquery-bench-");
    kestrix::schema::SchemaBuilder builder;
    kestrix::schema::TextOptions text;
    // The weights below ask for the same record option, so change both together.
    text.indexing = kestrix::schema::TextFieldIndexing{}.set_record(IndexRecordOption::WithFreqs);
    check(builder.add_text_field("body", text).is_ok());
    index.emplace(bench::passage_body_index(root, std::move(builder).build(), 16u << 20));
    // The same size argument went to the index above, so that the frequencies are counted over the
    // passages that were indexed.
    const std::vector<bench::TitledPassage>& passages = bench::wiki_titled_passages(16u << 20);
    std::map<std::string, size_t> doc_freqs;
    for (const bench::TitledPassage& p : passages) {
      std::vector<std::string> words;
      std::string word;
      // The added space ends a word that runs up to the end of the text; without it that last word
      // would be lost. "Red fox" yields "red" and "fox".
      for (char ch : p.text + " ") {
        // The cast is needed because isalnum and tolower are undefined for negative values, which
        // a plain char can hold for bytes outside ASCII.
        if (std::isalnum(static_cast<unsigned char>(ch))) {
          word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else if (!word.empty()) {
          words.push_back(std::move(word));
          // A moved-from string has an unspecified value, so it is cleared before the next word is
          // gathered.
          word.clear();
        }
      }
      // Reduces the passage to its distinct words, so each counts once however often it occurs. "a
      // b a" adds one to "a" and one to "b", which makes the totals document frequencies, not term
      // frequencies.
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      for (const std::string& w : words) ++doc_freqs[w];
    }
    num_docs = passages.size();
    auto opened = index->open_reader(0);
    check(opened.is_ok());
    reader.emplace(std::move(opened).value());
    statistics.emplace(std::vector<SegmentReader>{*reader});

    std::vector<std::pair<size_t, std::string>> by_df;
    // With the count first in the pair, the descending sort ranks by frequency. Equal counts fall
    // back to the word, also descending, so the ranks are the same on every run over the same
    // text.
    for (auto& [w, n] : doc_freqs) by_df.emplace_back(n, w);
    std::sort(by_df.begin(), by_df.end(), std::greater<>());
    const size_t ranks[3][3] = {{0, 1, 2}, {200, 201, 202}, {5000, 5001, 5002}};
    for (int b = 0; b < 3; ++b) {
      for (size_t r : ranks[b]) {
        // at throws when the rank does not exist, so the text must hold at least 5003 distinct
        // words.
        const Term term = Term::from_field_text(BODY, by_df.at(r).second);
        const std::array<Term, 1> terms = {term};
        // The weight is computed from the segment's statistics, so those must be in place before
        // this loop.
        auto bm25 = kestrix::query::Bm25Weight::for_terms(*statistics, terms);
        check(bm25.is_ok());
        bands[b].emplace_back(term, IndexRecordOption::WithFreqs, std::move(bm25).value(), true);
      }
    }
  }
  ~Fixture() {
    reader.reset();
    index.reset();
    // Passing an error_code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::filesystem::path root;
  // The optionals let the constructor body fill these members in turn, each from the one before,
  // and let the destructor release them early.
  std::optional<testutil::TestIndex> index;
  std::optional<SegmentReader> reader;
  std::optional<kestrix::query::testutil::SegmentStatistics> statistics;
  std::vector<TermWeight> bands[3];
  size_t num_docs = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The index must be 0, 1 or 2, in the order of the rank bands; nothing checks it.
const char* band_name(int64_t which) {
  static const char* names[] = {"very_common", "common", "rare"};
  return names[which];
}

// Top 10 of one term, pruned or through the default loop; gives the blocks
// decoded.
uint32_t top10(const TermWeight& weight, const SegmentReader& reader, bool prune) {
  // Each query gets a new scorer, so the block count read at the end belongs to this query alone.
  auto scorer = weight.specialized_scorer(reader, 1.0f);
  check(scorer.is_ok());
  kestrix::collector::TopNComputer<DocId> computer(10, reader.max_doc());
  const Score lowest = std::numeric_limits<Score>::lowest();
  // Offers the hit first and then returns the threshold, so the caller's loop goes on with a bound
  // that already reflects this document. While the computer has no threshold yet, the lowest score
  // is returned and no document is held back.
  auto callback = [&](DocId doc, Score score) {
    computer.offer(score, doc);
    return computer.threshold().value_or(lowest);
  };
  if (prune) {
    // Both loops receive the same scorer type, start value and callback, so the difference in time
    // and blocks comes from the loop alone.
    kestrix::query::for_each_pruning_term_scorer(*scorer, lowest, callback);
  } else {
    kestrix::query::for_each_pruning_scorer(*scorer, lowest, callback);
  }
  auto hits = std::move(computer).into_sorted();
  // Sorting the hits is part of the timed query; this keeps the result from being dropped as
  // unused.
  benchmark::DoNotOptimize(hits);
  return scorer->postings().block_cursor().num_blocks_decoded();
}

void BM_TermTop10(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<TermWeight>& weights = f.bands[state.range(0)];
  const bool prune = state.range(1) != 0;
  state.SetLabel(std::string(band_name(state.range(0))) + (prune ? "/pruned" : "/exhaustive"));
  uint64_t blocks = 0;
  uint64_t queries = 0;
  for (auto _ : state) {
    for (const TermWeight& weight : weights) {
      blocks += top10(weight, *f.reader, prune);
      ++queries;
    }
  }
  // The mean over all queries of the band. Terms that decode 30, 6 and 3 blocks give 13, so one
  // frequent term can dominate the figure.
  state.counters["blocks"] = static_cast<double>(blocks) / static_cast<double>(queries);
  state.SetItemsProcessed(static_cast<int64_t>(queries));
}
BENCHMARK(BM_TermTop10)->ArgsProduct({{0, 1, 2}, {0, 1}});

// Through the collector and the weight, as a search runs it.
void BM_TermTop10Collector(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<TermWeight>& weights = f.bands[state.range(0)];
  state.SetLabel(band_name(state.range(0)));
  // The collector is built once and reused, so the loop times only the collection over the
  // segment.
  auto top = kestrix::collector::TopDocs::with_limit(10);
  check(top.is_ok());
  for (auto _ : state) {
    for (const TermWeight& weight : weights) {
      auto hits = top->collect_segment(weight, 0, *f.reader);
      benchmark::DoNotOptimize(hits);
    }
  }
  // Each iteration runs one query per weight, so the item rate is queries per second and can be
  // compared with BM_TermTop10.
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(weights.size()));
}
BENCHMARK(BM_TermTop10Collector)->DenseRange(0, 2);

void BM_TermCount(benchmark::State& state) {
  Fixture& f = fixture();
  const std::vector<TermWeight>& weights = f.bands[state.range(0)];
  const bool dictionary = state.range(1) != 0;
  state.SetLabel(std::string(band_name(state.range(0))) +
                 (dictionary ? "/dictionary" : "/postings"));
  uint64_t total = 0;
  for (auto _ : state) {
    for (const TermWeight& weight : weights) {
      if (dictionary) {
        // This path asks the weight for the count without building a scorer here.
        auto n = weight.count(*f.reader);
        check(n.is_ok());
        total += *n;
      } else {
        // A new scorer for each count puts the cost of opening the postings into the measurement
        // along with the counting.
        auto scorer = weight.specialized_scorer(*f.reader, 1.0f);
        check(scorer.is_ok());
        total += scorer->count_including_deleted();
      }
    }
  }
  // The total grows over all iterations and serves only to keep the counts from being optimised
  // away.
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(weights.size()));
}
BENCHMARK(BM_TermCount)->ArgsProduct({{0, 1, 2}, {0, 1}});

}  // namespace
