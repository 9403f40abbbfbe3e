/*
 * Forwards to whichever error is_fst() selects; debug() wraps the Fst error's display text, not
 * its debug form.
 */
#include "kestrix_fst/error.h"

namespace kestrix_fst {

std::string Error::to_string() const { return is_fst() ? fst().to_string() : io().to_string(); }

std::string Error::debug() const {
  return is_fst() ? "Fst(" + fst().to_string() + ")" : "Io(" + io().debug() + ")";
}

}  // namespace kestrix_fst
