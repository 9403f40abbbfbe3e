/*
 * Turns a comma-separated directive string into a default level and a list of target prefixes,
 * then hands the log facade a predicate over them. Parsing has no failure to report: it drops what
 * it cannot read and keeps the rest. The finished filter is moved into the installed closure and
 * only read from then on, so a later change of the variable has no effect until it is parsed and
 * installed again.
 */
#include <algorithm>
#include <cctype>

#include "console_log_impl.h"

namespace velk_indexer_server {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The index in NAMES is the level's number, 0 for off up to 5 for trace, so the order of the names
// must follow the facade's levels.
std::optional<int> level_number(std::string_view name) {
  static constexpr std::string_view NAMES[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (size_t i = 0; i < std::size(NAMES); ++i) {
    if (name.size() == NAMES[i].size() &&
        std::equal(name.begin(), name.end(), NAMES[i].begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// What follows the prefix must be empty or start a new segment: "velk::server" covers
// "velk::server::http" but not "velk::serverx".
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  const std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

ConsoleFilter ConsoleFilter::parse(std::string_view directives) {
  ConsoleFilter filter;
  while (!directives.empty()) {
    const size_t comma = directives.find(',');
    const std::string_view one = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (one.empty()) continue;
    const size_t equals = one.find('=');
    if (equals == std::string_view::npos) {
      // A later bare level replaces an earlier one: "info,error" leaves error.
      if (auto level = level_number(one)) {
        filter.default_level_ = *level;
      } else {
        // A bare target: everything it emits.
        filter.directives_.push_back({std::string(one), static_cast<int>(kx::log::Level::Trace)});
      }
      continue;
    }
    const auto level = level_number(trim(one.substr(equals + 1)));
    const std::string_view target = trim(one.substr(0, equals));
    if (level && !target.empty()) filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

bool ConsoleFilter::enabled(kx::log::Level level, std::string_view target) const {
  // The longest target that covers this one decides; the default otherwise.
  int threshold = default_level_;
  size_t best = 0;
  for (const Directive& d : directives_) {
    // With >= the later of two directives for one target wins: "velk=info,velk=error" gives error.
    if (d.target.size() >= best && covers(d.target, target)) {
      best = d.target.size();
      threshold = d.level;
    }
  }
  return static_cast<int>(level) <= threshold;
}

void install_console_log(const std::optional<std::string>& variable) {
  ConsoleFilter filter = ConsoleFilter::parse(variable.value_or(""));
  kx::log::set_filter([filter = std::move(filter)](kx::log::Level level, std::string_view target) {
    return filter.enabled(level, target);
  });
}

}  // namespace velk_indexer_server
