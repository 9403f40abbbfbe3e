/*
 * Ends the process when a check fails or a state is refused: message and source position go to
 * stderr, then abort() is called.
 */
#include "kx/assert.h"

#include <cstdio>
#include <cstdlib>

namespace kx {

void assertion_failed(std::string_view text, const char* file, int line) {
  // The precision bounds the read, since a string_view need not end in a NUL.
  std::fprintf(stderr, "assertion failed: %.*s (%s:%d)\n", static_cast<int>(text.size()),
               text.data(), file, line);
  std::fflush(stderr);
  std::abort();
}

void panic(std::string_view message, const char* file, int line) {
  std::fprintf(stderr, "%.*s (%s:%d)\n", static_cast<int>(message.size()), message.data(), file,
               line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kx
