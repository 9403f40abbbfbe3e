// Why a regular expression could not be turned into an automaton. The display
// texts reach the clients of the regex query. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrix_fst/regex/syntax/error.h"

namespace kestrix_fst::regex {

class Error {
 public:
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

  template <class V, class = std::enable_if_t<std::is_constructible_v<Kind, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, Error>>>
  Error(V&& variant) : kind_(std::forward<V>(variant)) {}  // NOLINT

  const Kind& kind() const { return kind_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind_);
  }

  std::string to_string() const;  // the display text
  std::string debug() const;      // the variant name and its payload

 private:
  Kind kind_;
};

}  // namespace kestrix_fst::regex
