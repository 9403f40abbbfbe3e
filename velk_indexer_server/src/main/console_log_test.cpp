/*
 * Runs a table of directive strings through the parser and asks each resulting filter about one
 * level and target, without installing anything in the log facade.
 */
#include <gtest/gtest.h>

#include <string>

#include "console_log_impl.h"

namespace velk_indexer_server {
namespace {

using kx::log::Level;

TEST(ConsoleFilterTest, VariableDirectivesOverWarnForEveryTarget) {
  struct Case {
    std::string variable;
    Level level;
    std::string target;
    bool enabled;
  };
  // With "velk::server::http=error" the longer target decides: warn (2) is above error (1), though
  // "velk=info" alone would let it pass. In the last row the unknown level, the empty item and the
  // empty target all drop out, so kestrix stays at warn.
  const Case cases[] = {
      {"", Level::Warn, "kestrix::indexer", true},
      {"", Level::Info, "kestrix::indexer", false},
      {"", Level::Trace, "velk::server::http", false},
      {"trace", Level::Trace, "velk::server::http", true},
      {"TRACE", Level::Trace, "anything", true},
      {"velk::server=trace", Level::Trace, "velk::server::http", true},
      {"velk::server=trace", Level::Info, "kestrix", false},
      {"velk::server=trace", Level::Trace, "velk::serverx", false},
      {"velk=info, velk::server::http=error", Level::Warn, "velk::server::http", false},
      {"velk=info, velk::server::http=error", Level::Info, "velk::proc", true},
      {"error", Level::Warn, "kestrix", false},
      {"off", Level::Error, "kestrix", false},
      {"kestrix", Level::Trace, "kestrix::store", true},
      {"kestrix=loud,,=info", Level::Info, "kestrix", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + " / " + c.target);
    EXPECT_EQ(ConsoleFilter::parse(c.variable).enabled(c.level, c.target), c.enabled);
  }
}

}  // namespace
}  // namespace velk_indexer_server
