// Queries on the 8-thread index of the Wikipedia passage corpus
// (engine_index_path()), one query thread, the index warm (every query run
// once before the timing). Each query is timed alone, from the analysis of
// its words by the fields' analyzer and its construction to the end of the
// search: top 10 by BM25, and separately the count. Every word matches in
// title or body, as the service builds such a query: a boolean of the
// per-field term queries of each word; a phrase matches on title or on body.
// The kinds: single terms (rare, medium and frequent by document frequency),
// AND and OR of two words, phrases of 2 and 3 words, drawn by the seeded
// query sampler; then the term-set kinds, each over title OR body with a
// constant score as the service builds them: prefixes of 2-3 and of 5-6
// letters (the prefix and ".*"), regular expressions that begin with letters
// and ones that cannot prune (".*" and a word's end), fuzzy words within
// distance 1 and 2 (a swap costs two edits), and ranges of the "id" fast
// field of 100 and of 20,000-170,000 ids (alone). Also the count of a term
// query on the body alone per band, which reads the document frequency on
// segments without deletions, and for the term-set kinds the count and top
// 10 of one search, as the service's search.query asks. Prints the median
// and p99 (nearest rank) in microseconds with the load average, and the
// median of the thread's CPU time per query, which a busy machine disturbs
// less.
// Arguments: --queries=N (per band and word kind, default 300),
// --term-set-queries=N (per term-set kind, default 50), --rounds=R (timed
// passes, default 3), --warmups=W (untimed passes before them, default 1),
// --seed=S, --only=KIND,KIND,... (the kinds whose names begin with one of
// these: term, and, or, phrase2, phrase3, prefix-short, prefix-long,
// regex-anchored, regex-unpruned, fuzzy1, fuzzy2, range-narrow, range-wide;
// "phrase" takes both phrase kinds, "prefix" both prefix kinds, and so on;
// for profiles), --band=BAND (the single terms of one band only: rare,
// medium, frequent; for profiles), --one-segment (the one-segment index of
// the corpus instead of the 8-thread one), --write-queries=FILE (the sampled
// queries as JSON lines for the peer driver of bench/compare_lucene.sh, then
// exit), --dump=FILE (every query's count and top 10, doc addresses and
// score bits, to compare two builds), --check (every query's count and top
// 10 against those of the exhaustive path, which steps the weight's plain
// scorer over every match; a difference is listed and ends the program
// with 1), --peer=TSV (the peer's latencies per query, whose medians are
// printed beside ours with the ratios, and its counts beside ours: those of
// the ranges must be equal, or the program ends with 1), --times=FILE
// (every timed query's latencies as the peer's TSV lists them, ids as in
// the peer's files), --ids=ID,ID,... (only the queries of these peer ids;
// for profiles); flags of Google Benchmark are ignored.
// links: kx_bench_wiki
#include <time.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/collector/counted_top_docs.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/collector/top_n_computer.h"
#include "kestrix/core/searcher.h"
#include "kestrix/index/index.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/boolean_query.h"
#include "kestrix/query/fuzzy_term_query.h"
#include "kestrix/query/phrase_query.h"
#include "kestrix/query/range_query.h"
#include "kestrix/query/regex_query.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/term_query.h"
#include "kestrix/reader/index_reader.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/schema/term.h"
#include "query_sampler.h"
#include "wiki_corpus.h"

namespace {

namespace fs = std::filesystem;
using bench::QueryKind;
using bench::SampledQuery;
using kestrix::query::BooleanQuery;
using kestrix::query::FuzzyTermQuery;
using kestrix::query::Occur;
using kestrix::query::PhraseQuery;
using kestrix::query::Query;
using kestrix::query::RangeQuery;
using kestrix::query::RegexQuery;
using kestrix::query::TermBound;
using kestrix::query::TermQuery;
using kestrix::schema::Field;
using kestrix::schema::IndexRecordOption;
using kestrix::schema::Term;
using kestrix::tokenizer::TextAnalyzer;
using QueryPtr = std::unique_ptr<Query>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A searched field with its own analyzer.
struct SearchField {
  Field field;
  TextAnalyzer analyzer;
};

SearchField search_field(const kestrix::index::Index& index, Field field) {
  const kestrix::schema::FieldEntry& entry = index.schema().get_field_entry(field);
  const kestrix::schema::TextFieldIndexing* indexing = entry.field_type().indexing_options();
  if (indexing == nullptr) fail("field " + entry.name() + " is not indexed");
  std::optional<TextAnalyzer> analyzer = index.tokenizers().get(indexing->tokenizer.name());
  if (!analyzer.has_value()) fail("no analyzer " + indexing->tokenizer.name());
  return {field, std::move(*analyzer)};
}

// The query of one word on one field: its term, or the Should of its terms
// where the analyzer splits it; none when nothing is left of it.
QueryPtr word_query(SearchField& field, const std::string& word) {
  std::vector<std::string> tokens = bench::analyze_word(field.analyzer, word);
  if (tokens.empty()) return nullptr;
  if (tokens.size() == 1) {
    return std::make_unique<TermQuery>(Term::from_field_text(field.field, tokens[0]),
                                       IndexRecordOption::WithFreqs);
  }
  std::vector<BooleanQuery::Clause> clauses;
  for (const std::string& token : tokens) {
    clauses.emplace_back(Occur::Should,
                         std::make_unique<TermQuery>(Term::from_field_text(field.field, token),
                                                     IndexRecordOption::WithFreqs));
  }
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

// The word in any of the fields: a Should per field.
QueryPtr any_field_query(std::vector<SearchField>& fields, const std::string& word) {
  std::vector<BooleanQuery::Clause> clauses;
  for (SearchField& field : fields) {
    if (QueryPtr q = word_query(field, word)) clauses.emplace_back(Occur::Should, std::move(q));
  }
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

// The phrase on any of the fields. Every word gives one token (a-z words).
QueryPtr phrase_query(std::vector<SearchField>& fields, const std::vector<std::string>& words) {
  std::vector<BooleanQuery::Clause> clauses;
  for (SearchField& field : fields) {
    std::vector<PhraseQuery::PhraseTerm> terms;
    for (const std::string& word : words) {
      for (std::string& token : bench::analyze_word(field.analyzer, word)) {
        terms.emplace_back(terms.size(), Term::from_field_text(field.field, token));
      }
    }
    auto phrase = PhraseQuery::create_with_offset_and_slop(std::move(terms), 0);
    if (phrase.is_err()) fail("cannot build a phrase query");
    clauses.emplace_back(Occur::Should, std::make_unique<PhraseQuery>(std::move(phrase).value()));
  }
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

// The term-set query of a prefix, pattern or fuzzy text on each field, as
// the service builds it: a prefix is the regex of the escaped prefix and
// ".*" (the prefixes are a-z only), compiled once for all the fields; a
// fuzzy text is lower-cased, not analysed, its DFA built once for all the
// fields.
QueryPtr term_set_query(const std::vector<SearchField>& fields, const SampledQuery& sampled) {
  const std::string& text = sampled.words.at(0);
  std::vector<BooleanQuery::Clause> clauses;
  if (sampled.kind == QueryKind::Fuzzy1 || sampled.kind == QueryKind::Fuzzy2) {
    const FuzzyTermQuery fuzzy(Term::from_field_text(fields.at(0).field, text),
                               bench::fuzzy_distance(sampled.kind),
                               /*transposition_cost_one=*/false);
    for (const SearchField& field : fields) {
      clauses.emplace_back(Occur::Should,
                           std::make_unique<FuzzyTermQuery>(fuzzy.with_field(field.field)));
    }
    return std::make_unique<BooleanQuery>(std::move(clauses));
  }
  const bool prefix =
      sampled.kind == QueryKind::PrefixShort || sampled.kind == QueryKind::PrefixLong;
  const std::string pattern = prefix ? text + ".*" : text;
  auto regex = RegexQuery::from_pattern(pattern, fields.at(0).field);
  if (regex.is_err()) fail("cannot build the regex query " + pattern);
  for (const SearchField& field : fields) {
    clauses.emplace_back(Occur::Should,
                         std::make_unique<RegexQuery>(regex.value().with_field(field.field)));
  }
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

QueryPtr build_query(std::vector<SearchField>& fields, Field id, const SampledQuery& sampled) {
  // One field and one word: the term query itself.
  if (fields.size() == 1 && sampled.kind == QueryKind::Term) {
    return word_query(fields[0], sampled.words[0]);
  }
  switch (sampled.kind) {
    case QueryKind::Term: return any_field_query(fields, sampled.words[0]);
    case QueryKind::And:
    case QueryKind::Or: {
      const Occur occur = sampled.kind == QueryKind::And ? Occur::Must : Occur::Should;
      std::vector<BooleanQuery::Clause> clauses;
      for (const std::string& word : sampled.words) {
        clauses.emplace_back(occur, any_field_query(fields, word));
      }
      return std::make_unique<BooleanQuery>(std::move(clauses));
    }
    case QueryKind::Phrase2:
    case QueryKind::Phrase3: return phrase_query(fields, sampled.words);
    case QueryKind::PrefixShort:
    case QueryKind::PrefixLong:
    case QueryKind::RegexAnchored:
    case QueryKind::RegexUnpruned:
    case QueryKind::Fuzzy1:
    case QueryKind::Fuzzy2: return term_set_query(fields, sampled);
    case QueryKind::RangeNarrow:
    case QueryKind::RangeWide:
      return std::make_unique<RangeQuery>(
          TermBound::included(Term::from_field_u64(id, sampled.lo)),
          TermBound::included(Term::from_field_u64(id, sampled.hi)));
  }
  return nullptr;
}

// Nearest rank: the smallest sample with at least p% of the samples at or
// below it.
double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::max<size_t>(rank, 1) - 1];
}

// The CPU time of the calling thread, in microseconds: unlike the wall time,
// it leaves out the time the thread waits for a core on a busy machine.
double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// One timed run of a query: wall and thread CPU microseconds.
struct Sample {
  double wall = 0;
  double cpu = 0;
};

struct Timings {
  std::vector<double> top10;
  std::vector<double> count;
  std::vector<double> top10_cpu;
  std::vector<double> count_cpu;
  std::vector<double> counted;  // count and top 10 of one search (term-set kinds)
  std::vector<double> counted_cpu;
  uint64_t matches = 0;  // summed over the queries, one round

  void add(std::vector<double> Timings::*wall, std::vector<double> Timings::*cpu, Sample s) {
    (this->*wall).push_back(s.wall);
    (this->*cpu).push_back(s.cpu);
  }
  void append(const Timings& other) {
    for (auto member : {&Timings::top10, &Timings::count, &Timings::top10_cpu, &Timings::count_cpu,
                        &Timings::counted, &Timings::counted_cpu}) {
      (this->*member).insert((this->*member).end(), (other.*member).begin(), (other.*member).end());
    }
    matches += other.matches;
  }
};

void print_row(const std::string& name, const Timings& t, size_t queries) {
  std::printf(
      "  %-16s top10 median %8.1f us  p99 %9.1f us  (cpu %8.1f) | count median %8.1f us  p99 "
      "%9.1f us  (cpu %8.1f) | %7.0f matches/query\n",
      name.c_str(), percentile(t.top10, 50), percentile(t.top10, 99), percentile(t.top10_cpu, 50),
      percentile(t.count, 50), percentile(t.count, 99), percentile(t.count_cpu, 50),
      static_cast<double>(t.matches) / static_cast<double>(queries));
  if (!t.counted.empty()) {
    std::printf("  %-16s count+top10 median %8.1f us  p99 %9.1f us  (cpu %8.1f)\n", "",
                percentile(t.counted, 50), percentile(t.counted, 99),
                percentile(t.counted_cpu, 50));
  }
}

// The row of a query in the tables: its kind, with the band for terms.
std::string row_of(const SampledQuery& q) {
  std::string row = bench::kind_name(q.kind);
  if (q.band.has_value()) row += std::string("/") + bench::band_name(*q.band);
  return row;
}

// The id of the i-th query in the peer's files: "ROW:i".
std::string query_id(const SampledQuery& q, size_t i) {
  return row_of(q) + ":" + std::to_string(i);
}

// The peer's type of a kind.
const char* peer_type(QueryKind kind) {
  switch (kind) {
    case QueryKind::Term: return "single";
    case QueryKind::And: return "and";
    case QueryKind::Or: return "or";
    case QueryKind::Phrase2:
    case QueryKind::Phrase3: return "phrase";
    case QueryKind::PrefixShort:
    case QueryKind::PrefixLong: return "prefix";
    case QueryKind::RegexAnchored:
    case QueryKind::RegexUnpruned: return "regex";
    case QueryKind::Fuzzy1:
    case QueryKind::Fuzzy2: return "fuzzy";
    case QueryKind::RangeNarrow:
    case QueryKind::RangeWide: return "range";
  }
  return "?";
}

// Writes the queries as the peer driver reads them, one JSON object a line;
// the words are a-z only and the patterns hold no quote or backslash, so
// nothing needs escaping. The ids are those of the whole sample, whatever
// the filters kept.
void write_peer_queries(const fs::path& path, const std::vector<SampledQuery>& queries,
                        const std::vector<std::string>& ids) {
  std::ofstream out(path);
  for (size_t i = 0; i < queries.size(); ++i) {
    const SampledQuery& q = queries[i];
    out << R"({"qid": ")" << ids[i] << R"(", "type": ")" << peer_type(q.kind) << '"';
    if (q.band.has_value()) out << R"(, "bucket": ")" << bench::band_name(*q.band) << '"';
    if (q.kind == QueryKind::RangeNarrow || q.kind == QueryKind::RangeWide) {
      out << R"(, "lo": )" << q.lo << R"(, "hi": )" << q.hi << "}\n";
      continue;
    }
    out << R"(, "terms": [)";
    for (size_t w = 0; w < q.words.size(); ++w)
      out << (w > 0 ? ", " : "") << '"' << q.words[w] << '"';
    out << ']';
    if (const uint8_t distance = bench::fuzzy_distance(q.kind)) {
      out << R"(, "distance": )" << int{distance} << R"(, "transpositions": false)";
    }
    out << "}\n";
  }
  if (!out) fail("cannot write " + path.string());
}

// The peer's latencies (microseconds) by row and mode ("top10", "count",
// and "sum", each query's top10 and count together), and its counts by
// query id, read from its table "qid category mode latency_us nhits".
using PeerTimes = std::map<std::string, std::map<std::string, std::vector<double>>>;
struct PeerResults {
  PeerTimes times;
  std::map<std::string, uint64_t> counts;
};
PeerResults read_peer_results(const fs::path& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path.string());
  PeerResults peer;
  std::map<std::string, std::map<std::string, double>> by_query;
  std::string qid, category, mode, latency, hits;
  std::getline(in, qid);  // the header
  while (in >> qid >> category >> mode >> latency >> hits) {
    peer.times[qid.substr(0, qid.rfind(':'))][mode].push_back(std::stod(latency));
    by_query[qid][mode] = std::stod(latency);
    if (mode == "count") peer.counts[qid] = std::stoull(hits);
  }
  for (const auto& [id, modes] : by_query) {
    if (modes.contains("top10") && modes.contains("count")) {
      peer.times[id.substr(0, id.rfind(':'))]["sum"].push_back(modes.at("top10") +
                                                               modes.at("count"));
    }
  }
  return peer;
}

// Our medians beside the peer's, with ours / peer's.
void print_peer_row(const std::string& name, const Timings& ours,
                    const std::map<std::string, std::vector<double>>& peer) {
  const auto median = [](const std::vector<double>& v) {
    return v.empty() ? NAN : percentile(v, 50);
  };
  const double top10 = percentile(ours.top10, 50);
  const double count = percentile(ours.count, 50);
  const double peer_top10 = peer.contains("top10") ? median(peer.at("top10")) : NAN;
  const double peer_count = peer.contains("count") ? median(peer.at("count")) : NAN;
  std::printf(
      "  %-16s top10 %8.1f us / peer %8.1f us = %5.2f | count %8.1f us / peer %8.1f us = %5.2f",
      name.c_str(), top10, peer_top10, top10 / peer_top10, count, peer_count, count / peer_count);
  if (!ours.counted.empty() && peer.contains("sum")) {
    const double counted = percentile(ours.counted, 50);
    const double peer_sum = median(peer.at("sum"));
    std::printf(" | count+top10 %8.1f us / peer's sum %8.1f us = %5.2f", counted, peer_sum,
                counted / peer_sum);
  }
  std::printf("\n");
}

// A search's count and top 10 (score bits and addresses).
struct Answer {
  uint64_t count = 0;
  kestrix::collector::TopDocs::Fruit hits;

  bool operator==(const Answer& other) const {
    if (count != other.count || hits.size() != other.hits.size()) return false;
    for (size_t i = 0; i < hits.size(); ++i) {
      if (std::bit_cast<uint32_t>(hits[i].first) != std::bit_cast<uint32_t>(other.hits[i].first) ||
          hits[i].second != other.hits[i].second) {
        return false;
      }
    }
    return true;
  }
};

// The count and top 10 of the exhaustive path: each segment's plain scorer
// of the weight stepped over every match, the alive ones counted and
// ranked as TopDocs ranks hits.
Answer exhaustive_answer(const kestrix::core::Searcher& searcher, const Query& query) {
  const kestrix::query::ScoringContext context =
      kestrix::query::ScoringContext::enabled(searcher, searcher, searcher.schema())
          .with_segment_readers(searcher.segment_readers());
  auto weight = query.weight(context);
  if (weight.is_err()) fail("cannot build a weight");
  using Hit = kestrix::collector::ComparableDoc<kestrix::DocAddress>;
  std::vector<Hit> all;
  Answer answer;
  const auto& readers = searcher.segment_readers();
  for (uint32_t ord = 0; ord < readers.size(); ++ord) {
    auto scorer = weight.value()->scorer(readers[ord], 1.0f);
    if (scorer.is_err()) fail("cannot build a scorer");
    kestrix::query::Scorer& s = *scorer.value();
    const auto& alive = readers[ord].alive_bitset();
    for (kestrix::DocId doc = s.doc(); doc != kestrix::END_OF_DOCS; doc = s.advance()) {
      if (alive.has_value() && !alive->is_alive(doc)) continue;
      ++answer.count;
      all.push_back({s.score(), kestrix::DocAddress{ord, doc}});
    }
    if (s.status().is_err()) fail("damaged postings");
  }
  std::sort(all.begin(), all.end(),
            [](const Hit& a, const Hit& b) { return kestrix::collector::is_better_hit(a, b); });
  for (size_t i = 0; i < all.size() && i < 10; ++i) {
    answer.hits.emplace_back(all[i].score, all[i].doc);
  }
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  bench::SampleCounts counts;
  size_t rounds = 3;
  size_t warmups = 1;
  uint64_t seed = 29;
  bool one_segment = false;
  size_t term_set_count = 50;
  bool check = false;
  std::string only, only_band, queries_out, dump_out, peer_in, times_out, only_ids;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&arg](const char* prefix) -> std::optional<std::string> {
      const std::string p = prefix;
      if (arg.rfind(p, 0) != 0) return std::nullopt;
      return arg.substr(p.size());
    };
    if (auto v = value("--queries=")) {
      const size_t n = std::stoul(*v);
      counts = {n, n, n};
    } else if (auto ts = value("--term-set-queries=")) {
      term_set_count = std::stoul(*ts);
    } else if (auto r = value("--rounds=")) {
      rounds = std::max<size_t>(1, std::stoul(*r));
    } else if (auto w = value("--warmups=")) {
      warmups = std::stoul(*w);
    } else if (auto sd = value("--seed=")) {
      seed = std::stoull(*sd);
    } else if (auto o = value("--only=")) {
      only = "," + *o + ",";
    } else if (arg == "--check") {
      check = true;
    } else if (auto b = value("--band=")) {
      only_band = *b;
    } else if (arg == "--one-segment") {
      one_segment = true;
    } else if (auto q = value("--write-queries=")) {
      queries_out = *q;
    } else if (auto d = value("--dump=")) {
      dump_out = *d;
    } else if (auto p = value("--peer=")) {
      peer_in = *p;
    } else if (auto t = value("--times=")) {
      times_out = *t;
    } else if (auto ids = value("--ids=")) {
      only_ids = "," + *ids + ",";
    } else if (arg.rfind("--benchmark", 0) != 0) {
      std::cerr << "unknown argument " << arg
                << " (--queries=N --term-set-queries=N --rounds=R --warmups=W --seed=S "
                   "--only=KIND,... --band=BAND --one-segment --write-queries=FILE --dump=FILE "
                   "--check --peer=TSV --times=FILE --ids=ID,...)\n";
      return 2;
    }
  }

  const fs::path corpus = bench::wiki_corpus_path();
  const auto sampling = Clock::now();
  std::vector<SampledQuery> queries = bench::cached_sample_queries(corpus, counts, seed);
  if (term_set_count > 0) {
    std::vector<SampledQuery> term_sets =
        bench::cached_term_set_queries(corpus, term_set_count, seed);
    queries.insert(queries.end(), term_sets.begin(), term_sets.end());
  }
  std::fprintf(stderr, "sampled %zu queries in %.1f s\n", queries.size(),
               std::chrono::duration<double>(Clock::now() - sampling).count());
  // The peer's ids, taken before the filters below.
  std::vector<std::string> peer_ids;
  {
    std::vector<SampledQuery> kept;
    for (size_t i = 0; i < queries.size(); ++i) {
      const SampledQuery& q = queries[i];
      if (!only.empty()) {
        // Whether a listed name begins the kind's name.
        const std::string name = bench::kind_name(q.kind);
        bool listed = false;
        for (size_t at = 1; at < only.size() && !listed;) {
          const size_t end = only.find(',', at);
          listed = end > at && name.rfind(only.substr(at, end - at), 0) == 0;
          at = end + 1;
        }
        if (!listed) continue;
      }
      if (!only_band.empty() && (!q.band.has_value() || bench::band_name(*q.band) != only_band)) {
        continue;
      }
      const std::string id = query_id(q, i);
      if (!only_ids.empty() && only_ids.find("," + id + ",") == std::string::npos) continue;
      kept.push_back(q);
      peer_ids.push_back(id);
    }
    queries = std::move(kept);
  }
  if (!queries_out.empty()) {
    write_peer_queries(queries_out, queries, peer_ids);
    return 0;
  }

  const fs::path index_path =
      one_segment ? bench::one_segment_index_path() : bench::engine_index_path();
  auto index = kestrix::index::Index::open_existing(index_path);
  if (index.is_err()) fail("cannot open " + index_path.string());
  auto reader = index.value().reader();
  if (reader.is_err()) fail("cannot open a reader on " + index_path.string());
  const kestrix::core::Searcher searcher = reader.value().current_searcher();
  size_t deleted = 0;
  for (const kestrix::index::SegmentReader& segment : searcher.segment_readers()) {
    deleted += segment.num_deleted_docs();
  }
  const bench::WikiSchema schema = bench::wiki_schema();
  std::vector<SearchField> fields = {search_field(index.value(), schema.title),
                                     search_field(index.value(), schema.body)};
  std::vector<SearchField> body_only = {search_field(index.value(), schema.body)};
  const Field id_field = schema.id;
  auto top10 = kestrix::collector::TopDocs::with_limit(10);
  const kestrix::collector::Count count;

  if (!dump_out.empty()) {
    // Every query's count and top 10 with the exact bits of the scores.
    std::ofstream out(dump_out);
    for (size_t i = 0; i < queries.size(); ++i) {
      QueryPtr query = build_query(fields, id_field, queries[i]);
      auto n = searcher.search(*query, count);
      auto hits = searcher.search(*query, top10.value());
      if (n.is_err() || hits.is_err()) fail("search failed");
      out << query_id(queries[i], i) << '\t' << n.value();
      for (const auto& [score, address] : hits.value()) {
        char bits[16];
        std::snprintf(bits, sizeof bits, "%08x", std::bit_cast<uint32_t>(score));
        out << '\t' << address.segment_ord << ':' << address.doc_id << ':' << bits;
      }
      out << '\n';
    }
    if (!out) fail("cannot write " + dump_out);
    return 0;
  }

  if (check) {
    // The fast paths' answers against the exhaustive path's, by row.
    std::map<std::string, std::pair<size_t, size_t>> rows;  // queries, differences
    for (size_t i = 0; i < queries.size(); ++i) {
      QueryPtr query = build_query(fields, id_field, queries[i]);
      auto n = searcher.search(*query, count);
      auto hits = searcher.search(*query, top10.value());
      if (n.is_err() || hits.is_err()) fail("search failed");
      const Answer fast{n.value(), std::move(hits).value()};
      const Answer plain = exhaustive_answer(searcher, *query);
      auto& [num, differ] = rows[row_of(queries[i])];
      ++num;
      if (fast == plain) continue;
      ++differ;
      std::printf("%s: count %ju, exhaustive %ju; the top 10 %s\n", peer_ids[i].c_str(),
                  static_cast<uintmax_t>(fast.count), static_cast<uintmax_t>(plain.count),
                  fast.hits == plain.hits ? "alike" : "differ");
    }
    size_t differences = 0;
    for (const auto& [row, t] : rows) {
      std::printf("  %-16s %zu queries, %zu differ from the exhaustive path\n", row.c_str(),
                  t.first, t.second);
      differences += t.second;
    }
    return differences == 0 ? 0 : 1;
  }

  // Builds the query and runs it once, timed: run(query) searches it and
  // tells whether the search succeeded.
  const auto timed = [&](std::vector<SearchField>& on, const SampledQuery& q, const auto& run) {
    const double cpu_start = thread_cpu_us();
    const auto start = Clock::now();
    QueryPtr query = build_query(on, id_field, q);
    const bool ok = run(*query);
    const auto end = Clock::now();
    const double cpu_end = thread_cpu_us();
    if (!ok) fail("search failed");
    return Sample{std::chrono::duration<double, std::micro>(end - start).count(),
                  cpu_end - cpu_start};
  };
  const auto timed_top10 = [&](std::vector<SearchField>& on, const SampledQuery& q) {
    return timed(on, q,
                 [&](const Query& query) { return searcher.search(query, top10.value()).is_ok(); });
  };
  uint64_t last_count = 0;
  const auto timed_count = [&](std::vector<SearchField>& on, const SampledQuery& q) {
    return timed(on, q, [&](const Query& query) {
      auto n = searcher.search(query, count);
      if (n.is_ok()) last_count = n.value();
      return n.is_ok();
    });
  };
  const kestrix::collector::CountedTopDocs counted(top10.value());
  const auto timed_counted = [&](const SampledQuery& q) {
    return timed(fields, q,
                 [&](const Query& query) { return searcher.search(query, counted).is_ok(); });
  };

  std::printf(
      "index %s: %zu segments, %ju documents, %zu deleted; %zu queries, %zu warm-up passes, "
      "%zu rounds, seed %ju\n",
      index_path.c_str(), searcher.segment_readers().size(),
      static_cast<uintmax_t>(searcher.total_num_docs().value()), deleted, queries.size(), warmups,
      rounds, static_cast<uintmax_t>(seed));

  for (size_t pass = 0; pass < warmups; ++pass) {
    for (const SampledQuery& q : queries) {
      timed_top10(fields, q);
      timed_count(fields, q);
      if (q.kind == QueryKind::Term) timed_count(body_only, q);
      if (bench::is_term_set(q.kind)) timed_counted(q);
    }
  }

  std::map<std::string, Timings> rows;  // "kind" or "term/band"
  std::map<std::string, Timings> body_counts;
  std::map<std::string, size_t> per_row;
  std::vector<uint64_t> our_counts(queries.size());
  std::ofstream times;
  if (!times_out.empty()) times.open(times_out);
  const std::string load_before = load_average();
  for (size_t round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < queries.size(); ++i) {
      const SampledQuery& q = queries[i];
      const std::string row = row_of(q);
      Timings& t = rows[row];
      const Sample top10_sample = timed_top10(fields, q);
      const Sample count_sample = timed_count(fields, q);
      t.add(&Timings::top10, &Timings::top10_cpu, top10_sample);
      t.add(&Timings::count, &Timings::count_cpu, count_sample);
      if (times.is_open()) {
        times << peer_ids[i] << "\ttop10\t" << top10_sample.wall << '\n'
              << peer_ids[i] << "\tcount\t" << count_sample.wall << '\n';
      }
      if (round == 0) {
        t.matches += last_count;
        our_counts[i] = last_count;
        ++per_row[row];
      }
      if (bench::is_term_set(q.kind)) {
        t.add(&Timings::counted, &Timings::counted_cpu, timed_counted(q));
      }
      if (q.kind == QueryKind::Term) {
        Timings& b = body_counts[row];
        b.add(&Timings::count, &Timings::count_cpu, timed_count(body_only, q));
        b.add(&Timings::top10, &Timings::top10_cpu, timed_top10(body_only, q));
        if (round == 0) b.matches += last_count;
      }
    }
  }
  const std::string load_after = load_average();

  // The rows of several kinds together: the single terms of all bands, the
  // phrases of both lengths.
  const auto combined = [&](const std::string& prefix, size_t& num) {
    Timings all;
    num = 0;
    for (const auto& [row, t] : rows) {
      if (row.rfind(prefix, 0) != 0) continue;
      all.append(t);
      num += per_row[row];
    }
    return all;
  };
  size_t num_terms = 0, num_phrases = 0;
  const Timings all_terms = combined("term/", num_terms);
  const Timings all_phrases = combined("phrase", num_phrases);

  std::printf("title OR body, analysis and construction included (load %s -> %s):\n",
              load_before.c_str(), load_after.c_str());
  if (num_terms > 0) print_row("term (all)", all_terms, num_terms);
  for (bench::Band band : bench::BANDS) {
    const std::string row = std::string("term/") + bench::band_name(band);
    if (per_row[row] > 0) print_row(row, rows[row], per_row[row]);
  }
  for (QueryKind kind : {QueryKind::And, QueryKind::Or, QueryKind::Phrase2, QueryKind::Phrase3}) {
    const std::string row = bench::kind_name(kind);
    if (per_row[row] > 0) print_row(row, rows[row], per_row[row]);
  }
  for (QueryKind kind : bench::TERM_SET_KINDS) {
    const std::string row = bench::kind_name(kind);
    if (per_row[row] > 0) print_row(row, rows[row], per_row[row]);
  }
  if (num_terms > 0) std::printf("body only, one term query:\n");
  for (bench::Band band : bench::BANDS) {
    const std::string row = std::string("term/") + bench::band_name(band);
    if (per_row[row] > 0) print_row(row, body_counts[row], per_row[row]);
  }

  if (!peer_in.empty()) {
    PeerResults peer_results = read_peer_results(peer_in);
    PeerTimes& peer = peer_results.times;
    // The peer's rows of several kinds together, as ours.
    const auto peer_combined = [&peer](const std::string& prefix) {
      std::map<std::string, std::vector<double>> all;
      for (const auto& [row, modes] : peer) {
        if (row.rfind(prefix, 0) != 0) continue;
        for (const auto& [mode, v] : modes) all[mode].insert(all[mode].end(), v.begin(), v.end());
      }
      return all;
    };
    std::printf("medians beside the peer's (%s), ours / peer's:\n", peer_in.c_str());
    if (num_terms > 0) print_peer_row("term (all)", all_terms, peer_combined("term/"));
    if (num_phrases > 0) print_peer_row("phrase (all)", all_phrases, peer_combined("phrase"));
    for (const auto& [row, t] : rows) print_peer_row(row, t, peer[row]);

    // The counts beside the peer's: the analyses differ (stemmers, and the
    // tokenizers' splits), so that only the ranges must be equal.
    std::printf("counts beside the peer's:\n");
    std::map<std::string, std::vector<double>> differences;  // by row, |ours - peer's| / peer's
    std::map<std::string, size_t> equal;
    bool ranges_differ = false;
    for (size_t i = 0; i < queries.size(); ++i) {
      const auto it = peer_results.counts.find(peer_ids[i]);
      if (it == peer_results.counts.end()) continue;
      const std::string row = row_of(queries[i]);
      const double theirs = static_cast<double>(it->second);
      const double ours = static_cast<double>(our_counts[i]);
      differences[row].push_back(theirs > 0 ? std::abs(ours - theirs) / theirs : ours);
      if (our_counts[i] == it->second) {
        ++equal[row];
      } else if (queries[i].kind == QueryKind::RangeNarrow ||
                 queries[i].kind == QueryKind::RangeWide) {
        ranges_differ = true;
        std::printf("  %s: count %ju, the peer's %ju\n", peer_ids[i].c_str(),
                    static_cast<uintmax_t>(our_counts[i]), static_cast<uintmax_t>(it->second));
      }
    }
    for (const auto& [row, d] : differences) {
      std::printf("  %-16s %zu of %zu equal, median difference %.2f%%\n", row.c_str(), equal[row],
                  d.size(), 100 * percentile(d, 50));
    }
    if (ranges_differ) {
      std::printf("the ranges' counts differ from the peer's\n");
      return 1;
    }
  }
  return 0;
}
