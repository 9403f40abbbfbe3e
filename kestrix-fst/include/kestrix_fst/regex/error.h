// Why a regular expression could not be turned into an automaton. The display
// texts reach the clients of the regex query. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "kestrix_fst/regex/syntax/error.h"
#include "kx/variant_error.h"

namespace kestrix_fst::regex {

struct ErrorVariants {
  // The parser refused the pattern; the display text is the parser's.
  struct SyntaxError {
    syntax::Error error;
  };
  // The program would exceed the size limit (in bytes, 24 per instruction).
  struct ProgramTooLarge {
    uint64_t size_limit;
  };
  // The automaton would need more states than the limit.
  struct TooManyDfaStates {
    uint64_t state_limit;
  };
  // A lazy repetition such as a+?.
  struct LazyRepetition {};
  // An anchor or a word boundary.
  struct EmptyMatch {};
  // A class of bytes (Unicode mode switched off in the pattern).
  struct ByteClass {};

  using Kind = std::variant<SyntaxError, ProgramTooLarge, TooManyDfaStates, LazyRepetition,
                            EmptyMatch, ByteClass>;
};

class Error : public kx::VariantError<Error, ErrorVariants> {
 public:
  using VariantError::VariantError;
  std::string to_string() const;  // the display text
  std::string debug() const;      // the variant name and its payload
};

}  // namespace kestrix_fst::regex
