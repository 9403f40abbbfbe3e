// Log facade: events by level with the module path as target
// ("kestrix::directory::mmap_directory"). One process-wide sink, set once at
// start-up; emitting is thread-safe and formats only when the level is on.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>

namespace kx::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

// Receives every event that passes the filter. Called from any thread.
using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Replaces the sink; an empty sink restores the default (standard output,
// one line per event). Returns the previous sink.
Sink set_sink(Sink sink);

// Decides per event whether it is emitted. The default lets Warn and Error
// through. Set once by the process, or by a test that captures events.
using Filter = std::function<bool(Level level, std::string_view target)>;
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message);

}  // namespace kx::log

#define KX_LOG(level, target, ...)                                    \
  do {                                                                \
    if (::kx::log::enabled((level), (target))) {                      \
      ::kx::log::emit((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                 \
  } while (false)

#define KX_ERROR(target, ...) KX_LOG(::kx::log::Level::Error, target, __VA_ARGS__)
#define KX_WARN(target, ...) KX_LOG(::kx::log::Level::Warn, target, __VA_ARGS__)
#define KX_INFO(target, ...) KX_LOG(::kx::log::Level::Info, target, __VA_ARGS__)
#define KX_DEBUG(target, ...) KX_LOG(::kx::log::Level::Debug, target, __VA_ARGS__)
