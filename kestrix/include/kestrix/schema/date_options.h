// Options of date fields. The precision is the one at which fast fields keep
// the values; date terms of the inverted index always hold whole seconds.
// Plain record (in memory all flags default to false, precision to seconds).
#pragma once

#include <string>

#include "kestrix_common/datetime.h"

namespace kestrix::schema {

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;  // counts only together with indexed
  bool fast = false;
  bool stored = false;
  kestrix_common::DateTimePrecision precision = kestrix_common::DateTimePrecision::Seconds;

  std::string debug() const;

  bool operator==(const DateOptions&) const = default;
};

}  // namespace kestrix::schema
