// Indexing the Wikipedia passage corpus end to end: every JSON line read,
// parsed and added, one commit, into a fresh index in the benchmark data
// cache; with 1 indexing thread of 50,000,000 bytes and 8 of 64,000,000 bytes
// each (one segment per thread, the query benchmark's layout), and with the
// writer the service makes, Index::writer(50,000,000). A plain program: one
// run of each is long enough. Prints per run the wall time to the end of the
// commit, documents/s, input MB/s (10^6 bytes), the peak RSS of the run, the
// committed segments and the index bytes on disk (the files the committed
// segments name and "meta.json"), with the CPU time of the process over the
// run (all threads) and the load average beside them. The
// 8-thread index is kept as the query benchmark's index when none is there.
// Arguments: --runs=1,8,service (a subset, in any order); --keep leaves every
// run's index in its folder (to compare the files of two builds); flags of
// Google Benchmark (scripts/bench.sh passes them to every program) are ignored.
// links: kx_bench_wiki
#include <sys/resource.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "wiki_corpus.h"

namespace {

namespace fs = std::filesystem;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Starts the peak RSS of the process again from its current RSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// VmHWM in bytes.
uint64_t peak_rss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// User and system CPU seconds of the process so far, all threads.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Run {
  std::string name;
  bench::WikiWriterConfig config;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> wanted = {"1", "8", "service"};
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep") {
      keep = true;
    } else if (arg.rfind("--runs=", 0) == 0) {
      wanted.clear();
      std::stringstream list(arg.substr(7));
      std::string item;
      while (std::getline(list, item, ',')) wanted.push_back(item);
    } else if (arg.rfind("--benchmark", 0) != 0) {
      std::cerr << "unknown argument " << arg << " (--runs=1,8,service, --keep)\n";
      return 2;
    }
  }
  std::vector<Run> runs;
  for (const std::string& name : wanted) {
    Run run{name, {}};
    if (name == "1" || name == "8") {
      run.config.num_threads = std::stoul(name);
      run.config.per_thread_budget = name == "1" ? 50'000'000 : 64'000'000;
    } else if (name == "service") {
      run.config.service_writer = true;
      run.config.memory_budget = 50'000'000;
    } else {
      std::cerr << "unknown run " << name << " (1, 8 or service)\n";
      return 2;
    }
    runs.push_back(run);
  }

  // Its lines are counted here, which reads it once: every run finds it in
  // the page cache.
  const fs::path corpus = bench::wiki_corpus_path();
  std::printf("corpus %s: %zu passages, %ju bytes\n", corpus.c_str(), bench::WIKI_CORPUS_DOCS,
              static_cast<uintmax_t>(fs::file_size(corpus)));

  for (const Run& run : runs) {
    const fs::path folder = bench::bench_cache_dir() / ("engine-index-bench-" + run.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string load_before = load_average();
    reset_peak_rss();
    const double cpu_before = cpu_seconds();
    const bench::WikiIndexStats stats = bench::build_wiki_index(folder, run.config);
    const double cpu = cpu_seconds() - cpu_before;
    const uint64_t rss = peak_rss();
    const std::string writer =
        run.config.service_writer
            ? "Index::writer(" + std::to_string(run.config.memory_budget) + ")"
            : std::to_string(run.config.num_threads) + " thread(s) x " +
                  std::to_string(run.config.per_thread_budget) + " bytes";
    std::printf(
        "index %-28s %zu docs in %.2f s: %.0f docs/s, %.1f MB/s input, peak RSS %.0f MB, "
        "%zu segments, index %.1f MB (CPU %.1f s; load %s -> %s)\n",
        writer.c_str(), stats.num_docs, stats.seconds,
        static_cast<double>(stats.num_docs) / stats.seconds,
        static_cast<double>(stats.input_bytes) / 1e6 / stats.seconds,
        static_cast<double>(rss) / 1e6, stats.num_segments,
        static_cast<double>(stats.index_bytes) / 1e6, cpu, load_before.c_str(),
        load_average().c_str());
    std::fflush(stdout);
    if (run.name == "8") {
      bench::adopt_engine_index(folder);
    } else if (!keep) {
      fs::remove_all(folder);
    }
  }
  return 0;
}
