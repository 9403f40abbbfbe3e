// Column values from damaged bytes and from random values. The first input
// byte picks the mode: 0 loads the rest as a u64-based block, 1 opens it as a
// compact space block, then both read rows and run range searches below
// num_vals (the work per input is capped: a width-0 column may claim billions
// of rows in a few bytes); 2 reads the rest as values, writes them with every
// codec list and checks that they load back equal.
// links: kestrix_columnar
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kestrix_columnar/column_values/compact_space.h"
#include "kestrix_columnar/column_values/u64_based.h"
#include "kestrix_common/bytes.h"

namespace {

using namespace kestrix_columnar::column_values;
using kestrix_common::SharedBytes;

constexpr uint32_t MAX_ROWS = 4096;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads below num_vals and range searches. Damaged packed values may lie
// outside the recorded bounds, where the bit-packed search cannot match the
// decoded value (it wraps); so hits are checked against get_val only for
// columns we wrote ourselves.
template <class T>
void exercise(const ColumnValues<T>& column, bool written_here) {
  const uint32_t n = std::min(column.num_vals(), MAX_ROWS);
  std::vector<T> seen;
  for (uint32_t r = 0; r < n; ++r) seen.push_back(column.get_val(r));
  (void)column.get_val(column.num_vals());
  (void)column.get_val(0xFFFF'FFFFu);
  const T bounds[] = {column.min_value(), column.max_value(), n > 0 ? seen[n / 2] : T{}};
  for (const T& low : bounds) {
    for (const T& high : bounds) {
      std::vector<RowId> hits;
      column.get_row_ids_for_value_range({low, high}, {n / 4, n}, hits);
      check(hits.size() <= n);
      check(std::is_sorted(hits.begin(), hits.end()));
      for (RowId r : hits) check(r >= n / 4 && r < n);
      if (written_here) {
        size_t next = 0;
        for (RowId r = n / 4; r < n; ++r) {
          if (low <= seen[r] && seen[r] <= high) check(next < hits.size() && hits[next++] == r);
        }
        check(next == hits.size());
      }
    }
  }
}

void round_trip_u64(const uint8_t* data, size_t size) {
  std::vector<uint64_t> values(size / 8);
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = kestrix_common::load_le<uint64_t>(data + 8 * i);
  }
  // Repeat the values so that the line codecs get their 512.
  const size_t base = values.size();
  for (size_t i = 0; base > 0 && values.size() < 600; ++i) values.push_back(values[i % base] + i);
  const SpanIterable<uint64_t> iterable(values);
  for (std::span<const CodecType> codecs :
       {std::span<const CodecType>(VALUE_CODECS), std::span<const CodecType>(OFFSET_CODECS)}) {
    std::vector<uint8_t> block;
    kestrix_common::VecWriter writer(block);
    check(serialize_u64_based_column_values(iterable, codecs, writer).is_ok());
    auto column = load_u64_based_column_values(SharedBytes(std::move(block)));
    check(column.is_ok());
    check(column.value()->num_vals() == values.size());
    for (uint32_t r = 0; r < values.size(); ++r) check(column.value()->get_val(r) == values[r]);
    exercise<uint64_t>(*column.value(), true);
  }
}

void round_trip_u128(const uint8_t* data, size_t size) {
  std::vector<u128> values(size / 4);
  for (size_t i = 0; i < values.size(); ++i) {
    const auto word = kestrix_common::load_le<uint32_t>(data + 4 * i);
    // Spread the words over the high bits too, in a few clusters.
    values[i] = (u128{word & 3u} << 100) + (word >> 2);
  }
  std::vector<uint8_t> block;
  kestrix_common::VecWriter writer(block);
  check(write_compact_space_column(SpanIterable<u128>(values), writer).is_ok());
  auto column = open_compact_space_column(SharedBytes(std::move(block)));
  check(column.is_ok());
  check(column.value().num_vals() == values.size());
  for (uint32_t r = 0; r < values.size(); ++r) check(column.value().get_val(r) == values[r]);
  exercise<u128>(column.value(), true);
  exercise<uint64_t>(CompactSpaceU64Accessor(std::move(column).value()), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = input[0] % 3;
  const uint8_t* data = input + 1;
  const size_t len = size - 1;
  if (mode == 0) {
    auto column = load_u64_based_column_values(SharedBytes::copy_of({data, len}));
    if (column.is_ok()) exercise<uint64_t>(*column.value(), false);
  } else if (mode == 1) {
    auto column = open_compact_space_column(SharedBytes::copy_of({data, len}));
    if (column.is_ok()) {
      exercise<u128>(column.value(), false);
      exercise<uint64_t>(CompactSpaceU64Accessor(std::move(column).value()), false);
    }
  } else {
    round_trip_u64(data, std::min<size_t>(len, 8 * 2048));
    round_trip_u128(data, std::min<size_t>(len, 4 * 2048));
  }
  return 0;
}
