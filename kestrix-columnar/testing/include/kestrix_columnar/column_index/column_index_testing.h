// Helpers shared by the column index tests, fuzz targets and benchmarks:
// random row sets, and optional and column indexes written into memory and
// opened from there.
#pragma once

#include <random>
#include <span>
#include <vector>

#include "kestrix_columnar/column_index/optional_index.h"
#include "kx/assert.h"

namespace kestrix_columnar::column_index::testutil {

using Bytes = std::vector<uint8_t>;

// Rows below num_rows, each present with the given probability; density 1
// gives every row, and runs of whole blocks may be left out (gaps) so that
// empty blocks between stored ones occur.
inline std::vector<RowId> random_rows(uint32_t num_rows, double density, std::mt19937_64& rng,
                                      bool with_gaps = false) {
  std::vector<RowId> rows;
  std::bernoulli_distribution pick(density);
  std::bernoulli_distribution skip_block(0.3);
  bool skipping = false;
  for (uint64_t r = 0; r < num_rows; ++r) {
    if (with_gaps && (r & 0xFFFF) == 0) skipping = skip_block(rng);
    if (skipping) continue;
    if (density >= 1.0 || pick(rng)) rows.push_back(static_cast<RowId>(r));
  }
  return rows;
}

inline Bytes write_optional_index(std::span<const RowId> rows, uint32_t num_rows) {
  Bytes out;
  kestrix_common::VecWriter writer(out);
  const column_values::SpanIterable<RowId> iterable(rows);
  const kx::IoResult<uint64_t> written = serialize_optional_index(iterable, num_rows, writer);
  KX_ASSERT(written.is_ok() && written.value() == out.size());
  return out;
}

inline OptionalIndex open_optional(std::span<const RowId> rows, uint32_t num_rows) {
  kx::IoResult<OptionalIndex> index =
      OptionalIndex::open(kestrix_common::SharedBytes(write_optional_index(rows, num_rows)));
  KX_ASSERT(index.is_ok());
  return std::move(index).value();
}

}  // namespace kestrix_columnar::column_index::testutil
