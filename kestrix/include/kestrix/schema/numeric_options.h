// Options of u64, i64, f64 and bool fields. Plain record; every member is
// set by whoever builds a schema (in memory all flags default to false).
#pragma once

#include <string>

namespace kestrix::schema {

struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;  // counts only together with indexed
  bool fast = false;
  bool stored = false;
  bool coerce = false;  // carried and persisted; nothing reads it

  std::string debug() const;

  bool operator==(const NumericOptions&) const = default;
};

}  // namespace kestrix::schema
