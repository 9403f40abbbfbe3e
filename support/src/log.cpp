#include "kx/log.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "kx/thread.h"

namespace kx::log {
namespace {

struct State {
  std::shared_mutex mutex;  // guards the two fields below
  Sink sink;
  Filter filter;
};

State& state() {
  static State s;
  return s;
}

void default_sink(Level level, std::string_view target, std::string_view message) {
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
  std::unique_lock lock(state().mutex);
  std::swap(state().sink, sink);
  return sink;
}

void set_filter(Filter filter) {
  std::unique_lock lock(state().mutex);
  state().filter = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
  std::shared_lock lock(state().mutex);
  if (state().filter) return state().filter(level, target);
  return level <= Level::Warn;
}

void emit(Level level, std::string_view target, std::string_view message) {
  std::shared_lock lock(state().mutex);
  if (state().sink) {
    state().sink(level, target, message);
  } else {
    default_sink(level, target, message);
  }
}

}  // namespace kx::log
