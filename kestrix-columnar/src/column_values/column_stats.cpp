// Column statistics. The common divisor is that of the differences from the
// first value, so (v - min) / gcd is exact for every value (min is itself a
// value). It is recomputed (Euclid) only when a difference is not a multiple
// of the current one, which the precomputed divider tests without a hardware
// division. Stored layout: docs/formats/column_values.md.
#include "kestrix_columnar/column_values/column_stats.h"

#include <numeric>

#include "stored_impl.h"

namespace kestrix_columnar::column_values {

using kestrix_common::VInt;

kx::IoResult<void> ColumnStats::serialize(kestrix_common::Write& out) const {
  KX_TRY(VInt{min_value}.serialize(out));
  KX_TRY(VInt{gcd}.serialize(out));
  KX_TRY(VInt{amplitude()}.serialize(out));
  return VInt{num_rows}.serialize(out);
}

kx::IoResult<ColumnStats> ColumnStats::deserialize(kestrix_common::ByteReader& in) {
  ColumnStats stats;
  KX_TRY(stats.min_value, stored::read_vint(in));
  KX_TRY(stats.gcd, stored::read_vint(in));
  if (stats.gcd == 0) return kx::Err(stored::gcd_zero_error());
  KX_TRY(uint64_t amplitude, stored::read_vint(in));
  stats.max_value = stats.min_value + stats.gcd * amplitude;
  KX_TRY(uint64_t num_rows, stored::read_vint(in));
  stats.num_rows = static_cast<uint32_t>(num_rows);
  return stats;
}

void StatsCollector::collect(uint64_t value) {
  min_ = min_ ? std::min(*min_, value) : value;
  max_ = max_ ? std::max(*max_, value) : value;
  ++num_rows_;
  if (!first_) {
    first_ = value;
    return;
  }
  const uint64_t diff = value >= *first_ ? value - *first_ : *first_ - value;
  if (diff == 0) return;
  if (!gcd_) {
    gcd_ = diff;
    divider_ = DividerU64(diff);
    return;
  }
  if (*gcd_ == 1) return;
  if (divider_.divide(diff) * *gcd_ == diff) return;
  gcd_ = std::gcd(*gcd_, diff);
  divider_ = DividerU64(*gcd_);
}

ColumnStats StatsCollector::stats() const {
  return ColumnStats{.gcd = gcd_.value_or(1),
                     .min_value = min_.value_or(0),
                     .max_value = max_.value_or(0),
                     .num_rows = num_rows_};
}

}  // namespace kestrix_columnar::column_values
