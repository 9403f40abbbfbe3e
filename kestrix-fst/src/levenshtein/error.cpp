/*
 * Turns each error variant into text by visiting kind() with one lambda per alternative, so a
 * variant added without its lambda fails to compile.
 */
#include "kestrix_fst/levenshtein/error.h"

#include <fmt/format.h>

#include "kx/overloaded.h"

namespace kestrix_fst::levenshtein {

std::string Error::to_string() const {
  return std::visit(
      kx::Overloaded{
          [](const TextNotUtf8&) {
            // Every lambda must return the same type for std::visit, so the literal becomes a
            // std::string like fmt::format's result.
            return std::string("The text of a Levenshtein automaton must be valid UTF-8");
          },
          [](const TooLarge& e) {
            return fmt::format(
                "The Levenshtein automaton of this text exceeds the size limit of {} transitions",
                e.limit);
          },
      },
      kind());
}

std::string Error::debug() const {
  return std::visit(kx::Overloaded{
                        [](const TextNotUtf8&) { return std::string("TextNotUtf8"); },
                        [](const TooLarge& e) { return fmt::format("TooLarge({})", e.limit); },
                    },
                    kind());
}

}  // namespace kestrix_fst::levenshtein
