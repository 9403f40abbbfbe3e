// GoogleTest matchers for kx::Result that check exact error texts:
//   EXPECT_THAT(r, IsOk());  EXPECT_THAT(r, IsOkAndEq(5));
//   EXPECT_THAT(r, IsErrWithText("Reach end of buffer while reading VInt"));
//   EXPECT_THAT(r, IsErrWithDebug("FileDoesNotExist(\"a\")"));
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <type_traits>

#include "kx/debug.h"
#include "kx/result.h"

namespace kx::testkit {

// An error that converts to a string is its own text, and other types must offer to_string(). The
// choice is made at compile time, so a type needs only what its branch uses.
template <class E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return std::string(e);
  } else {
    return e.to_string();
  }
}

// A string error goes through kx::quote, so the text expected by IsErrWithDebug has to be in
// quoted form, whereas IsErrWithText takes it bare.
template <class E>
std::string error_debug(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return kx::quote(std::string(e));
  } else {
    return e.debug();
  }
}

// The type of arg is deduced at each use, so one matcher serves results of different types. On a
// mismatch the error's text goes into the failure message.
MATCHER(IsOk, "is ok") {
  if (arg.is_ok()) return true;
  *result_listener << "error: " << ::kx::testkit::error_text(arg.error());
  return false;
}

MATCHER(IsErr, "is an error") {
  if (arg.is_err()) return true;
  *result_listener << "is ok";
  return false;
}

MATCHER_P(IsOkAndEq, expected, "is ok and equals " + ::testing::PrintToString(expected)) {
  // The error case leaves first, so value() is read only from an ok result.
  if (arg.is_err()) {
    *result_listener << "error: " << ::kx::testkit::error_text(arg.error());
    return false;
  }
  return ::testing::ExplainMatchResult(::testing::Eq(expected), arg.value(), result_listener);
}

// Passes the value on to another matcher, whose explanation goes to the same listener.
// IsOkAnd(::testing::Gt(4)) accepts an ok 5, but neither an ok 4 nor an error.
MATCHER_P(IsOkAnd, matcher, "is ok and its value matches") {
  if (arg.is_err()) {
    *result_listener << "error: " << ::kx::testkit::error_text(arg.error());
    return false;
  }
  return ::testing::ExplainMatchResult(matcher, arg.value(), result_listener);
}

// Compares the whole text, so a part of the message is not enough. The expected text is also
// joined into the description.
MATCHER_P(IsErrWithText, text, std::string("is an error with the text \"") + text + "\"") {
  if (arg.is_ok()) {
    *result_listener << "is ok";
    return false;
  }
  const std::string actual = ::kx::testkit::error_text(arg.error());
  *result_listener << "the text is \"" << actual << "\"";
  return actual == std::string(text);
}

MATCHER_P(IsErrWithDebug, text, std::string("is an error with the debug form ") + text) {
  if (arg.is_ok()) {
    *result_listener << "is ok";
    return false;
  }
  const std::string actual = ::kx::testkit::error_debug(arg.error());
  *result_listener << "the debug form is " << actual;
  return actual == std::string(text);
}

// Hands the error object itself to the matcher, so a test can look at its kind or fields without
// relying on wording.
MATCHER_P(IsErrThat, matcher, "is an error that matches") {
  if (arg.is_ok()) {
    *result_listener << "is ok";
    return false;
  }
  return ::testing::ExplainMatchResult(matcher, arg.error(), result_listener);
}

}  // namespace kx::testkit
