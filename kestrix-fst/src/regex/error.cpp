/*
 * Turns a regex error into text by visiting its variant of causes, once as a readable sentence and
 * once as a terse form for debugging. Neither visitor has a catch-all, so a new kind of error does
 * not compile until both functions handle it.
 */
#include "kestrix_fst/regex/error.h"

#include <fmt/format.h>

#include "kx/overloaded.h"

namespace kestrix_fst::regex {

// The tests quote these texts literally, so a change of wording here needs the same change there.
std::string Error::to_string() const {
  return std::visit(
      kx::Overloaded{
          [](const SyntaxError& e) { return e.error.to_string(); },
          [](const ProgramTooLarge& e) {
            return fmt::format("Compiled regex exceeds size limit of {} bytes", e.size_limit);
          },
          [](const TooManyDfaStates& e) {
            return fmt::format("Compiled regex exceeds size limit of {} states", e.state_limit);
          },
          [](const LazyRepetition&) {
            return std::string("Lazy reptition operators such as '+?' are not allowed.");
          },
          [](const EmptyMatch&) {
            return std::string("Empty match operators are not allowed (hopefully temporary).");
          },
          [](const ByteClass&) { return std::string("Byte literals are not allowed."); },
      },
      kind());
}

// Prints the variant's name with its payload, if it has one: a{1000} gives TooManyDfaStates(1000).
// A syntax error nests the parser's own debug form.
std::string Error::debug() const {
  return std::visit(
      kx::Overloaded{
          [](const SyntaxError& e) { return "SyntaxError(" + e.error.debug() + ")"; },
          [](const ProgramTooLarge& e) { return fmt::format("ProgramTooLarge({})", e.size_limit); },
          [](const TooManyDfaStates& e) {
            return fmt::format("TooManyDfaStates({})", e.state_limit);
          },
          [](const LazyRepetition&) { return std::string("LazyRepetition"); },
          [](const EmptyMatch&) { return std::string("EmptyMatch"); },
          [](const ByteClass&) { return std::string("ByteClass"); },
      },
      kind());
}

}  // namespace kestrix_fst::regex
