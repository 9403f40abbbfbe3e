#include "kx/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kx/testkit/matchers.h"

namespace kx {
namespace {

using testkit::IsErrWithText;
using testkit::IsOkAndEq;

struct LowError {
  std::string text;
  std::string to_string() const { return text; }
};

struct HighError {
  HighError(LowError low)
      : text("high: " + low.text) {}  // NOLINT: converts where the layer changes
  std::string text;
  std::string to_string() const { return text; }
};

Result<int, LowError> parse(int v) {
  if (v < 0) return Err(LowError{"negative"});
  return v * 2;
}

Result<void, LowError> check(int v) {
  if (v == 0) return Err(LowError{"zero"});
  return {};
}

Result<std::unique_ptr<int>, HighError> chain(int v) {
  KX_TRY(check(v));
  KX_TRY(int doubled, parse(v));
  return std::make_unique<int>(doubled + 1);
}

TEST(ResultTest, TryPassesValuesAndConvertsErrors) {
  auto ok = chain(3);
  ASSERT_TRUE(ok.is_ok());
  EXPECT_EQ(*ok.value(), 7);
  EXPECT_THAT(chain(0), IsErrWithText("high: zero"));
  EXPECT_THAT(chain(-1), IsErrWithText("high: negative"));
  EXPECT_THAT(parse(4), IsOkAndEq(8));
}

TEST(ResultTest, MapErrAndValueOr) {
  auto mapped = parse(-1).map_err([](LowError e) { return e.text.size(); });
  ASSERT_TRUE(mapped.is_err());
  EXPECT_EQ(mapped.error(), 8u);
  EXPECT_EQ(parse(-5).value_or(42), 42);
  EXPECT_EQ(parse(5).value_or(42), 10);
}

TEST(ResultDeathTest, ValueOfErrorAborts) {
  EXPECT_DEATH((void)parse(-1).value(), "assertion failed: value\\(\\) called on an error result");
}

}  // namespace
}  // namespace kx
