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

// Built from a LowError only by an explicit conversion, so every error below
// passes through the three-argument KX_TRY.
struct WrappedError {
  explicit WrappedError(std::string t) : text(std::move(t)) {}
  explicit WrappedError(const LowError& low) : text("wrapped: " + low.text) {}
  std::string text;
  std::string to_string() const { return text; }
};

WrappedError from_low(LowError low) { return WrappedError("from_low: " + low.text); }

Result<int, WrappedError> convert_each_way(int v) {
  KX_TRY(, check(v), from_low);                      // a function, no value
  KX_TRY(int doubled, parse(v - 10), WrappedError);  // a type
  KX_TRY(const int again, parse(doubled - 100),
         [](LowError e) { return WrappedError("lambda: " + e.text); });
  return again;
}

TEST(ResultTest, TryConvertsWithAFunctionATypeOrALambda) {
  struct Case {
    int input;
    const char* error;  // nullptr: ok with the value
    int value;
  };
  const Case cases[] = {
      {0, "from_low: zero", 0},
      {5, "wrapped: negative", 0},
      {20, "lambda: negative", 0},
      {70, nullptr, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.error == nullptr) {
      EXPECT_THAT(convert_each_way(c.input), IsOkAndEq(c.value));
    } else {
      EXPECT_THAT(convert_each_way(c.input), IsErrWithText(c.error));
    }
  }
}

Result<std::unique_ptr<int>, LowError> boxed(int v) {
  KX_TRY(int doubled, parse(v));
  return std::make_unique<int>(doubled);
}

Result<int, WrappedError> unbox(int v, int& evaluations, int& conversions) {
  auto convert = [&conversions](LowError e) {
    ++conversions;
    return WrappedError(e);
  };
  KX_TRY(std::unique_ptr<int> box, (++evaluations, boxed(v)), convert);
  return *box;
}

TEST(ResultTest, TryWithConversionEvaluatesOnceAndConvertsOnlyErrors) {
  int evaluations = 0;
  int conversions = 0;
  EXPECT_THAT(unbox(4, evaluations, conversions), IsOkAndEq(8));
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(conversions, 0);
  EXPECT_THAT(unbox(-4, evaluations, conversions), IsErrWithText("wrapped: negative"));
  EXPECT_EQ(evaluations, 2);
  EXPECT_EQ(conversions, 1);
}

TEST(ResultDeathTest, ValueOfErrorAborts) {
  EXPECT_DEATH((void)parse(-1).value(), "assertion failed: value\\(\\) called on an error result");
}

}  // namespace
}  // namespace kx
