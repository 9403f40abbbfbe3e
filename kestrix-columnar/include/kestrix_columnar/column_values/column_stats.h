// The statistics that head every u64-based column values block: minimum,
// maximum, row count and the common divisor of the differences from the first
// value (docs/formats/column_values.md). StatsCollector gathers them in the
// estimating pass of a column write. Plain values, one thread.
#pragma once

#include <cstdint>
#include <optional>

#include "kestrix_columnar/column_values/divider.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/io.h"
#include "kx/io_error.h"

namespace kestrix_columnar::column_values {

struct ColumnStats {
  uint64_t gcd = 1;  // never 0
  uint64_t min_value = 0;
  uint64_t max_value = 0;
  uint32_t num_rows = 0;

  // (max_value - min_value) / gcd: the largest reduced value.
  uint64_t amplitude() const { return (max_value - min_value) / gcd; }

  // Stored as VInts in the order min_value, gcd, amplitude, num_rows.
  kx::IoResult<void> serialize(kestrix_common::Write& out) const;
  // Refuses a gcd of 0 ("GCD of 0 is forbidden") as soon as it is read; the
  // maximum is rebuilt modulo 2^64 and the row count cut to 32 bits.
  static kx::IoResult<ColumnStats> deserialize(kestrix_common::ByteReader& in);

  bool operator==(const ColumnStats&) const = default;
};

class StatsCollector {
 public:
  void collect(uint64_t value);
  ColumnStats stats() const;

 private:
  std::optional<uint64_t> min_;
  std::optional<uint64_t> max_;
  std::optional<uint64_t> first_;
  std::optional<uint64_t> gcd_;  // absent until a non-zero difference is seen
  DividerU64 divider_{1};        // by *gcd_
  uint32_t num_rows_ = 0;
};

}  // namespace kestrix_columnar::column_values
