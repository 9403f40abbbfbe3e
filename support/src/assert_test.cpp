/*
 * Runs the assertion macros and compares what they print before the process dies. The death checks
 * run the failing statement in a child process, so the test itself goes on.
 */
#include "kx/assert.h"

#include <gtest/gtest.h>

#include <string>

namespace kx {
namespace {

// The whole of what a failed check writes: its text, then where it stopped.
std::string whole_output(const std::string& text, int line) {
  // The text is part of a regular expression, so callers escape its dots; the anchors reject extra
  // output before or after it.
  return "^" + text + " \\(.*assert_test\\.cpp:" + std::to_string(line) + "\\)\n$";
}

int count_of(int n) { return n; }

TEST(AssertDeathTest, EachFormPrintsItsTextAndWhereItStopped) {
  const int zero = count_of(0);
  // Names the line just below, so the two must stay adjacent.
  const int assert_line = __LINE__ + 1;
  EXPECT_DEATH(KX_ASSERT(zero > 0), whole_output("assertion failed: zero > 0", assert_line));
  const int message_line = __LINE__ + 1;
  EXPECT_DEATH(KX_ASSERT_MSG(zero > 0, "Called twice, while the first call was open."),
               whole_output("Called twice, while the first call was open\\.", message_line));
  const int condition_line = __LINE__ + 1;
  EXPECT_DEATH(KX_ASSERT_MSG(zero > 0, "assertion failed: self.count > 0"),
               whole_output("assertion failed: self\\.count > 0", condition_line));
  const int panic_line = __LINE__ + 1;
  EXPECT_DEATH(KX_PANIC("a state no caller reaches"),
               whole_output("a state no caller reaches", panic_line));
}

TEST(AssertTest, AHoldingCheckDoesNothing) {
  const int one = count_of(1);
  KX_ASSERT(one > 0);
  KX_ASSERT_MSG(one > 0, "never printed");
  SUCCEED();
}

}  // namespace
}  // namespace kx
