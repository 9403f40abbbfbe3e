/*
 * Routes log messages through a process-wide sink and filter, both replaceable at run time.
 * Loggers share the lock as readers, and the setters take it as writers.
 */
#include "kx/log.h"

#include <cstdio>

#include "kx/mutex.h"
#include "kx/thread.h"

namespace kx::log {
namespace {

struct State {
  SharedMutex mutex;  // guards the two fields below
  Sink sink KX_GUARDED_BY(mutex);
  Filter filter KX_GUARDED_BY(mutex);
};

State& state() {
  static State s;
  return s;
}

void default_sink(Level level, std::string_view target, std::string_view message) {
  // The whole line goes out in one fwrite, so lines from several threads do not mix.
  std::string line =
      fmt::format("{} {} [{}] {}\n", level_name(level), target, current_thread_name(), message);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

Sink set_sink(Sink sink) {
  State& s = state();
  WriterLock lock(s.mutex);
  // After the swap the parameter holds the previous sink, which the caller gets back and can
  // restore.
  std::swap(s.sink, sink);
  return sink;
}

void set_filter(Filter filter) {
  State& s = state();
  WriterLock lock(s.mutex);
  s.filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  ReaderLock lock(s.mutex);
  // Runs with the lock held, so a filter must not call set_filter() or set_sink().
  if (s.filter) return s.filter(level, target);
  return level <= Level::Warn;
}

void emit(Level level, std::string_view target, std::string_view message) {
  State& s = state();
  ReaderLock lock(s.mutex);
  // The sink also runs under the lock and must not replace itself; as readers share it, several
  // threads may be inside the sink at once.
  if (s.sink) {
    s.sink(level, target, message);
  } else {
    default_sink(level, target, message);
  }
}

}  // namespace kx::log
