// Phrase queries over one segment of Wikipedia passages (body indexed with
// positions and norms): top 10 through the collector, exact and with slop
// 2, and the count without scoring, for two- and three-word phrases in two
// bands of frequency (the most frequent ones, and ranks 200-202 among
// word pairs, 100-102 among triples, counted over the passages' words). The
// counter "matches" is the documents a query matches.
// links: kestrix kestrix_testing
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_data.h"
#include "bench_index.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/phrase_weight.h"
#include "kestrix/query/statistics_testing.h"

namespace {

using kestrix::DocId;
using kestrix::Score;
using kestrix::index::SegmentReader;
using kestrix::query::PhraseWeight;
using kestrix::schema::Field;
using kestrix::schema::IndexRecordOption;
using kestrix::schema::Term;
namespace testutil = kestrix::index::testutil;

using bench::check;

// Measures phrase queries against one on-disk segment. A fixture, built on first use and shared by
// the benchmarks, writes the index, opens its reader and picks the phrases to search by counting
// word sequences in passage text. Each benchmark turns one group of three phrases into weights
// before its timed loop, then runs them one after another over the shared reader. BODY has to be
// the id of the field the fixture's schema adds first, since the terms are built from it.
const Field BODY(0);

// The lower-cased ASCII words of a text, split at everything else.
std::vector<std::string> words_of(const std::string& text) {
  // A word ends only when a separator follows it, so the loop runs over the text plus one space;
  // without it a word that closes the text would be lost. "Don't 2nd" gives "don", "t", "2nd".
  std::vector<std::string> words;
  std::string word;
  for (char ch : text + " ") {
    // The cast matters because std::isalnum is undefined for negative values, which bytes above
    // 127 become where char is signed.
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string is valid but its content is unspecified, so it is cleared before the
      // next word is collected.
      word.clear();
    }
  }
  return words;
}

// The phrases of n words at the given ranks of frequency.
std::vector<std::vector<std::string>> ranked_phrases(
    const std::vector<std::vector<std::string>>& docs, size_t n, const std::vector<size_t>& ranks) {
  // Counts occurrences, not documents: a phrase found twice in one paragraph adds two.
  std::map<std::vector<std::string>, size_t> counts;
  for (const std::vector<std::string>& words : docs) {
    // Written as i + n <= size because size - n would wrap around for a text shorter than the
    // phrase. Three words with n = 2 give the starts 0 and 1; one word gives none.
    for (size_t i = 0; i + n <= words.size(); ++i) {
      ++counts[std::vector<std::string>(words.begin() + static_cast<ptrdiff_t>(i),
                                        words.begin() + static_cast<ptrdiff_t>(i + n))];
    }
  }
  std::vector<std::pair<size_t, std::vector<std::string>>> by_count;
  for (auto& [phrase, count] : counts) by_count.emplace_back(count, phrase);
  // Descending by count, and for equal counts by descending phrase, so ranks are the same on each
  // run over the same text.
  std::sort(by_count.begin(), by_count.end(), std::greater<>());
  std::vector<std::vector<std::string>> out;
  // Ranks count from 0. at() throws if there are fewer distinct phrases than a rank needs.
  for (size_t rank : ranks) out.push_back(by_count.at(rank).second);
  return out;
}

struct Fixture {
  Fixture() {
    root = bench::temp_root("kx-phrasequery-bench-");
    kestrix::schema::SchemaBuilder builder;
    kestrix::schema::TextOptions text;
    text.indexing =
        kestrix::schema::TextFieldIndexing{}.set_record(IndexRecordOption::WithFreqsAndPositions);
    check(builder.add_text_field("body", text).is_ok());
    index.emplace(bench::passage_body_index(root, std::move(builder).build(), 16u << 20));
    std::vector<std::vector<std::string>> docs;
    // The size argument is the one passed to the index build above; keep the two equal so phrases
    // are ranked over as much text as was asked for there.
    for (const bench::TitledPassage& p : bench::wiki_titled_passages(16u << 20)) {
      docs.push_back(words_of(p.text));
    }
    auto opened = index->open_reader(0);
    check(opened.is_ok());
    reader.emplace(std::move(opened).value());
    // BM25 statistics are taken from this one reader, so scores depend on this segment alone.
    statistics.emplace(std::vector<SegmentReader>{*reader});
    // Indexed by phrase length minus 2, then by band. Triples use lower ranks than pairs in the
    // second band.
    const std::vector<size_t> bands[2][2] = {{{0, 1, 2}, {200, 201, 202}},
                                             {{0, 1, 2}, {100, 101, 102}}};
    for (size_t length = 2; length <= 3; ++length) {
      for (size_t band = 0; band < 2; ++band) {
        phrases[length - 2][band] = ranked_phrases(docs, length, bands[length - 2][band]);
      }
    }
  }
  ~Fixture() {
    reader.reset();
    index.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // The weights of one group, scored or not, with the slop.
  std::vector<std::unique_ptr<PhraseWeight>> weights(size_t length, size_t band, bool scoring,
                                                     uint32_t slop) const {
    // The length must be 2 or 3 and the band 0 or 1; they index the array unchecked. New weights
    // are built on each call and belong to the caller.
    std::vector<std::unique_ptr<PhraseWeight>> out;
    for (const std::vector<std::string>& words : phrases[length - 2][band]) {
      std::vector<std::pair<size_t, Term>> terms;
      std::vector<Term> plain;
      for (size_t i = 0; i < words.size(); ++i) {
        // Each term is paired with its offset in the phrase, so a three-word phrase gets the
        // offsets 0, 1, 2. The same terms without offsets go into a second list for the BM25
        // weight.
        terms.emplace_back(i, Term::from_field_text(BODY, words[i]));
        plain.push_back(terms.back().second);
      }
      // Stays empty for an unscored query, and the phrase weight is then built without BM25.
      std::optional<kestrix::query::Bm25Weight> bm25;
      if (scoring) {
        auto built = kestrix::query::Bm25Weight::for_terms(*statistics, plain);
        check(built.is_ok());
        bm25.emplace(std::move(built).value());
      }
      out.push_back(std::make_unique<PhraseWeight>(std::move(terms), std::move(bm25), slop));
    }
    return out;
  }

  std::filesystem::path root;
  std::optional<testutil::TestIndex> index;
  std::optional<SegmentReader> reader;
  std::optional<kestrix::query::testutil::SegmentStatistics> statistics;
  // First index is the phrase length minus 2, second the band; each cell holds three phrases.
  std::vector<std::vector<std::string>> phrases[2][2];
};

// Built on the first call, which the benchmarks make before their timed loops, and destroyed at
// exit, when the directory is removed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string label(const Fixture& f, size_t length, size_t band) {
  // The label shows which phrases were run, in the form: mid: "a b" "c d" "e f".
  std::string text = band == 0 ? "frequent:" : "mid:";
  for (const std::vector<std::string>& words : f.phrases[length - 2][band]) {
    text += " \"";
    for (size_t i = 0; i < words.size(); ++i) text += (i > 0 ? " " : "") + words[i];
    text += "\"";
  }
  return text;
}

// Args: words (2, 3), band (0, 1), slop.
void BM_PhraseTop10(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto length = static_cast<size_t>(state.range(0));
  const auto band = static_cast<size_t>(state.range(1));
  const auto slop = static_cast<uint32_t>(state.range(2));
  // Built before the loop, so making terms and BM25 weights isn't part of the measured time.
  const std::vector<std::unique_ptr<PhraseWeight>> weights = f.weights(length, band, true, slop);
  state.SetLabel(label(f, length, band));
  auto top = kestrix::collector::TopDocs::with_limit(10);
  check(top.is_ok());
  for (auto _ : state) {
    for (const std::unique_ptr<PhraseWeight>& weight : weights) {
      auto hits = top->collect_segment(*weight, 0, *f.reader);
      check(hits.is_ok());
      benchmark::DoNotOptimize(hits);
    }
  }
  // Matches are counted once, after the timed loop, with a separate unscored pass over the same
  // weights.
  uint64_t matches = 0;
  for (const std::unique_ptr<PhraseWeight>& weight : weights) {
    auto n = weight->count(*f.reader);
    check(n.is_ok());
    matches += *n;
  }
  // An average per phrase: matches of 30, 60 and 90 are reported as 60.
  state.counters["matches"] = static_cast<double>(matches) / static_cast<double>(weights.size());
  // An item is one query, three per iteration.
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(weights.size()));
}
// Eight runs: two lengths, two bands, and slop 0 (exact) or 2.
BENCHMARK(BM_PhraseTop10)->ArgsProduct({{2, 3}, {0, 1}, {0, 2}});

// Args: words (2, 3), band (0, 1).
void BM_PhraseCount(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto length = static_cast<size_t>(state.range(0));
  const auto band = static_cast<size_t>(state.range(1));
  const std::vector<std::unique_ptr<PhraseWeight>> weights = f.weights(length, band, false, 0);
  state.SetLabel(label(f, length, band));
  // Grows over all iterations; it exists only so that the counts are used and can't be optimised
  // away.
  uint64_t total = 0;
  for (auto _ : state) {
    for (const std::unique_ptr<PhraseWeight>& weight : weights) {
      auto n = weight->count(*f.reader);
      check(n.is_ok());
      total += *n;
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(int64_t{state.iterations()} * static_cast<int64_t>(weights.size()));
}
BENCHMARK(BM_PhraseCount)->ArgsProduct({{2, 3}, {0, 1}});

}  // namespace
