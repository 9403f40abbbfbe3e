// Division of 64-bit values by a divisor known only at run time, through a
// precomputed multiplier and shift (the round-up method): with l = ceil(log2 d)
// and m = floor(2^64 * (2^l - d) / d) + 1, n / d = (t + ((n - t) >> 1)) >> (l - 1)
// where t is the high half of m * n (shifts 0 for d = 1). Exact for every n
// and every d >= 1. Plain value; the divisor of the column statistics and the
// value reduction of the codecs share it.
#pragma once

#include <bit>
#include <cstdint>

#include "kestrix_common/binary.h"
#include "kx/assert.h"

namespace kestrix_columnar::column_values {

class DividerU64 {
 public:
  explicit DividerU64(uint64_t divisor) {
    KX_ASSERT(divisor != 0);
    const unsigned l = divisor == 1 ? 0 : 64 - std::countl_zero(divisor - 1);
    const kestrix_common::u128 two_l = kestrix_common::u128{1} << l;
    multiplier_ = static_cast<uint64_t>(((two_l - divisor) << 64) / divisor + 1);
    shift1_ = l < 1 ? 0 : 1;
    shift2_ = l < 1 ? 0 : static_cast<uint8_t>(l - 1);
  }

  uint64_t divide(uint64_t n) const {
    const auto t = static_cast<uint64_t>((kestrix_common::u128{multiplier_} * n) >> 64);
    return (t + ((n - t) >> shift1_)) >> shift2_;
  }

 private:
  uint64_t multiplier_ = 0;
  uint8_t shift1_ = 0;
  uint8_t shift2_ = 0;
};

}  // namespace kestrix_columnar::column_values
