// What the service adds to the engine, alone and under concurrent load. The
// velk_indexer_server program runs on a temporary base folder whose database
// "wiki" is a symbolic link to the engine benchmark's 8-thread Wikipedia
// index (nothing is committed to it). The runs, each chosen by its name in
// --runs:
//
// "search": the engine benchmark's sampled queries are sent as search.query
// (limit 10, the hits' documents included) from 1 and from 8 clients, each
// on its own keep-alive connection, and run in process on the same index
// with the same translation, collectors and document reads (in turns with
// the one-client requests, so that both meet the same load of a shared
// machine; the search that counts and collects in one pass, as the service
// does, in turns with the service in a run of its own). The one-pass search
// and its result text are also served by a plain thread of this process
// behind a socket pair, in turns with the direct call: what a socket and a
// second thread cost on this machine without anything of the service's own.
//
// "mixed": 8 connections search the rare, medium and frequent term queries
// for a fixed time, in turns alone and beside a ninth connection that adds
// batches of 1,000 passages (doc.add_batch) and commits after each. The
// selection of a database is one for the whole process, so the writer adds
// to the database searched: the corpus's first 60,000 passages, indexed in
// process once at the start (one thread, corpus order, merges finished),
// of which every turn searches a fresh copy, so that the turns start alike.
// Each turn's answers are first checked byte for byte against direct calls
// on that database; during the turn every count must equal the direct one
// (alone) or be at least as high (beside the writer, which only adds), and
// afterwards the database must count its documents and the writer's.
//
// "slow-neighbour": 63 connections send rare-word term searches over "wiki"
// for a fixed time, in turns without and with a 64th connection sending the
// phrase "of the" (title or body), every count checked against the direct
// one.
//
// "index": a fresh database filled through doc.add_batch from 1 and from 8
// clients and committed, then the in-process writer on the same passages.
//
// Prints tables; not a Google Benchmark program, but it takes
// --benchmark_filter like the others (it runs when the pattern finds
// "service"). Every connection is warmed before it is timed.
//
// Options: --runs=LIST the runs named (comma-separated; all four by
// default), --requests=N timed requests per kind and client count (2000),
// --index-docs=N passages indexed per run (100000; 0 runs no indexing),
// --kinds=LIST only the search kinds named (comma-separated, as printed:
// "term/rare,and"; empty for none, so that only server.ping runs),
// --turns=N turns of each side of the mixed and slow-neighbour runs (2),
// --mixed-seconds=S and --slow-seconds=S the length of each turn (10),
// --mixed-docs=N passages of the mixed run's database (60000),
// --mixed-connections=N its searching connections (8),
// --connections=N of the slow-neighbour run, the slow one included (64),
// --client-slices has the clients of the mixed and slow-neighbour runs ask
// the scheduler for short slices, as the service's loops do (a client on
// this machine otherwise waits behind the service's indexing threads for a
// processor once its answer came, and that wait counts in its latencies),
// --perf=DIR records the service with perf into DIR during the server.ping
// run, the one-client and eight-client search runs, every turn of the mixed
// and slow-neighbour runs and every doc.add_batch run, --perf-events=LIST
// records those events with call graphs instead (for off-CPU time:
// sched:sched_switch,sched:sched_wakeup), --perf-call-graph=MODE records
// call graphs of that mode (perf's --call-graph: "dwarf" where the programs
// keep no frame pointers), --perf-self records this program
// too (its main thread makes the direct calls, beside the service's
// threads, in the same file), --server=PATH runs that server program
// instead of the one built here (how one service is measured against
// another).
// links: velk_indexer velk_indexer_testing kestrix kx_bench_wiki
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrix/collector/count.h"
#include "kestrix/collector/counted_top_docs.h"
#include "kestrix/collector/top_docs.h"
#include "kestrix/core/searcher.h"
#include "kestrix/index/index.h"
#include "kestrix/indexer/index_writer.h"
#include "kestrix/query/query.h"
#include "kestrix/reader/index_reader.h"
#include "query_sampler.h"
#include "service_client.h"
#include "service_load.h"
#include "velk_indexer/handlers/document.h"
#include "velk_indexer/handlers/document_testing.h"
#include "velk_indexer/query/query_definition.h"
#include "velk_indexer/query/query_translation.h"
#include "velk_indexer/rpc/json.h"
#include "velk_indexer/rpc/rpc.h"
#include "velk_indexer/schema/schema_definition.h"
#include "wiki_corpus.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Latencies;
using bench::micros;
using velk_indexer::Json;

// The engine query benchmark's seed and counts: the same queries.
constexpr uint64_t SAMPLE_SEED = 29;
constexpr size_t CHECKED_PER_KIND = 25;
constexpr std::string_view DB_NAME = "wiki";
constexpr std::string_view INDEX_DB_NAME = "fill";
// The database of the indexing runs, as the engine benchmark's schema.
constexpr std::string_view INDEX_SCHEMA =
    R"({"fields":[{"name":"title","type":"text","stored":false,"tokenizer":"en_stem"},)"
    R"({"name":"body","type":"text","tokenizer":"en_stem"},)"
    R"({"name":"id","type":"u64","fast":true}]})";
const std::vector<std::string> TEXT_FIELDS = {"title", "body"};

struct Options {
  size_t requests = 2000;
  size_t index_docs = 100'000;
  std::string perf_dir;
  std::string perf_events;
  std::string perf_call_graph;  // perf's --call-graph mode, such as "dwarf"
  bool perf_self = false;
  std::string server = VELK_SERVER_BINARY;
  std::optional<std::vector<std::string>> kinds;  // every kind when absent
  // The runs chosen by --runs: the search kinds (with server.ping and the
  // plain thread), the indexing runs, searches beside a committing writer,
  // and quick searches beside a slow one.
  bool search = true;
  bool index = true;
  bool mixed = true;
  bool slow_neighbour = true;
  size_t turns = 2;  // of each side of the mixed and slow-neighbour runs
  double mixed_seconds = 10;
  size_t mixed_docs = 60'000;
  size_t mixed_connections = 8;  // searching beside the writer's
  bool client_slices = false;    // the timed runs' clients ask for short slices
  double slow_seconds = 10;
  size_t connections = 64;  // of the slow-neighbour run, the slow one included
  bool skip = false;
};

// The runs named in a --runs list; an unknown name ends the benchmark.
void choose_runs(const std::vector<std::string>& names, Options& options) {
  options.search = options.index = options.mixed = options.slow_neighbour = false;
  for (const std::string& name : names) {
    if (name == "search") {
      options.search = true;
    } else if (name == "index") {
      options.index = true;
    } else if (name == "mixed") {
      options.mixed = true;
    } else if (name == "slow-neighbour") {
      options.slow_neighbour = true;
    } else {
      bench::fail("--runs: no run \"" + name + "\" (search, index, mixed, slow-neighbour)");
    }
  }
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const size_t comma = std::min(text.find(','), text.size());
    if (comma > 0) items.emplace_back(text.substr(0, comma));
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return items;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (arg.substr(0, name.size()) != name) return std::nullopt;
      return std::string(arg.substr(name.size()));
    };
    if (auto filter = value("--benchmark_filter=")) {
      options.skip = !std::regex_search("service", std::regex(*filter));
    } else if (auto n = value("--requests=")) {
      options.requests = std::stoul(*n);
    } else if (auto d = value("--index-docs=")) {
      options.index_docs = std::stoul(*d);
    } else if (auto p = value("--perf=")) {
      options.perf_dir = *p;
    } else if (auto e = value("--perf-events=")) {
      options.perf_events = *e;
    } else if (auto g = value("--perf-call-graph=")) {
      options.perf_call_graph = *g;
    } else if (arg == "--perf-self") {
      options.perf_self = true;
    } else if (auto s = value("--server=")) {
      options.server = *s;
    } else if (auto k = value("--kinds=")) {
      options.kinds = split_list(*k);
    } else if (auto r = value("--runs=")) {
      choose_runs(split_list(*r), options);
    } else if (auto t = value("--turns=")) {
      options.turns = std::max<size_t>(std::stoul(*t), 1);
    } else if (auto ms = value("--mixed-seconds=")) {
      options.mixed_seconds = std::stod(*ms);
    } else if (auto md = value("--mixed-docs=")) {
      options.mixed_docs = std::max<size_t>(std::stoul(*md), 1);
    } else if (arg == "--client-slices") {
      options.client_slices = true;
    } else if (auto mc = value("--mixed-connections=")) {
      options.mixed_connections = std::max<size_t>(std::stoul(*mc), 1);
    } else if (auto ss = value("--slow-seconds=")) {
      options.slow_seconds = std::stod(*ss);
    } else if (auto c = value("--connections=")) {
      options.connections = std::max<size_t>(std::stoul(*c), 2);
    }
    // Other Google Benchmark flags mean nothing here.
  }
  return options;
}

// The load averages of the machine, printed beside every figure.
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Json parse(std::string_view text, std::string_view what) {
  auto parsed = velk_indexer::parse_json(text);
  if (parsed.is_err()) bench::fail(fmt::format("{} is no JSON: {}", what, text.substr(0, 200)));
  return std::move(parsed).value();
}

// The result of a response, or the end of the benchmark on an error.
Json result_of(std::string_view body, std::string_view method) {
  Json response = parse(body, method);
  if (!response.contains("result")) {
    bench::fail(fmt::format("{} answered {}", method, body.substr(0, 400)));
  }
  return std::move(response["result"]);
}

// The kind's name as a file name: "term/rare" gives "term-rare".
std::string file_name(std::string name) {
  std::replace(name.begin(), name.end(), '/', '-');
  return name;
}

// ---- Queries ----

// A word in title or body: a boolean of a match definition per field.
Json word_definition(const std::string& word) {
  Json should = Json::array();
  for (const std::string& field : TEXT_FIELDS) {
    should.push_back(Json{{"type", "match"}, {"field", field}, {"value", word}});
  }
  return Json{{"type", "boolean"}, {"should", std::move(should)}};
}

Json query_definition(bench::QueryKind kind, const std::vector<std::string>& words) {
  switch (kind) {
    case bench::QueryKind::Term: return word_definition(words.at(0));
    case bench::QueryKind::And:
      return Json{
          {"type", "boolean"},
          {"must", Json::array({word_definition(words.at(0)), word_definition(words.at(1))})}};
    case bench::QueryKind::Or:
      return Json{
          {"type", "boolean"},
          {"should", Json::array({word_definition(words.at(0)), word_definition(words.at(1))})}};
    case bench::QueryKind::Phrase2:
    case bench::QueryKind::Phrase3: {
      std::string text;
      for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
      Json should = Json::array();
      for (const std::string& field : TEXT_FIELDS) {
        should.push_back(Json{{"type", "phrase"}, {"field", field}, {"value", text}});
      }
      return Json{{"type", "boolean"}, {"should", std::move(should)}};
    }
    case bench::QueryKind::PrefixShort:
    case bench::QueryKind::PrefixLong:
    case bench::QueryKind::RegexAnchored:
    case bench::QueryKind::RegexUnpruned:
    case bench::QueryKind::Fuzzy1:
    case bench::QueryKind::Fuzzy2:
    case bench::QueryKind::RangeNarrow:
    case bench::QueryKind::RangeWide: break;  // the engine benchmark's kinds only
  }
  return Json();
}

// The queries of one kind (a single-term band counts as a kind of its own):
// the params text of search.query, and the engine query that the service's
// translation builds of the same definition.
struct KindQueries {
  std::string name;
  std::vector<std::string> params;
  std::vector<std::unique_ptr<kestrix::query::Query>> engine;
  size_t dropped = 0;  // sampled queries whose words did not stay one token each
};

// Adds the definition to the kind: its params text and its translation for
// the schema.
void add_query(KindQueries& kind, const kestrix::schema::Schema& schema, const Json& definition) {
  auto read = velk_indexer::QueryDefinition::from_json(definition);
  if (read.is_err()) bench::fail("unreadable definition: " + read.error().to_string());
  auto translated = read->to_kestrix_query(schema);
  if (translated.is_err()) bench::fail("untranslatable definition: " + definition.dump());
  kind.engine.push_back(std::move(translated).value());
  kind.params.push_back(velk_indexer::write_json(Json{{"query", definition}, {"limit", 10}}));
}

std::vector<KindQueries> build_queries(const kestrix::index::Index& index,
                                       const std::optional<std::vector<std::string>>& wanted) {
  bench::SampleCounts counts;
  const std::vector<bench::SampledQuery> sampled =
      bench::cached_sample_queries(bench::wiki_corpus_path(), counts, SAMPLE_SEED);
  std::optional<kestrix::tokenizer::TextAnalyzer> analyzer = index.tokenizers().get("en_stem");
  if (!analyzer) bench::fail("the index has no analyzer \"en_stem\"");
  std::vector<KindQueries> kinds;
  for (const bench::SampledQuery& q : sampled) {
    std::string name = bench::kind_name(q.kind);
    if (q.band) name += std::string("/") + bench::band_name(*q.band);
    if (wanted && std::find(wanted->begin(), wanted->end(), name) == wanted->end()) continue;
    if (kinds.empty() || kinds.back().name != name) kinds.push_back(KindQueries{name, {}, {}, 0});
    KindQueries& kind = kinds.back();
    // The service lowercases but does not analyse: it gets the stems.
    std::vector<std::string> stems;
    for (const std::string& word : q.words) {
      std::vector<std::string> tokens = bench::analyze_word(*analyzer, word);
      if (tokens.size() != 1) break;
      stems.push_back(std::move(tokens[0]));
    }
    if (stems.size() != q.words.size()) {
      ++kind.dropped;
      continue;
    }
    add_query(kind, index.schema(), query_definition(q.kind, stems));
  }
  return kinds;
}

// ---- Direct calls ----

struct DirectAnswer {
  uint64_t total = 0;
  std::vector<float> scores;
  std::vector<kestrix::schema::document::CompactDoc> docs;
};

// The hits' scores and stored documents, in their order.
void read_hits(const kestrix::core::Searcher& searcher,
               const kestrix::collector::TopDocs::Fruit& hits, DirectAnswer& answer) {
  for (const auto& hit : hits) {
    auto doc = searcher.doc(hit.second);
    if (doc.is_err()) bench::fail("direct doc: " + doc.error().to_string());
    answer.scores.push_back(hit.first);
    answer.docs.push_back(std::move(doc).value());
  }
}

// What search.query does below the socket and the JSON: count, the best ten,
// their stored documents.
DirectAnswer direct_search(const kestrix::core::Searcher& searcher,
                           const kestrix::query::Query& query) {
  DirectAnswer answer;
  auto total = searcher.search(query, kestrix::collector::Count());
  if (total.is_err()) bench::fail("direct count: " + total.error().to_string());
  answer.total = *total;
  auto top = kestrix::collector::TopDocs::with_limit(10);
  auto best = searcher.search(query, top->with_offset(0));
  if (best.is_err()) bench::fail("direct top 10: " + best.error().to_string());
  read_hits(searcher, *best, answer);
  return answer;
}

// The count and the best ten from one search that counts and collects with
// one weight, as search.query runs it.
kestrix::collector::CountedTopDocs::Fruit one_pass(const kestrix::core::Searcher& searcher,
                                                   const kestrix::query::Query& query) {
  auto top = kestrix::collector::TopDocs::with_limit(10);
  auto found = searcher.search(query, kestrix::collector::CountedTopDocs(top->with_offset(0)));
  if (found.is_err()) bench::fail("direct one pass: " + found.error().to_string());
  return std::move(found).value();
}

// The same answer from that one search.
DirectAnswer direct_search_one_pass(const kestrix::core::Searcher& searcher,
                                    const kestrix::query::Query& query) {
  const kestrix::collector::CountedTopDocs::Fruit found = one_pass(searcher, query);
  DirectAnswer answer;
  answer.total = found.count;
  read_hits(searcher, found.hits, answer);
  return answer;
}

// The hits as search.query reads them before it writes its result: counted
// and collected in one search, each document's stored bytes, not decoded.
struct StoredAnswer {
  uint64_t total = 0;
  std::vector<float> scores;
  std::vector<kestrix::core::StoredDocBytes> docs;
};

StoredAnswer stored_search(const kestrix::core::Searcher& searcher,
                           const kestrix::query::Query& query) {
  const kestrix::collector::CountedTopDocs::Fruit found = one_pass(searcher, query);
  StoredAnswer answer;
  answer.total = found.count;
  for (const auto& hit : found.hits) {
    auto doc = searcher.doc_bytes(hit.second);
    if (doc.is_err()) bench::fail("stored doc: " + doc.error().to_string());
    answer.scores.push_back(hit.first);
    answer.docs.push_back(std::move(doc).value());
  }
  return answer;
}

// The answer's result as the general path writes it: the documents
// converted to JSON values, the whole written by the JSON writer, took_ms 0.
Json expected_result(const kestrix::core::Searcher& searcher, const DirectAnswer& direct) {
  Json hits = Json::array();
  for (size_t i = 0; i < direct.docs.size(); ++i) {
    Json hit = Json::object();
    hit["doc"] = velk_indexer::testutil::doc_to_json(searcher.schema(), direct.docs[i]);
    hit["score"] =
        std::isfinite(direct.scores[i]) ? Json(static_cast<double>(direct.scores[i])) : Json();
    hits.push_back(std::move(hit));
  }
  Json result = Json::object();
  result["hits"] = std::move(hits);
  result["total_hits"] = direct.total;
  result["took_ms"] = 0;
  return result;
}

// The response text with its took_ms written as 0: the last member named so
// at the result's level, since hits come before it and only the number of
// total_hits after it.
std::string without_took_ms(std::string text) {
  constexpr std::string_view NAME = R"(,"took_ms":)";
  const size_t at = text.rfind(NAME);
  if (at == std::string::npos) return text;
  const size_t digits = at + NAME.size();
  const size_t end = text.find_first_not_of("0123456789", digits);
  text.erase(digits + 1, end - digits - 1);
  text[digits] = '0';
  return text;
}

// Stops the benchmark unless one search counting and collecting gives the
// two searches' answer: the same count, scores bit for bit, documents.
void check_one_pass(const kestrix::core::Searcher& searcher, const KindQueries& kind, size_t i,
                    const DirectAnswer& two_passes) {
  const DirectAnswer one = direct_search_one_pass(searcher, *kind.engine[i]);
  const bool same_scores = one.scores.size() == two_passes.scores.size() &&
                           std::memcmp(one.scores.data(), two_passes.scores.data(),
                                       one.scores.size() * sizeof(float)) == 0;
  if (one.total != two_passes.total || !same_scores ||
      velk_indexer::write_json(expected_result(searcher, one)) !=
          velk_indexer::write_json(expected_result(searcher, two_passes))) {
    bench::fail(fmt::format("{} query {}: one search gives another answer than two", kind.name,
                            kind.params[i]));
  }
}

// Stops the benchmark unless every byte of the service's answer is what the
// general path writes of the direct call's hits (took_ms aside).
void check_agreement(bench::RpcClient& client, const kestrix::core::Searcher& searcher,
                     const std::vector<KindQueries>& kinds) {
  for (const KindQueries& kind : kinds) {
    size_t found = 0;
    for (size_t i = 0; i < std::min(CHECKED_PER_KIND, kind.params.size()); ++i) {
      const std::string answer = without_took_ms(client.call("search.query", kind.params[i]));
      const DirectAnswer direct = direct_search(searcher, *kind.engine[i]);
      const std::string expected = velk_indexer::RpcResponse::success(
                                       Json(client.last_id()), expected_result(searcher, direct))
                                       .to_json_text();
      check_one_pass(searcher, kind, i, direct);
      if (answer != expected) {
        size_t at = 0;
        while (at < answer.size() && at < expected.size() && answer[at] == expected[at]) ++at;
        const size_t from = at < 80 ? 0 : at - 80;
        bench::fail(fmt::format("{} query {} disagrees at byte {}: service ...{}, direct ...{}",
                                kind.name, kind.params[i], at, answer.substr(from, 200),
                                expected.substr(from, 200)));
      }
      found += direct.total > 0 ? 1 : 0;
    }
    if (found == 0) bench::fail(kind.name + ": no checked query finds anything");
  }
}

// ---- Runs ----

struct RunFigures {
  double per_second = 0;
  double median = 0;
  double p99 = 0;
};

// `requests` search.query calls spread over the clients (each its own
// connection and thread), after the caller's warm-up.
RunFigures run_service(std::vector<std::unique_ptr<bench::RpcClient>>& clients,
                       const KindQueries& kind, size_t requests) {
  const size_t n = clients.size();
  std::vector<Latencies> per_client(n);
  std::barrier start(static_cast<std::ptrdiff_t>(n + 1));
  std::vector<std::jthread> threads;
  for (size_t c = 0; c < n; ++c) {
    threads.emplace_back([&, c] {
      const size_t mine = requests / n + (c < requests % n ? 1 : 0);
      per_client[c].us.reserve(mine);
      start.arrive_and_wait();
      for (size_t r = 0; r < mine; ++r) {
        const std::string& params = kind.params[(c * 7919 + r) % kind.params.size()];
        const auto t0 = Clock::now();
        const std::string& body = clients[c]->call("search.query", params);
        const auto t1 = Clock::now();
        if (body.find("\"result\"") == std::string::npos) bench::fail("search.query: " + body);
        per_client[c].us.push_back(micros(t1 - t0));
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  threads.clear();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Latencies all;
  for (Latencies& l : per_client) all.us.insert(all.us.end(), l.us.begin(), l.us.end());
  return {static_cast<double>(requests) / seconds, all.median(), all.p99()};
}

// One client and a direct call in turns, the same query each way, so that
// both see the same moments of a shared machine; the one that goes first
// alternates, so that neither always finds the caches warmed by the other
// for the same query. Each direct call is paired with the service on its
// own, since two calls in process in a row would leave the second one the
// first one's caches. Requests per second of each from its own summed
// latencies (what a serial run of it would take).
struct PairedFigures {
  RunFigures service;
  RunFigures direct;
  // Processor time per request, in microseconds: the service's threads
  // running and waiting for a processor, the direct call's thread running.
  // Unlike latencies, the running times hardly depend on the machine's load.
  double service_cpu = 0;
  double service_wait = 0;
  double direct_cpu = 0;
  double service_faults = 0;  // page faults of the service per request
};

// Nanoseconds the process's threads have run and waited to run, summed
// (/proc/PID/task/*/schedstat; threads that ended are not counted), and the
// process's page faults, minor and major (/proc/PID/stat).
struct SchedTimes {
  double run_ns = 0;
  double wait_ns = 0;
  double faults = 0;
};

double page_faults(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // After the command's closing parenthesis: state, ppid, pgrp, session,
  // tty, tpgid, flags, minflt, cminflt, majflt.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string skipped;
  for (int i = 0; i < 7; ++i) fields >> skipped;
  double minor = 0, children_minor = 0, major = 0;
  fields >> minor >> children_minor >> major;
  return minor + major;
}

// Adds one thread's times (its folder under /proc/PID/task).
void add_thread_times(const fs::path& task, SchedTimes& times) {
  std::ifstream in(task / "schedstat");
  double run = 0, wait = 0;
  if (in >> run >> wait) {
    times.run_ns += run;
    times.wait_ns += wait;
  }
}

SchedTimes sched_times(pid_t pid) {
  SchedTimes times;
  times.faults = page_faults(pid);
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    add_thread_times(task.path(), times);
  }
  return times;
}

double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

using DirectCall = DirectAnswer (*)(const kestrix::core::Searcher&, const kestrix::query::Query&);

// The processor times of what answers the remote calls: the service's
// process, or the plain server's thread.
using TimesReader = std::function<SchedTimes()>;

// The remote call for the query numbered i of the kind, timed by the caller.
using RemoteCall = std::function<void(size_t i)>;

PairedFigures run_paired(const RemoteCall& remote, const TimesReader& remote_times,
                         const kestrix::core::Searcher& searcher, const KindQueries& kind,
                         size_t requests, DirectCall direct_call) {
  Latencies service, direct;
  double direct_cpu = 0;
  const SchedTimes before = remote_times();
  service.us.reserve(requests);
  direct.us.reserve(requests);
  for (size_t r = 0; r < requests; ++r) {
    const size_t i = r % kind.params.size();
    const auto call_service = [&] {
      const auto t0 = Clock::now();
      remote(i);
      service.us.push_back(micros(Clock::now() - t0));
    };
    const auto call_direct = [&] {
      const double cpu0 = thread_cpu_us();
      const auto t0 = Clock::now();
      const DirectAnswer answer = direct_call(searcher, *kind.engine[i]);
      direct.us.push_back(micros(Clock::now() - t0));
      direct_cpu += thread_cpu_us() - cpu0;
    };
    if (r % 2 == 0) {
      call_service();
      call_direct();
    } else {
      call_direct();
      call_service();
    }
  }
  const SchedTimes after = remote_times();
  const auto figures = [requests](Latencies& l) {
    double total = 0;
    for (const double us : l.us) total += us;
    return RunFigures{static_cast<double>(requests) / (total / 1e6), l.median(), l.p99()};
  };
  const auto n = static_cast<double>(requests);
  return {figures(service),
          figures(direct),
          (after.run_ns - before.run_ns) / 1e3 / n,
          (after.wait_ns - before.wait_ns) / 1e3 / n,
          direct_cpu / n,
          (after.faults - before.faults) / n};
}

// The result's text as search.query writes it (took_ms 0), after
// SUCCESS_TEXT_START: the documents straight from their stored bytes.
std::string result_text(const kestrix::core::Searcher& searcher, const StoredAnswer& answer) {
  std::string result(velk_indexer::SUCCESS_TEXT_START);
  result += R"({"hits":[)";
  velk_indexer::StoredDocJsonWriter writer(searcher.schema());
  for (size_t d = 0; d < answer.docs.size(); ++d) {
    result += d == 0 ? R"({"doc":)" : R"(,{"doc":)";
    const kestrix::core::StoredDocBytes& doc = answer.docs[d];
    if (writer.append(result, doc.bytes.as_span(), doc.store_version).is_err()) {
      bench::fail("convert: a stored document does not read");
    }
    result += R"(,"score":)";
    velk_indexer::append_json_number(result, static_cast<double>(answer.scores[d]));
    result += '}';
  }
  result += R"(],"took_ms":0,"total_hits":)";
  velk_indexer::append_json_number(result, answer.total);
  result += '}';
  return result;
}

// The same work as search.query's, on a plain thread of this process behind
// a connected pair of Unix stream sockets: blocking reads (each after
// poll(), as the service's client reads) and writes, no HTTP, no JSON-RPC,
// no event loop. It searches an index opened on its own
// (its own caches, as the service's). A request is a kind's and a query's
// number, 4 bytes each; the answer is the one-pass search's result text, as
// search.query writes it, after its length in 8 bytes. What this adds to the
// direct call is what the socket, the hand-over between two threads and the
// result's text cost on this machine, with nothing of the service's own.
class PlainServer {
 public:
  PlainServer(const fs::path& index_path, const std::vector<KindQueries>& kinds) : kinds_(kinds) {
    auto opened = kestrix::index::Index::open_existing(index_path);
    if (opened.is_err()) bench::fail("plain server: cannot open " + index_path.native());
    index_.emplace(std::move(opened).value());
    auto reader = index_->reader();
    if (reader.is_err()) bench::fail("plain server: reader: " + reader.error().to_string());
    searcher_.emplace(reader->current_searcher());
    reader_.emplace(std::move(reader).value());
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      bench::fail(std::string("socketpair: ") + std::strerror(errno));
    }
    client_ = kx::UniqueFd(ends[0]);
    server_ = kx::UniqueFd(ends[1]);
    thread_ = std::jthread([this] { serve(); });
    while (tid_.load() == 0) std::this_thread::yield();
  }

  PlainServer(const PlainServer&) = delete;
  PlainServer& operator=(const PlainServer&) = delete;

  // The client's end closes first: the thread sees the end of the stream.
  ~PlainServer() {
    client_ = kx::UniqueFd();
    thread_ = std::jthread();
  }

  // The answer's text to the query numbered i of the kind numbered k.
  const std::string& call(uint32_t k, uint32_t i) {
    const std::array<uint32_t, 2> request = {k, i};
    bench::write_all(client_.get(), std::string_view(reinterpret_cast<const char*>(request.data()),
                                                     sizeof(request)));
    uint64_t length = 0;
    read_all(client_.get(), &length, sizeof(length));
    answer_.resize(length);
    read_all(client_.get(), answer_.data(), length);
    return answer_;
  }

  // The serving thread's processor times.
  SchedTimes times() const {
    SchedTimes t;
    add_thread_times(fs::path("/proc/self/task") / std::to_string(tid_.load()), t);
    return t;
  }

 private:
  // False at the end of the stream before the first byte.
  static bool read_all(int fd, void* data, size_t size) {
    auto* at = static_cast<char*>(data);
    const size_t wanted = size;
    while (size > 0) {
      const ssize_t n = bench::read_when_readable(fd, at, std::min<size_t>(size, READ_SIZE));
      if (n == 0 && size == wanted) return false;
      if (n <= 0) bench::fail("plain server: read: the stream ended or failed");
      at += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  void serve() {
    tid_.store(::gettid());
    std::array<uint32_t, 2> request{};
    while (read_all(server_.get(), &request, sizeof(request))) {
      const kestrix::query::Query& query = *kinds_.at(request[0]).engine.at(request[1]);
      std::string text = result_text(*searcher_, stored_search(*searcher_, query));
      const uint64_t length = text.size();
      const std::array<iovec, 2> parts = {iovec{const_cast<uint64_t*>(&length), sizeof(length)},
                                          iovec{text.data(), text.size()}};
      // One write as a rule; what the socket did not take goes after it.
      const ssize_t written = ::writev(server_.get(), parts.data(), static_cast<int>(parts.size()));
      size_t sent = written < 0 ? 0 : static_cast<size_t>(written);
      for (const iovec& part : parts) {
        const size_t skipped = std::min(sent, part.iov_len);
        bench::write_all(server_.get(),
                         std::string_view(static_cast<const char*>(part.iov_base) + skipped,
                                          part.iov_len - skipped));
        sent -= skipped;
      }
    }
  }

  // The answer is read as the service's client reads one, 16 KiB at a time.
  static constexpr size_t READ_SIZE = bench::RpcClient::READ_SIZE;

  const std::vector<KindQueries>& kinds_;
  std::optional<kestrix::index::Index> index_;
  std::optional<kestrix::core::Searcher> searcher_;
  std::optional<kestrix::reader::IndexReader> reader_;
  kx::UniqueFd client_;
  kx::UniqueFd server_;
  std::string answer_;
  std::atomic<pid_t> tid_{0};
  std::jthread thread_;
};

// The service's own steps of search.query, outside the socket, in process:
// reading the request, translating its query, converting the hits'
// documents and writing the response, medians over the kind's queries.
struct StepFigures {
  double read = 0;
  double translate = 0;
  double convert = 0;
  double write = 0;
};

StepFigures run_steps(const kestrix::core::Searcher& searcher, const KindQueries& kind,
                      size_t requests) {
  Latencies read, translate, convert, write;
  for (size_t r = 0; r < requests; ++r) {
    const size_t i = r % kind.params.size();
    const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"search.query","params":)" + kind.params[i] + "}";
    auto t0 = Clock::now();
    auto request = velk_indexer::RpcRequest::parse(body);
    auto definition = velk_indexer::QueryDefinition::from_json(request->params.at("query"));
    auto t1 = Clock::now();
    auto query = definition->to_kestrix_query(searcher.schema());
    auto t2 = Clock::now();
    const StoredAnswer answer = stored_search(searcher, **query);
    auto t3 = Clock::now();
    std::string result = result_text(searcher, answer);
    auto t4 = Clock::now();
    const std::string text =
        velk_indexer::RpcResponse::success_text(Json(1), std::move(result)).to_json_text();
    auto t5 = Clock::now();
    read.us.push_back(micros(t1 - t0));
    translate.us.push_back(micros(t2 - t1));
    convert.us.push_back(micros(t4 - t3));
    write.us.push_back(micros(t5 - t4));
  }
  return {read.median(), translate.median(), convert.median(), write.median()};
}

RunFigures run_ping(bench::RpcClient& client, size_t requests) {
  Latencies l;
  const auto t0 = Clock::now();
  for (size_t r = 0; r < requests; ++r) {
    const auto s = Clock::now();
    const std::string& body = client.call("server.ping", "{}");
    l.us.push_back(micros(Clock::now() - s));
    if (body.find("\"result\"") == std::string::npos) bench::fail("server.ping: " + body);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return {static_cast<double>(requests) / seconds, l.median(), l.p99()};
}

// perf recording the service while it lives; stopped with SIGINT.
class PerfRecording {
 public:
  PerfRecording(const Options& options, pid_t service, const std::string& name) {
    if (options.perf_dir.empty()) return;
    fs::create_directories(options.perf_dir);
    const std::string out = (fs::path(options.perf_dir) / (name + ".perf.data")).native();
    const std::string pid =
        std::to_string(service) + (options.perf_self ? "," + std::to_string(::getpid()) : "");
    std::vector<std::string> args = {"perf", "record", "-q", "-o", out, "-p", pid};
    if (options.perf_events.empty()) {
      args.insert(args.end(), {"-F", "2000"});
    } else {
      args.insert(args.end(), {"-e", options.perf_events});
    }
    if (!options.perf_call_graph.empty()) {
      args.insert(args.end(), {"--call-graph", options.perf_call_graph});
    } else if (!options.perf_events.empty()) {
      args.emplace_back("-g");
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "perf", nullptr, nullptr, argv.data(), environ) != 0) {
      bench::fail("cannot start perf");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~PerfRecording() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  PerfRecording(const PerfRecording&) = delete;
  PerfRecording& operator=(const PerfRecording&) = delete;

 private:
  pid_t pid_ = -1;
};

// ---- Indexing ----

struct IndexInput {
  std::vector<std::string> lines;  // one JSON document each
  uint64_t bytes = 0;
};

// The corpus's lines from the one numbered `first` (0 for the first), at
// most `max_docs` of them.
IndexInput read_index_input(size_t max_docs, size_t first = 0) {
  IndexInput input;
  size_t number = 0;
  bench::for_each_line(bench::wiki_corpus_path(), [&](std::string_view line) {
    if (number++ < first || input.lines.size() >= max_docs) return;
    input.lines.emplace_back(line);
    input.bytes += line.size();
  });
  if (input.lines.empty()) bench::fail("the corpus gave no documents");
  return input;
}

struct IndexFigures {
  double docs_per_second = 0;
  double mb_per_second = 0;
};

IndexFigures figures(const IndexInput& input, double seconds) {
  return {static_cast<double>(input.lines.size()) / seconds,
          static_cast<double>(input.bytes) / 1e6 / seconds};
}

// The input as doc.add_batch request bodies of `batch` documents each (the
// last one holds the rest).
std::vector<std::string> batch_bodies(const IndexInput& input, size_t batch) {
  std::vector<std::string> bodies;
  for (size_t first = 0; first < input.lines.size(); first += batch) {
    std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"doc.add_batch","params":{"documents":[)";
    for (size_t i = first; i < std::min(first + batch, input.lines.size()); ++i) {
      if (i > first) body += ',';
      body += input.lines[i];
    }
    body += "]}}";
    bodies.push_back(std::move(body));
  }
  return bodies;
}

// A fresh database filled through doc.add_batch from the clients, committed
// once; timed from the first batch to the commit's answer, then deleted.
IndexFigures run_indexing(const fs::path& socket, const IndexInput& input, size_t batch,
                          size_t num_clients) {
  bench::RpcClient control(socket);
  result_of(control.call("db.create", fmt::format(R"({{"name":"{}","schema":{}}})", INDEX_DB_NAME,
                                                  INDEX_SCHEMA)),
            "db.create");
  result_of(control.call("db.select", fmt::format(R"({{"name":"{}"}})", INDEX_DB_NAME)),
            "db.select");
  const std::vector<std::string> bodies = batch_bodies(input, batch);
  std::vector<std::unique_ptr<bench::RpcClient>> clients;
  for (size_t c = 0; c < num_clients; ++c)
    clients.push_back(std::make_unique<bench::RpcClient>(socket));
  std::atomic<size_t> next{0};
  std::barrier start(static_cast<std::ptrdiff_t>(num_clients + 1));
  std::vector<std::jthread> threads;
  for (size_t c = 0; c < num_clients; ++c) {
    threads.emplace_back([&, c] {
      start.arrive_and_wait();
      for (size_t b = next++; b < bodies.size(); b = next++) {
        const std::string& answer = clients[c]->post_body(bodies[b]);
        if (answer.find("\"success\":true") == std::string::npos)
          bench::fail("doc.add_batch: " + answer);
      }
    });
  }
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  threads.clear();
  result_of(control.call("index.commit", "{}"), "index.commit");
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  result_of(control.call("index.reload", "{}"), "index.reload");
  const Json counted =
      result_of(control.call("search.count", R"({"query":{"type":"all"}})"), "search.count");
  if (counted.at("count") != input.lines.size()) {
    bench::fail("the filled database counts " + counted.at("count").dump() + " documents");
  }
  result_of(control.call("db.delete", fmt::format(R"({{"name":"{}"}})", INDEX_DB_NAME)),
            "db.delete");
  return figures(input, seconds);
}

// The corpus's lines added to the writer and committed once; the writer's
// own figures are the caller's.
void add_lines(kestrix::indexer::IndexWriter& writer, const bench::WikiSchema& schema,
               const IndexInput& input) {
  bench::WikiRecord record;
  for (const std::string& line : input.lines) {
    if (bench::parse_wiki_line(line, record).is_err()) bench::fail("corpus line: " + line);
    if (writer.add_document(bench::wiki_document(schema, record)).is_err()) {
      bench::fail("engine add");
    }
  }
  if (writer.commit().is_err()) bench::fail("engine commit");
}

// The same input through the service's writer budget in process: read,
// converted and added by one thread, committed once.
IndexFigures run_engine_indexing(const fs::path& root, const IndexInput& input) {
  const fs::path folder = root / "engine-fill";
  fs::create_directories(folder);
  const bench::WikiSchema schema = bench::wiki_schema();
  auto index = kestrix::index::IndexBuilder().with_schema(schema.schema).create_index(folder);
  if (index.is_err()) bench::fail("engine index: " + index.error().to_string());
  double seconds = 0;
  {
    auto writer = index->writer(velk_indexer::WRITER_MEMORY_BUDGET);
    if (writer.is_err()) bench::fail("engine writer: " + writer.error().to_string());
    const auto t0 = Clock::now();
    add_lines(*writer, schema, input);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  fs::remove_all(folder);
  return figures(input, seconds);
}

// ---- Concurrent load ----

// A search stream's queries, each with what it must count.
struct CheckedQueries {
  std::vector<std::string> params;
  std::vector<uint64_t> totals;  // the direct count, on the database as the run starts
};

// The queries of the kinds interleaved (the first of each kind, then the
// second of each, ...), with their direct counts.
CheckedQueries checked_queries(const kestrix::core::Searcher& searcher,
                               const std::vector<KindQueries>& kinds) {
  CheckedQueries checked;
  for (size_t i = 0;; ++i) {
    bool any = false;
    for (const KindQueries& kind : kinds) {
      if (i >= kind.params.size()) continue;
      any = true;
      checked.params.push_back(kind.params[i]);
      checked.totals.push_back(one_pass(searcher, *kind.engine[i]).count);
    }
    if (!any) return checked;
  }
}

// How a search's count must relate to the direct count: equal while the
// database does not change, at least as high while a writer only adds.
enum class Growth { None, Additions };

// A stream of search.query calls on its own connection, the queries in turn
// from its own place among them, each answer's count checked.
bench::LoadStream search_stream(std::string name, bench::RpcClient& client,
                                const CheckedQueries& queries, size_t offset, Growth growth) {
  return {std::move(name),
          [&client, &queries, offset, growth](size_t r) {
            const size_t i = (offset + r) % queries.params.size();
            const uint64_t total =
                bench::total_hits(client.call("search.query", queries.params[i]));
            const uint64_t direct = queries.totals[i];
            if (growth == Growth::None ? total != direct : total < direct) {
              bench::fail(fmt::format("search.query {} counted {}, the direct call {}",
                                      queries.params[i], total, direct));
            }
          },
          {}};
}

// Every query once, spread over the connections, each answer checked.
void warm_connections(std::vector<std::unique_ptr<bench::RpcClient>>& clients,
                      const CheckedQueries& queries) {
  for (size_t i = 0; i < queries.params.size(); ++i) {
    bench::LoadStream stream =
        search_stream("", *clients[i % clients.size()], queries, i, Growth::None);
    stream.send(0);
  }
}

std::vector<std::unique_ptr<bench::RpcClient>> open_connections(const fs::path& socket, size_t n) {
  std::vector<std::unique_ptr<bench::RpcClient>> clients;
  clients.reserve(n);
  for (size_t c = 0; c < n; ++c) clients.push_back(std::make_unique<bench::RpcClient>(socket));
  return clients;
}

void select_database(bench::RpcClient& client, std::string_view name) {
  result_of(client.call("db.select", fmt::format(R"({{"name":"{}"}})", name)), "db.select");
}

uint64_t count_all(bench::RpcClient& client) {
  result_of(client.call("index.reload", "{}"), "index.reload");
  const Json counted =
      result_of(client.call("search.count", R"({"query":{"type":"all"}})"), "search.count");
  return counted.at("count").get<uint64_t>();
}

Clock::duration seconds_of(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The columns of a timed run's figures.
constexpr const char* TAIL_HEADS = " requests    req/s      p50      p99    p99.9      max";

std::string tail_columns(const bench::TailFigures& f) {
  return fmt::format("{:9} {:8.0f} {:8.0f} {:8.0f} {:8.0f} {:8.0f}", f.count, f.per_second, f.p50,
                     f.p99, f.p999, f.max);
}

// ---- Searches beside a committing writer ----

constexpr size_t MIXED_BATCH = 1000;
// The passages after the starting database's that the writer adds, from the
// first of them in every turn (and again once all are added).
constexpr size_t MIXED_WRITER_DOCS = 100'000;
constexpr std::string_view MIXED_START = "mixed-start";
const std::vector<std::string> MIXED_KINDS = {"term/rare", "term/medium", "term/frequent"};

// The database each turn starts from and what the turns send.
struct MixedSetup {
  fs::path base;   // the service's base folder
  fs::path start;  // the starting database's folder, never opened by the service
  const kestrix::core::Searcher* searcher = nullptr;  // of the starting database
  std::vector<KindQueries> kinds;
  CheckedQueries queries;
  uint64_t start_docs = 0;
  std::vector<std::string> writer_bodies;  // doc.add_batch of MIXED_BATCH (the last: the rest)
  std::vector<size_t> writer_docs;         // the documents of each
};

// The starting database in `folder`, indexed in process by one thread (the
// passages in corpus order) with the service's budget, its merges finished:
// every turn starts from a copy of the same segments.
void build_mixed_start(const fs::path& folder, const IndexInput& input) {
  fs::create_directories(folder);
  const bench::WikiSchema schema = bench::wiki_schema();
  auto index = kestrix::index::IndexBuilder().with_schema(schema.schema).create_index(folder);
  if (index.is_err()) bench::fail("mixed start: " + index.error().to_string());
  kestrix::indexer::IndexWriterOptions writer_options;
  writer_options.num_threads = 1;
  writer_options.per_thread_budget = velk_indexer::WRITER_MEMORY_BUDGET;
  auto writer = kestrix::indexer::IndexWriter::create_with_options(*index, writer_options);
  if (writer.is_err()) bench::fail("mixed start writer: " + writer.error().to_string());
  add_lines(*writer, schema, input);
  if (std::move(*writer).wait_merging_threads().is_err()) bench::fail("mixed start: merges");
}

// A copy of the database's folder, synced: the first commits of a turn do
// not write out the copy's pages.
void copy_database(const fs::path& from, const fs::path& to) {
  fs::create_directory(to);
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    const fs::path copied = to / entry.path().filename();
    fs::copy_file(entry.path(), copied);
    const kx::UniqueFd file(::open(copied.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open() || ::fsync(file.get()) != 0) bench::fail("cannot sync " + copied.native());
  }
  const kx::UniqueFd folder(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.is_open() || ::fsync(folder.get()) != 0) bench::fail("cannot sync " + to.native());
}

struct MixedTurn {
  Latencies searches;
  Latencies additions;  // doc.add_batch
  Latencies commits;
  double seconds = 0;
  uint64_t docs_after = 0;
  std::string load;
};

// One turn on a fresh copy of the starting database, checked against the
// direct calls first; the searchers' counts are checked during the turn
// and the database's count after it. The copy is deleted at the end.
MixedTurn run_mixed_turn(const Options& options, const bench::ServiceProcess& service,
                         const MixedSetup& setup, bench::RpcClient& control,
                         std::vector<std::unique_ptr<bench::RpcClient>>& searchers,
                         bench::RpcClient& writer, size_t turn, bool with_writer) {
  const std::string name = fmt::format("mixed-{}-{}", turn, with_writer ? "writer" : "alone");
  copy_database(setup.start, setup.base / name);
  select_database(control, name);
  check_agreement(control, *setup.searcher, setup.kinds);
  warm_connections(searchers, setup.queries);

  std::vector<bench::LoadStream> streams;
  const Growth growth = with_writer ? Growth::Additions : Growth::None;
  for (size_t c = 0; c < searchers.size(); ++c) {
    streams.push_back(search_stream(fmt::format("bench-search-{}", c), *searchers[c], setup.queries,
                                    c * 7919, growth));
  }
  MixedTurn figures;
  uint64_t added = 0;
  if (with_writer) {
    streams.push_back({"bench-writer",
                       [&](size_t r) {
                         const size_t b = r % setup.writer_bodies.size();
                         const auto t0 = Clock::now();
                         const std::string& answer = writer.post_body(setup.writer_bodies[b]);
                         const auto t1 = Clock::now();
                         if (answer.find("\"success\":true") == std::string::npos) {
                           bench::fail("doc.add_batch: " + answer);
                         }
                         result_of(writer.call("index.commit", "{}"), "index.commit");
                         figures.commits.us.push_back(micros(Clock::now() - t1));
                         figures.additions.us.push_back(micros(t1 - t0));
                         added += setup.writer_docs[b];
                       },
                       {}});
  }
  {
    const PerfRecording perf(options, service.pid(), name);
    figures.seconds =
        bench::run_streams(streams, seconds_of(options.mixed_seconds), options.client_slices);
  }
  figures.load = load();
  for (size_t c = 0; c < searchers.size(); ++c) figures.searches.add(streams[c].latencies);
  figures.docs_after = count_all(control);
  if (figures.docs_after != setup.start_docs + added) {
    bench::fail(fmt::format("{} counts {} documents, not {}", name, figures.docs_after,
                            setup.start_docs + added));
  }
  result_of(control.call("db.delete", fmt::format(R"({{"name":"{}"}})", name)), "db.delete");
  return figures;
}

// Eight connections searching the term kinds of a database of the corpus's
// first passages, in turns alone and beside a connection that adds batches
// of the following passages and commits after each.
void run_mixed(const Options& options, const bench::ServiceProcess& service, const fs::path& base) {
  MixedSetup setup;
  setup.base = base;
  setup.start = base / MIXED_START;
  {
    const IndexInput input = read_index_input(options.mixed_docs);
    setup.start_docs = input.lines.size();
    build_mixed_start(setup.start, input);
    const IndexInput more = read_index_input(MIXED_WRITER_DOCS, input.lines.size());
    setup.writer_bodies = batch_bodies(more, MIXED_BATCH);
    for (size_t first = 0; first < more.lines.size(); first += MIXED_BATCH) {
      setup.writer_docs.push_back(std::min(MIXED_BATCH, more.lines.size() - first));
    }
  }
  auto opened = kestrix::index::Index::open_existing(setup.start);
  if (opened.is_err()) bench::fail("cannot open " + setup.start.native());
  const kestrix::index::Index index = std::move(opened).value();
  auto reader = index.reader();
  if (reader.is_err()) bench::fail("reader: " + reader.error().to_string());
  const kestrix::core::Searcher searcher = reader->current_searcher();
  setup.searcher = &searcher;
  setup.kinds = build_queries(index, MIXED_KINDS);
  setup.queries = checked_queries(searcher, setup.kinds);

  bench::RpcClient control(service.socket());
  std::vector<std::unique_ptr<bench::RpcClient>> searchers =
      open_connections(service.socket(), options.mixed_connections);
  bench::RpcClient writer(service.socket());
  std::printf(
      "\nmixed: %zu connections searching %zu term queries (rare, medium, frequent) in a copy of "
      "a database of the corpus's first %llu passages, alone and beside one connection adding "
      "batches of %zu further passages (doc.add_batch) and committing after each, in turns of "
      "%.0f s\n%-4s %-13s %s | %7s %9s %9s %9s %9s | %s\n",
      searchers.size(), setup.queries.params.size(),
      static_cast<unsigned long long>(setup.start_docs), MIXED_BATCH, options.mixed_seconds, "turn",
      "side", TAIL_HEADS, "batches", "docs", "add p50", "commit50", "commitmx", "load");
  std::array<Latencies, 2> pooled;  // alone, beside the writer
  Latencies commits;
  std::vector<double> p999_ratios;
  for (size_t turn = 1; turn <= options.turns; ++turn) {
    std::array<double, 2> p999{};
    for (const bool with_writer : {false, true}) {
      MixedTurn f =
          run_mixed_turn(options, service, setup, control, searchers, writer, turn, with_writer);
      const bench::TailFigures tail = bench::tail_figures(f.searches, f.seconds);
      p999[with_writer ? 1 : 0] = tail.p999;
      std::printf("%-4zu %-13s %s | %7zu %9llu %9.0f %9.0f %9.0f | %s\n", turn,
                  with_writer ? "beside writer" : "alone", tail_columns(tail).c_str(),
                  f.commits.us.size(), static_cast<unsigned long long>(f.docs_after),
                  f.additions.median(), f.commits.median(), f.commits.max(), f.load.c_str());
      std::fflush(stdout);
      pooled[with_writer ? 1 : 0].add(f.searches);
      commits.add(f.commits);
    }
    p999_ratios.push_back(p999[1] / p999[0]);
  }
  std::string by_turn;
  for (const double r : p999_ratios)
    by_turn += fmt::format("{}{:.2f}", by_turn.empty() ? "" : ", ", r);
  std::printf(
      "mixed, all turns: searches' p99.9 alone %.0f, beside the writer %.0f (%.2fx; by turn %s); "
      "max alone %.0f, beside the writer %.0f; commits' median %.0f, max %.0f\n",
      pooled[0].p999(), pooled[1].p999(), pooled[1].p999() / pooled[0].p999(), by_turn.c_str(),
      pooled[0].max(), pooled[1].max(), commits.median(), commits.max());
}

// ---- Quick searches beside a slow one ----

// The slow neighbour's phrase, of two of the most frequent words.
const std::vector<std::string> SLOW_PHRASE = {"of", "the"};

// The rare-word term searches of all connections but one on the selected
// database "wiki", in turns without and with the last connection sending
// the phrase search.
void run_slow_neighbour(const Options& options, const bench::ServiceProcess& service,
                        const kestrix::index::Index& index,
                        const kestrix::core::Searcher& searcher) {
  bench::RpcClient control(service.socket());
  select_database(control, DB_NAME);
  std::vector<KindQueries> rare = build_queries(index, std::vector<std::string>{"term/rare"});
  std::vector<KindQueries> phrase;
  phrase.push_back(KindQueries{"phrase/of the", {}, {}, 0});
  add_query(phrase[0], index.schema(), query_definition(bench::QueryKind::Phrase2, SLOW_PHRASE));
  check_agreement(control, searcher, rare);
  check_agreement(control, searcher, phrase);
  const CheckedQueries quick_queries = checked_queries(searcher, rare);
  const CheckedQueries slow_queries = checked_queries(searcher, phrase);

  std::vector<std::unique_ptr<bench::RpcClient>> quick =
      open_connections(service.socket(), options.connections - 1);
  bench::RpcClient slow(service.socket());
  warm_connections(quick, quick_queries);
  search_stream("", slow, slow_queries, 0, Growth::None).send(0);

  std::printf(
      "\nslow neighbour: %zu connections sending rare-word term searches (%zu queries) over "
      "\"%s\", in turns without and with one more connection sending the phrase \"of the\" "
      "(title or body), %.0f s each\n%-4s %-15s %s | %7s %9s | %s\n",
      quick.size(), quick_queries.params.size(), std::string(DB_NAME).c_str(), options.slow_seconds,
      "turn", "side", TAIL_HEADS, "phrases", "phr. p50", "load");
  std::array<Latencies, 2> pooled;  // without, with the slow connection
  for (size_t turn = 1; turn <= options.turns; ++turn) {
    for (const bool with_slow : {false, true}) {
      std::vector<bench::LoadStream> streams;
      for (size_t c = 0; c < quick.size(); ++c) {
        streams.push_back(search_stream(fmt::format("bench-quick-{}", c), *quick[c], quick_queries,
                                        c * 7919, Growth::None));
      }
      if (with_slow) {
        streams.push_back(search_stream("bench-slow", slow, slow_queries, 0, Growth::None));
      }
      double seconds = 0;
      {
        const PerfRecording perf(
            options, service.pid(),
            fmt::format("slow-neighbour-{}-{}", turn, with_slow ? "with" : "without"));
        seconds =
            bench::run_streams(streams, seconds_of(options.slow_seconds), options.client_slices);
      }
      Latencies quick_latencies;
      for (size_t c = 0; c < quick.size(); ++c) quick_latencies.add(streams[c].latencies);
      const bench::TailFigures tail = bench::tail_figures(quick_latencies, seconds);
      Latencies slow_latencies = with_slow ? streams.back().latencies : Latencies{};
      std::printf("%-4zu %-15s %s | %7zu %9.0f | %s\n", turn, with_slow ? "with slow" : "without",
                  tail_columns(tail).c_str(), slow_latencies.us.size(), slow_latencies.median(),
                  load().c_str());
      std::fflush(stdout);
      pooled[with_slow ? 1 : 0].add(quick_latencies);
    }
  }
  std::printf(
      "slow neighbour, all turns: quick searches' p99 without %.0f, with %.0f (%.2fx); p99.9 "
      "without %.0f, with %.0f (%.2fx); max without %.0f, with %.0f\n",
      pooled[0].p99(), pooled[1].p99(), pooled[1].p99() / pooled[0].p99(), pooled[0].p999(),
      pooled[1].p999(), pooled[1].p999() / pooled[0].p999(), pooled[0].max(), pooled[1].max());
}

// server.ping, then the sampled search kinds from 1 and 8 clients against the
// direct calls, the plain thread and the service's steps in process, on the
// selected database "wiki".
void run_search_runs(const Options& options, const bench::ServiceProcess& service,
                     bench::RpcClient& client, const fs::path& index_path,
                     const kestrix::core::Searcher& searcher, std::vector<KindQueries>& kinds) {
  const fs::path& socket = service.socket();
  // Warm-up: every query once each way.
  for (const KindQueries& kind : kinds) {
    for (size_t i = 0; i < kind.params.size(); ++i) {
      client.call("search.query", kind.params[i]);
      direct_search(searcher, *kind.engine[i]);
    }
  }
  run_ping(client, options.requests);

  SchedTimes before_ping, after_ping;
  RunFigures ping;
  {
    const PerfRecording perf(options, service.pid(), "ping");
    before_ping = sched_times(service.pid());
    ping = run_ping(client, options.requests * 2);
    after_ping = sched_times(service.pid());
  }
  const auto pings = static_cast<double>(options.requests * 2);
  std::printf(
      "server.ping, 1 client: %.0f req/s, median %.1f, p99 %.1f, service cpu %.1f, wait %.1f, "
      "faults %.2f   [load %s]\n\n",
      ping.per_second, ping.median, ping.p99,
      (after_ping.run_ns - before_ping.run_ns) / 1e3 / pings,
      (after_ping.wait_ns - before_ping.wait_ns) / 1e3 / pings,
      (after_ping.faults - before_ping.faults) / pings, load().c_str());

  std::printf(
      "%-16s %8s | %10s %8s %8s | %10s %8s %8s %6s | %8s %8s | %7s %6s | %8s %7s | %7s %7s "
      "%7s %6s | %s\n",
      "search.query", "queries", "1c req/s", "median", "p99", "8c req/s", "median", "p99", "8c/1c",
      "direct", "d.p99", "added", "ratio", "1-pass", "added", "s.cpu", "s.wait", "d.cpu", "s.flt",
      "load");
  bench::RpcClient one(socket);
  std::vector<std::unique_ptr<bench::RpcClient>> eight = open_connections(socket, 8);
  // Connections are timed warm: each has answered pings and every query
  // of every kind before, one connection after the other. A loop's thread
  // allocates from a heap of its own, which grows the first time that
  // thread holds the block cache's documents (a page fault per new page):
  // that happens once per loop, and is no cost of a request.
  for (bench::RpcClient* warmed :
       {&one, eight[0].get(), eight[1].get(), eight[2].get(), eight[3].get(), eight[4].get(),
        eight[5].get(), eight[6].get(), eight[7].get()}) {
    run_ping(*warmed, 50);
    for (const KindQueries& kind : kinds) {
      for (const std::string& params : kind.params) warmed->call("search.query", params);
    }
  }
  const TimesReader service_times = [pid = service.pid()] { return sched_times(pid); };
  PlainServer plain(index_path, kinds);
  for (size_t k = 0; k < kinds.size(); ++k) {
    for (size_t i = 0; i < kinds[k].params.size(); ++i) {
      plain.call(static_cast<uint32_t>(k), static_cast<uint32_t>(i));
    }
  }
  const TimesReader plain_times = [&plain] { return plain.times(); };
  std::vector<StepFigures> steps;
  struct PlainRun {
    PairedFigures figures;
    std::string load;
  };
  std::vector<PlainRun> plain_runs;
  for (size_t k = 0; k < kinds.size(); ++k) {
    const KindQueries& kind = kinds[k];
    const RemoteCall query_service = [&one, &kind](size_t i) {
      const std::string& body = one.call("search.query", kind.params[i]);
      if (body.find("\"result\"") == std::string::npos) bench::fail("search.query: " + body);
    };
    PairedFigures paired;
    {
      const PerfRecording perf(options, service.pid(), file_name(kind.name));
      paired =
          run_paired(query_service, service_times, searcher, kind, options.requests, direct_search);
    }
    const PairedFigures one_pass = run_paired(query_service, service_times, searcher, kind,
                                              options.requests, direct_search_one_pass);
    const RemoteCall query_plain = [&plain, k](size_t i) {
      plain.call(static_cast<uint32_t>(k), static_cast<uint32_t>(i));
    };
    plain_runs.push_back({run_paired(query_plain, plain_times, searcher, kind, options.requests,
                                     direct_search_one_pass),
                          load()});
    const RunFigures& single = paired.service;
    const RunFigures& direct = paired.direct;
    RunFigures many;
    {
      const PerfRecording perf(options, service.pid(), file_name(kind.name) + "-8c");
      many = run_service(eight, kind, options.requests * 4);
    }
    steps.push_back(run_steps(searcher, kind, std::min<size_t>(options.requests, 500)));
    std::printf(
        "%-16s %8zu | %10.0f %8.1f %8.1f | %10.0f %8.1f %8.1f %6.2f | %8.1f %8.1f | %7.1f %6.2f "
        "| %8.1f %7.1f | %7.1f %7.1f %7.1f %6.2f | %s\n",
        kind.name.c_str(), kind.params.size(), single.per_second, single.median, single.p99,
        many.per_second, many.median, many.p99, many.per_second / single.per_second, direct.median,
        direct.p99, single.median - direct.median, single.median / direct.median,
        one_pass.direct.median, one_pass.service.median - one_pass.direct.median,
        paired.service_cpu, paired.service_wait, paired.direct_cpu, paired.service_faults,
        load().c_str());
    std::fflush(stdout);
  }
  std::printf(
      "\nthe same one-pass search and result text on a plain thread behind a blocking socket "
      "pair (no HTTP, JSON-RPC or event loop), in turns with the one-pass direct call:\n"
      "%-16s %8s %8s %8s %8s %8s %8s | %s\n",
      "kind", "median", "p99", "direct", "added", "p.cpu", "d.cpu", "load");
  for (size_t k = 0; k < kinds.size(); ++k) {
    const PairedFigures& p = plain_runs[k].figures;
    std::printf("%-16s %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f | %s\n", kinds[k].name.c_str(),
                p.service.median, p.service.p99, p.direct.median,
                p.service.median - p.direct.median, p.service_cpu, p.direct_cpu,
                plain_runs[k].load.c_str());
  }
  std::printf(
      "\nservice steps in process (medians): read request, translate, convert docs, "
      "write response\n");
  for (size_t k = 0; k < kinds.size(); ++k) {
    std::printf("%-16s %8.1f %8.1f %8.1f %8.1f   (dropped samples: %zu)\n", kinds[k].name.c_str(),
                steps[k].read, steps[k].translate, steps[k].convert, steps[k].write,
                kinds[k].dropped);
  }
}

// doc.add_batch into a fresh database from 1 and 8 clients, batches of 100
// and 1,000, then the in-process writer on the same input.
void run_index_runs(const Options& options, const bench::ServiceProcess& service,
                    const fs::path& base) {
  const fs::path& socket = service.socket();
  const IndexInput input = read_index_input(options.index_docs);
  std::printf("\nindexing %zu passages, %.1f MB of JSON documents, one commit at the end\n",
              input.lines.size(), static_cast<double>(input.bytes) / 1e6);
  constexpr std::array<size_t, 2> BATCHES = {100, 1000};
  std::array<std::array<IndexFigures, 2>, 2> runs;  // by batch, then 1 and 8 clients
  for (size_t b = 0; b < BATCHES.size(); ++b) {
    const size_t batch = BATCHES[b];
    for (const size_t num_clients : {size_t{1}, size_t{8}}) {
      IndexFigures f;
      {
        const PerfRecording perf(options, service.pid(),
                                 fmt::format("add-batch-{}-{}c", batch, num_clients));
        f = run_indexing(socket, input, batch, num_clients);
      }
      runs[b][num_clients == 1 ? 0 : 1] = f;
      std::printf("doc.add_batch of %4zu, %zu client%s: %8.0f docs/s %6.1f MB/s   [load %s]\n",
                  batch, num_clients, num_clients == 1 ? " " : "s", f.docs_per_second,
                  f.mb_per_second, load().c_str());
      std::fflush(stdout);
    }
  }
  const IndexFigures engine = run_engine_indexing(base, input);
  std::printf("in process, Index::writer(50,000,000): %8.0f docs/s %6.1f MB/s   [load %s]\n",
              engine.docs_per_second, engine.mb_per_second, load().c_str());
  for (size_t b = 0; b < BATCHES.size(); ++b) {
    std::printf("doc.add_batch of %4zu: 8 clients / 1 client %.2f, 1 client / in process %.2f\n",
                BATCHES[b], runs[b][1].docs_per_second / runs[b][0].docs_per_second,
                runs[b][0].docs_per_second / engine.docs_per_second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  if (options.skip) return 0;

  const fs::path index_path = fs::absolute(bench::engine_index_path());
  const std::string meta_before = read_file(index_path / "meta.json");
  auto opened = kestrix::index::Index::open_existing(index_path);
  if (opened.is_err()) bench::fail("cannot open " + index_path.native());
  const kestrix::index::Index index = std::move(opened).value();
  auto reader = index.reader();
  if (reader.is_err()) bench::fail("reader: " + reader.error().to_string());
  const kestrix::core::Searcher searcher = reader->current_searcher();
  std::vector<KindQueries> kinds = build_queries(index, options.kinds);
  if (options.kinds) {
    for (const std::string& name : *options.kinds) {
      if (std::none_of(kinds.begin(), kinds.end(),
                       [&](const KindQueries& k) { return k.name == name; })) {
        bench::fail("--kinds: no search kind \"" + name + "\"");
      }
    }
  }

  std::string pattern = (fs::temp_directory_path() / "kx-svc-XXXXXX").native();
  const fs::path base = ::mkdtemp(pattern.data());
  fs::create_symlink(index_path, base / DB_NAME);
  const fs::path socket = base / "rpc.sock";

  auto num_docs = searcher.total_num_docs();
  if (num_docs.is_err()) bench::fail("num docs: " + num_docs.error().to_string());
  std::printf("service benchmark: index %s (%llu docs), base %s\n", index_path.c_str(),
              static_cast<unsigned long long>(*num_docs), base.c_str());
  std::printf("figures in microseconds; load averages (1, 5, 15 min) beside each line\n\n");
  {
    bench::ServiceProcess service(options.server, base, socket, base);
    bench::RpcClient client(socket);
    result_of(client.call("db.select", fmt::format(R"({{"name":"{}"}})", DB_NAME)), "db.select");
    check_agreement(client, searcher, kinds);

    if (options.search) run_search_runs(options, service, client, index_path, searcher, kinds);
    if (options.mixed) run_mixed(options, service, base);
    if (options.slow_neighbour) run_slow_neighbour(options, service, index, searcher);
    if (options.index && options.index_docs > 0) run_index_runs(options, service, base);
    const int status = service.stop();
    if (status != 0) bench::fail("the service ended with status " + std::to_string(status));
  }
  if (read_file(index_path / "meta.json") != meta_before) {
    bench::fail("the engine index's meta.json changed");
  }
  fs::remove_all(base);  // the link goes, the index stays
  return 0;
}
