// The error every transducer operation returns: a transducer error (Fst) or
// an I/O error (Io) of the writer or of the file slice read. Plain value.
#pragma once

#include <string>

#include "kestrix_fst/raw/error.h"
#include "kx/assert.h"
#include "kx/io_error.h"

namespace kestrix_fst {

class Error {
 public:
  Error(raw::Error e) : is_io_(false), fst_(std::move(e)) {}  // NOLINT: wraps implicitly
  Error(kx::IoError e)                                        // NOLINT: wraps implicitly
      : is_io_(true), fst_(raw::Error::malformed()), io_(std::move(e)) {}

  bool is_fst() const { return !is_io_; }
  bool is_io() const { return is_io_; }
  // Requires is_fst() / is_io().
  const raw::Error& fst() const {
    KX_ASSERT(!is_io_);
    return fst_;
  }
  const kx::IoError& io() const {
    KX_ASSERT(is_io_);
    return io_;
  }

  // The display text of the wrapped error.
  std::string to_string() const;
  // Fst(<display text of the raw error>) or Io(<debug form of the I/O error>).
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  bool is_io_;
  raw::Error fst_;  // meaningful when !is_io_
  kx::IoError io_;  // meaningful when is_io_
};

}  // namespace kestrix_fst
