// The engine version record and the description of an index written in a
// format this engine does not read. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "kx/variant_error.h"

namespace kestrix {

// The engine's release number and the version of its index file formats.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  uint32_t index_format_version = 0;
  bool operator==(const Version&) const = default;
};

struct IncompatibilityVariants {
  struct IndexFormatMismatch {
    Version library_version;
    Version index_version;
  };
  struct CompressionFormatMismatch {
    std::string library_compression;
    std::string index_compression;
  };
  using Kind = std::variant<IndexFormatMismatch, CompressionFormatMismatch>;
};

class Incompatibility : public kx::VariantError<Incompatibility, IncompatibilityVariants> {
 public:
  using VariantError::VariantError;
  // The hand-made texts that tell the user what to do; also the display text.
  std::string debug() const;
};

}  // namespace kestrix
