// The console filter of the server: directives from the VELK_LOG variable
// ("warn", "velk::server=trace,kestrix=info", ...) over the log facade, with
// "warn" for every target that no directive of the variable names. Plain
// values; install once at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/log.h"

namespace velk_indexer_server {

inline constexpr const char* LOG_FILTER_VARIABLE = "VELK_LOG";

class ConsoleFilter {
 public:
  // Directives separated by commas: "level" for every target, "target=level"
  // for a target and the targets below it ("a::b" covers "a::b::c"), levels
  // off, error, warn, info, debug and trace in any case. Directives that do
  // not read are skipped.
  static ConsoleFilter parse(std::string_view directives);

  bool enabled(kx::log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    int level;  // 0 for off, else the facade's level number
  };
  int default_level_ = static_cast<int>(kx::log::Level::Warn);
  std::vector<Directive> directives_;
};

// Sets the facade's filter from the variable (unset: warnings and errors).
void install_console_log(const std::optional<std::string>& variable);

}  // namespace velk_indexer_server
