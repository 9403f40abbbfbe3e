// Why a Levenshtein automaton could not be built. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "kx/variant_error.h"

namespace kestrix_fst::levenshtein {

struct ErrorVariants {
  // The text to match around is not valid UTF-8.
  struct TextNotUtf8 {};
  // The automaton would need more transition cells (states times byte
  // classes) than the limit.
  struct TooLarge {
    uint64_t limit;
  };
  using Kind = std::variant<TextNotUtf8, TooLarge>;
};

class Error : public kx::VariantError<Error, ErrorVariants> {
 public:
  using VariantError::VariantError;
  std::string to_string() const;  // the display text
  std::string debug() const;      // the variant name and its payload
};

}  // namespace kestrix_fst::levenshtein
