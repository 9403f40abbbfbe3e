/*
 * Checks how Result and its early-return macros carry values and errors through plain functions
 * and coroutines. check() refuses zero, parse() refuses negatives and doubles the rest, and the
 * chains call them in turn, so the input alone decides which step fails. Conversions put a prefix
 * before the error text, which shows the path the error took. Eager and Ready supply just enough
 * of a coroutine to run without an executor.
 */
#include "kx/result.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <cstdlib>
#include <memory>
#include <optional>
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

// The implicit constructor is what lets the macros without a conversion argument return a LowError
// from a function whose error is HighError.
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

// Refuses only zero; a negative value passes here and fails later in parse().
Result<void, LowError> check(int v) {
  if (v == 0) return Err(LowError{"zero"});
  return {};
}

// Uses the form without a value, then the one that declares a variable. For 3, check() passes,
// doubled is 6 and the box holds 7.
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
  // The error type changes from LowError to a size: "negative" has 8 characters.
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

// Each step fails for its own inputs. 0 stops at check(); 5 gives parse(-5); 20 gives doubled = 20
// and then parse(-80); 70 gives doubled = 120, then parse(20), which is 40.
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

// Counts how often the macro evaluates its expression and calls the conversion. The success value
// is a unique_ptr, so the macro has to move it into box.
Result<int, WrappedError> unbox(int v, int& evaluations, int& conversions) {
  auto convert = [&conversions](LowError e) {
    ++conversions;
    return WrappedError(e);
  };
  // The parentheses keep the comma expression a single macro argument; its value is that of
  // boxed(v).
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

// A coroutine that runs to its end when called and keeps what it returns:
// enough to show KX_CO_TRY without an executor.
template <class R>
class Eager {
 public:
  struct promise_type {
    // Empty until the coroutine returns, so R needs no default constructor.
    std::optional<R> result;
    Eager get_return_object() {
      return Eager(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    // Does not suspend, so the body runs inside the call that creates the coroutine.
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Stays suspended at the end, which keeps the frame and its result alive until ~Eager destroys
    // it. Without this the frame would free itself, and handle_ would dangle.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(R value) { result.emplace(std::move(value)); }
    void unhandled_exception() { std::abort(); }
  };

  explicit Eager(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  // One owner per frame: a copy would destroy it a second time.
  Eager(const Eager&) = delete;
  Eager& operator=(const Eager&) = delete;
  ~Eager() { handle_.destroy(); }
  // Moves the result out, so call it once, and only after the coroutine has returned a value.
  R take() { return std::move(*handle_.promise().result); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

// An awaitable that is ready at once with its result.
template <class R>
struct Ready {
  R value;
  // Being ready skips the suspension, so await_suspend() is not called and the coroutine goes
  // straight to await_resume().
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  R await_resume() { return std::move(value); }
};

using LowResult = Result<int, LowError>;

// steps is a reference the coroutine writes to; the body ends before the call returns, so the
// caller's variable is still there. For 60, doubled is 120 and again is 40, with three steps
// passed.
Eager<Result<int, HighError>> co_chain(int v, int& steps) {
  KX_CO_TRY(check(v));
  ++steps;
  // A named awaitable: g++ 12 destroys a braced temporary in a co_await
  // operand twice.
  Ready<LowResult> ready{parse(v)};
  KX_CO_TRY(int doubled, co_await ready);
  ++steps;
  KX_CO_TRY(const int again, parse(doubled - 100),
            [](LowError e) { return HighError(LowError{"converted " + e.text}); });
  ++steps;
  co_return again;
}

TEST(ResultTest, CoTryLeavesTheCoroutineAtTheFirstError) {
  struct Case {
    int input;
    const char* error;  // nullptr: ok with the value
    int value;
    int steps;  // how many checks passed
  };
  const Case cases[] = {
      {0, "high: zero", 0, 0},
      {-1, "high: negative", 0, 1},
      {10, "high: converted negative", 0, 2},
      {60, nullptr, 40, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    int steps = 0;
    // take() returns by value, so the result outlives the temporary Eager, whose frame is
    // destroyed at the end of this statement.
    Result<int, HighError> result = co_chain(c.input, steps).take();
    if (c.error == nullptr) {
      EXPECT_THAT(result, IsOkAndEq(c.value));
    } else {
      EXPECT_THAT(result, IsErrWithText(c.error));
    }
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(ResultDeathTest, ValueOfErrorAborts) {
  // Anchored only at the start, so whatever follows the message is not checked.
  EXPECT_DEATH((void)parse(-1).value(), "^value\\(\\) called on an error result");
}

}  // namespace
}  // namespace kx
