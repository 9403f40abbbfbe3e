// Concurrent load for the service benchmark: connections that each send
// requests from a thread of their own, all started together and stopped at
// one deadline, and the tail of their latencies. Each stream owns its
// connection; its figures are read once the run has joined its thread.
#pragma once

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kx/thread.h"
#include "service_client.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Latency figures in microseconds, ranks nearest.
struct Latencies {
  std::vector<double> us;
  double at(double fraction) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    const size_t rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(us.size())));
    return us[std::max<size_t>(rank, 1) - 1];
  }
  double median() { return at(0.5); }
  double p99() { return at(0.99); }
  double p999() { return at(0.999); }
  double max() { return at(1.0); }
  void add(const Latencies& other) { us.insert(us.end(), other.us.begin(), other.us.end()); }
};

// The tail of a timed run's latencies, in microseconds.
struct TailFigures {
  size_t count = 0;
  double per_second = 0;
  double p50 = 0;
  double p99 = 0;
  double p999 = 0;
  double max = 0;
};

inline TailFigures tail_figures(Latencies& l, double seconds) {
  return {l.us.size(), static_cast<double>(l.us.size()) / seconds, l.median(), l.p99(), l.p999(),
          l.max()};
}

// The total_hits of a search.query answer's text: its last member of that
// name, since a stored text holding the same letters has its quotes
// escaped. Ends the benchmark when there is none.
inline uint64_t total_hits(std::string_view body) {
  constexpr std::string_view NAME = R"("total_hits":)";
  const size_t at = body.rfind(NAME);
  if (at == std::string_view::npos)
    fail("search.query answered " + std::string(body.substr(0, 400)));
  return std::strtoull(std::string(body.substr(at + NAME.size(), 24)).c_str(), nullptr, 10);
}

// One connection's part of a timed run: send(r) sends its r-th request and
// checks the answer (a failure ends the benchmark); the run times each call.
struct LoadStream {
  std::string name;  // its thread's name
  std::function<void(size_t r)> send;
  Latencies latencies;
};

// Runs every stream on a thread of its own from one start until `length`
// has passed: each sends request after request, the one begun before the
// deadline answered and counted. The seconds from the start to the deadline.
// With `short_slices` the streams' threads ask the scheduler for short
// slices, as the service's loops do: a client woken by its answer then runs
// at once, and its own wait for a processor behind the service's indexing
// threads is left out of the latencies.
inline double run_streams(std::vector<LoadStream>& streams, Clock::duration length,
                          bool short_slices) {
  std::barrier start(static_cast<std::ptrdiff_t>(streams.size() + 1));
  Clock::time_point deadline;
  std::vector<std::jthread> threads;
  threads.reserve(streams.size());
  for (LoadStream& s : streams) {
    LoadStream* stream = &s;
    threads.push_back(kx::spawn_named(stream->name, [&start, &deadline, stream, short_slices] {
      if (short_slices) kx::ask_for_short_slices();
      start.arrive_and_wait();
      for (size_t r = 0;; ++r) {
        const auto t0 = Clock::now();
        if (t0 >= deadline) break;
        stream->send(r);
        stream->latencies.us.push_back(micros(Clock::now() - t0));
      }
    }));
  }
  // The deadline is written before the barrier, which orders it before
  // every stream's first read.
  const auto t0 = Clock::now();
  deadline = t0 + length;
  start.arrive_and_wait();
  threads.clear();
  return std::chrono::duration<double>(length).count();
}

}  // namespace bench
