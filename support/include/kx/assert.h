// Assertions on what valid input cannot break. On in every build: a failed
// assertion prints its text with where it stopped and aborts. Never use them
// on bytes read from a file or a socket; those give an error value instead.
//
//   KX_ASSERT(n > 0)            assertion failed: n > 0 (file.cpp:12)
//   KX_ASSERT_MSG(ok, "text")   text (file.cpp:12)
//
// A check whose text states the condition rather than what went wrong writes
// the "assertion failed: " prefix into its text.
#pragma once

#include <string_view>

namespace kx {

// Prints "assertion failed: <text>" with the source location and aborts.
[[noreturn]] void assertion_failed(std::string_view text, const char* file, int line);

// Prints the message as it stands and aborts: for broken internal invariants
// that have a fixed text of their own.
[[noreturn]] void panic(std::string_view message, const char* file, int line);

}  // namespace kx

#define KX_ASSERT(cond)                                  \
  do {                                                   \
    if (!(cond)) [[unlikely]] {                          \
      ::kx::assertion_failed(#cond, __FILE__, __LINE__); \
    }                                                    \
  } while (false)

#define KX_ASSERT_MSG(cond, text)              \
  do {                                         \
    if (!(cond)) [[unlikely]] {                \
      ::kx::panic((text), __FILE__, __LINE__); \
    }                                          \
  } while (false)

#define KX_PANIC(message) ::kx::panic((message), __FILE__, __LINE__)
