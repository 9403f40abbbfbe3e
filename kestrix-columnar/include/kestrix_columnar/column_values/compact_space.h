// The compact space codec of unsigned 128-bit columns (IP addresses): the
// value space is cut into covered ranges, which hold the column's values, and
// blanks chosen by a cost rule; the covered ranges map in order onto the
// dense codes 1, 2, ... (0 is never a code), and every row stores its code
// bit-packed at the width of the largest. Layout:
// docs/formats/compact_space.md. Readers are immutable and safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrix_bitpacker/bit_unpacker.h"
#include "kestrix_columnar/column_values/column_values.h"
#include "kestrix_columnar/column_values/iterable.h"
#include "kestrix_columnar/column_values/monotonic_mapping.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"

namespace kestrix_columnar::column_values {

// The bits that one more covered range is taken to cost in the footer.
inline constexpr uint64_t BLANK_COST_BITS = 36;

inline constexpr u128 U128_MAX = ~u128{0};

struct CoveredRange {
  u128 start = 0;
  u128 end = 0;  // inclusive
  uint32_t compact_start = 0;

  // The last code of the range (32-bit arithmetic).
  uint32_t compact_end() const { return compact_start + static_cast<uint32_t>(end - start); }
  bool operator==(const CoveredRange&) const = default;
};

// Values that a column does not hold, [start, end] inclusive.
struct BlankRange {
  u128 start = 0;
  u128 end = 0;
  u128 size() const { return end - start + 1; }
};

// The covered ranges in ascending order, disjoint and never adjacent; codes
// run from 1 to the last range's compact end without a hole.
class CompactSpace {
 public:
  CompactSpace() = default;
  explicit CompactSpace(std::vector<CoveredRange> ranges) : ranges_(std::move(ranges)) {}

  // The code of v, or, when no range holds v, the position of the first
  // range above it (as the error side).
  kx::Result<uint32_t, size_t> to_compact(u128 v) const;
  // The value of a code; codes below the first range (0) have none. Codes
  // past the last range continue it.
  std::optional<u128> to_value(uint32_t code) const;

  const std::vector<CoveredRange>& ranges() const { return ranges_; }
  uint32_t max_code() const { return ranges_.empty() ? 0 : ranges_.back().compact_end(); }

  kx::IoResult<void> serialize(kestrix_common::Write& out) const;
  // Refuses ranges that are out of order, empty of codes, or overflow.
  static kx::IoResult<CompactSpace> deserialize(kestrix_common::ByteReader& in);

  bool operator==(const CompactSpace&) const = default;

 private:
  std::vector<CoveredRange> ranges_;
};

// Collects chosen blanks; finish() turns them into the covered ranges.
class CompactSpaceBuilder {
 public:
  void add_blank(BlankRange blank) { blanks_.push_back(blank); }
  bool is_empty() const { return blanks_.empty(); }
  // The single range [0, 0] when the blanks leave nothing covered.
  CompactSpace finish() &&;

 private:
  std::vector<BlankRange> blanks_;
};

// The compact space of a column's distinct values (ascending, no repeats),
// total being the number of values with repeats. Refused with InvalidInput
// when the codes would not fit 32 bits (billions of distinct values).
[[nodiscard]] kx::IoResult<CompactSpace> get_compact_space(std::span<const u128> distinct,
                                                           uint32_t total);

// Writes one compact space column values block. A column of 2^32 values or
// more, or whose codes pass 32 bits, is refused with InvalidInput before
// anything is written; write errors pass through.
[[nodiscard]] kx::IoResult<void> write_compact_space_column(const Iterable<u128>& values,
                                                            kestrix_common::Write& out);

struct CompactSpaceFooter {
  u128 min_value = 0;
  u128 max_value = 0;
  uint32_t num_vals = 0;
  uint8_t num_bits = 0;
  CompactSpace compact_space;
};

class CompactSpaceDecompressor final : public ColumnValuesImpl<CompactSpaceDecompressor, u128> {
 public:
  // The bytes from the first packed code to the end of the block. Refuses
  // short bodies, a footer length past the bytes, bad widths, a packed area
  // shorter than the rows need and bounds outside every range.
  [[nodiscard]] static kx::IoResult<CompactSpaceDecompressor> open(
      kestrix_common::SharedBytes bytes);

  // A row at or past num_vals() reads some value, never past the bytes.
  u128 get_val(RowId row) const final { return value_of_code(code(row)); }
  // Replaces hits by the matching rows; leaves it alone when no code can
  // match (high < low, or both bounds in one blank).
  void get_row_ids_for_value_range(const ValueRange<u128>& range, RowRange rows,
                                   std::vector<RowId>& hits) const final;
  u128 min_value() const final { return footer_.min_value; }
  u128 max_value() const final { return footer_.max_value; }
  uint32_t num_vals() const final { return footer_.num_vals; }

  // The stored code of a row.
  uint64_t code(RowId row) const { return unpacker_.get(row, codes_.as_span()); }
  const CompactSpaceFooter& footer() const { return footer_; }
  // Replaces hits by the rows of the row range whose code lies in [from, to].
  void search_codes(uint64_t from, uint64_t to, RowRange rows, std::vector<RowId>& hits) const;

 private:
  CompactSpaceDecompressor(kestrix_common::SharedBytes codes, CompactSpaceFooter footer,
                           kestrix_bitpacker::BitUnpacker unpacker)
      : codes_(std::move(codes)), footer_(std::move(footer)), unpacker_(unpacker) {}

  u128 value_of_code(uint64_t code) const {
    // Codes a valid column never stores (0, past 32 bits) read as 0.
    if (code > 0xFFFF'FFFFu) return 0;
    return footer_.compact_space.to_value(static_cast<uint32_t>(code)).value_or(0);
  }

  kestrix_common::SharedBytes codes_;  // the packed codes only
  CompactSpaceFooter footer_;
  kestrix_bitpacker::BitUnpacker unpacker_;
};

// The codes of a compact space column, seen as unsigned 64-bit values.
class CompactSpaceU64Accessor final : public ColumnValuesImpl<CompactSpaceU64Accessor, uint64_t> {
 public:
  explicit CompactSpaceU64Accessor(CompactSpaceDecompressor decompressor);

  uint64_t get_val(RowId row) const final { return decompressor_.code(row); }
  // Only the low 32 bits of each bound count; leaves hits alone when no code
  // can match.
  void get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                   std::vector<RowId>& hits) const final;
  uint64_t min_value() const final { return min_code_; }
  uint64_t max_value() const final { return max_code_; }
  uint32_t num_vals() const final { return decompressor_.num_vals(); }

 private:
  CompactSpaceDecompressor decompressor_;
  uint32_t min_code_;
  uint32_t max_code_;
};

// The whole block: the value count and codec byte, then the decompressor
// ("Unknown code `N.`" for a codec byte other than 1).
[[nodiscard]] kx::IoResult<CompactSpaceDecompressor> open_compact_space_column(
    const kestrix_common::SharedBytes& bytes);

// The block's values seen as V (u128 or IpAddr).
template <class V = u128>
[[nodiscard]] kx::IoResult<std::shared_ptr<const ColumnValues<V>>> open_u128_column_values(
    const kestrix_common::SharedBytes& bytes) {
  KX_TRY(CompactSpaceDecompressor decompressor, open_compact_space_column(bytes));
  return wrap_internal<V>(std::move(decompressor));
}

// The block's codes as u64 values.
[[nodiscard]] kx::IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> open_u128_mapped_to_u64(
    const kestrix_common::SharedBytes& bytes);

}  // namespace kestrix_columnar::column_values
