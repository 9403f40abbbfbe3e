// Options of facet fields. A facet field is always indexed and always fast;
// only storing is optional. Plain record.
#pragma once

#include <string>

namespace kestrix::schema {

struct FacetOptions {
  bool stored = false;

  std::string debug() const;

  bool operator==(const FacetOptions&) const = default;
};

}  // namespace kestrix::schema
