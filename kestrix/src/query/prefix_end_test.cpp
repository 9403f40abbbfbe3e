/*
 * Checks prefix_end against a table of prefixes and expected ends, where nullopt means a range
 * without an upper end.
 */
#include "kestrix/query/prefix_end.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrix::query {
namespace prefix_end_test {
namespace {

TEST(PrefixEndTest, RaisesTheLastByteBelow0xFF) {
  struct Case {
    std::vector<uint8_t> prefix;
    std::optional<std::vector<uint8_t>> end;
  };
  // Trailing 0xFF bytes go before the raise, so 0x61 0xFF ends at 'b', while a prefix of 0xFF
  // alone has nothing left to raise.
  const Case cases[] = {
      {{'a', 'b'}, std::vector<uint8_t>{'a', 'c'}},
      {{0x61, 0xFF}, std::vector<uint8_t>{'b'}},
      {{0x00}, std::vector<uint8_t>{0x01}},
      {{'a', 0x00}, std::vector<uint8_t>{'a', 0x01}},
      {{0xFE, 0xFF, 0xFF}, std::vector<uint8_t>{0xFF}},
      {{0xFF, 0xFF}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix.begin(), c.prefix.end()));
    EXPECT_EQ(prefix_end(c.prefix), c.end);
  }
}

}  // namespace
}  // namespace prefix_end_test
}  // namespace kestrix::query
