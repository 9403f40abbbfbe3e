// Options of bytes fields. Unlike numbers, field norms follow the fieldnorms
// flag alone. Plain record (in memory all flags default to false).
#pragma once

#include <string>

namespace kestrix::schema {

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;

  std::string debug() const;

  bool operator==(const BytesOptions&) const = default;
};

}  // namespace kestrix::schema
