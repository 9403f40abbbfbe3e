// The error every transducer operation returns: a transducer error (Fst) or
// an I/O error (Io) of the writer or of the file slice read. Plain value.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "kestrix_fst/raw/error.h"
#include "kx/assert.h"
#include "kx/io_error.h"
#include "kx/variant_error.h"

namespace kestrix_fst {

struct ErrorVariants {
  struct Fst {
    raw::Error error;
    bool operator==(const Fst&) const = default;
  };
  struct Io {
    kx::IoError error;
    bool operator==(const Io&) const = default;
  };
  using Kind = std::variant<Fst, Io>;
};

class Error : public kx::VariantError<Error, ErrorVariants> {
 public:
  using VariantError::VariantError;
  Error(raw::Error e) : VariantError(Fst{std::move(e)}) {}  // NOLINT: wraps implicitly
  Error(kx::IoError e) : VariantError(Io{std::move(e)}) {}  // NOLINT: wraps implicitly

  bool is_fst() const { return is<Fst>(); }
  bool is_io() const { return is<Io>(); }
  // Requires is_fst() / is_io().
  const raw::Error& fst() const {
    const Fst* fst = std::get_if<Fst>(&kind());
    KX_ASSERT(fst != nullptr);
    return fst->error;
  }
  const kx::IoError& io() const {
    const Io* io = std::get_if<Io>(&kind());
    KX_ASSERT(io != nullptr);
    return io->error;
  }

  // The display text of the wrapped error.
  std::string to_string() const;
  // Fst(<display text of the raw error>) or Io(<debug form of the I/O error>).
  std::string debug() const;

  bool operator==(const Error&) const = default;
};

}  // namespace kestrix_fst
