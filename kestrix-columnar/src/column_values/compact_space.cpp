// Choosing the compact space. The blanks at both edges (below the minimum,
// above the maximum) are always taken. The gaps between neighbouring values
// that miss three values or more are candidates, taken largest first into a
// stage; the stage is chosen as a whole once it lowers the bit width of the
// remaining amplitude and, when the codes already fit 32 bits, the bits saved
// on every value outweigh BLANK_COST_BITS per added range. While the width is
// above 32, every lowering is chosen whatever it costs. The covered ranges
// are then the spaces between the chosen blanks, numbered from code 1.
#include "kestrix_columnar/column_values/compact_space.h"

#include <algorithm>
#include <bit>

#include "kestrix_bitpacker/bit_packer.h"
#include "stored_impl.h"

namespace kestrix_columnar::column_values {

using kestrix_common::VInt;
using kestrix_common::VIntU128;

namespace {

// The number of significant bits, 0 to 128.
unsigned num_bits_u128(u128 v) {
  const auto high = static_cast<uint64_t>(v >> 64);
  if (high != 0) return 128 - static_cast<unsigned>(std::countl_zero(high));
  return 64 - static_cast<unsigned>(std::countl_zero(static_cast<uint64_t>(v)));
}

kx::IoError codes_too_wide_error() {
  return kx::IoError(kx::IoErrorKind::InvalidInput,
                     "compact space codes of this column do not fit 32 bits");
}

}  // namespace

kx::Result<uint32_t, size_t> CompactSpace::to_compact(u128 v) const {
  const auto above = std::upper_bound(ranges_.begin(), ranges_.end(), v,
                                      [](u128 x, const CoveredRange& r) { return x < r.start; });
  const auto pos = static_cast<size_t>(above - ranges_.begin());
  if (pos > 0) {
    const CoveredRange& r = ranges_[pos - 1];
    if (v <= r.end) return r.compact_start + static_cast<uint32_t>(v - r.start);
  }
  return kx::Err(pos);
}

std::optional<u128> CompactSpace::to_value(uint32_t code) const {
  const auto above =
      std::upper_bound(ranges_.begin(), ranges_.end(), code,
                       [](uint32_t c, const CoveredRange& r) { return c < r.compact_start; });
  if (above == ranges_.begin()) return std::nullopt;
  const CoveredRange& r = *(above - 1);
  return r.start + (code - r.compact_start);
}

kx::IoResult<void> CompactSpace::serialize(kestrix_common::Write& out) const {
  KX_TRY(VInt{ranges_.size()}.serialize(out));
  u128 prev_end = 0;
  for (const CoveredRange& r : ranges_) {
    KX_TRY(VIntU128{r.start - prev_end}.serialize(out));
    KX_TRY(VIntU128{r.end - r.start}.serialize(out));
    prev_end = r.end;
  }
  return {};
}

kx::IoResult<CompactSpace> CompactSpace::deserialize(kestrix_common::ByteReader& in) {
  KX_TRY(uint64_t count, stored::read_vint(in));
  if (count == 0) return kx::Err(stored::invalid_data("compact space without ranges"));
  std::vector<CoveredRange> ranges;
  ranges.reserve(std::min<uint64_t>(count, in.size() / 2));  // two bytes a range at least
  u128 prev_end = 0;
  u128 compact_start = 1;
  for (uint64_t i = 0; i < count; ++i) {
    KX_TRY(u128 gap, stored::read_vint_u128(in));
    KX_TRY(u128 len, stored::read_vint_u128(in));
    if ((i > 0 && gap == 0) || gap > U128_MAX - prev_end) {
      return kx::Err(stored::invalid_data("compact space ranges out of order"));
    }
    const u128 start = prev_end + gap;
    if (len > U128_MAX - start || len >= 0xFFFF'FFFFu || compact_start + len > 0xFFFF'FFFFu) {
      return kx::Err(stored::invalid_data("compact space codes do not fit 32 bits"));
    }
    ranges.push_back(CoveredRange{start, start + len, static_cast<uint32_t>(compact_start)});
    compact_start += len + 1;
    prev_end = start + len;
  }
  return CompactSpace(std::move(ranges));
}

CompactSpace CompactSpaceBuilder::finish() && {
  std::sort(blanks_.begin(), blanks_.end(),
            [](const BlankRange& a, const BlankRange& b) { return a.start < b.start; });
  std::vector<CoveredRange> covered;
  if (!blanks_.empty()) {
    if (blanks_.front().start > 0) covered.push_back({0, blanks_.front().start - 1, 0});
    for (size_t i = 1; i < blanks_.size(); ++i) {
      const BlankRange& left = blanks_[i - 1];
      const BlankRange& right = blanks_[i];
      KX_ASSERT_MSG(left.end < right.start && right.start - left.end > 1,
                    "overlapping or adjacent ranges detected");
      covered.push_back({left.end + 1, right.start - 1, 0});
    }
    if (blanks_.back().end < U128_MAX) covered.push_back({blanks_.back().end + 1, U128_MAX, 0});
  }
  if (covered.empty()) covered.push_back({0, 0, 0});
  uint32_t compact_start = 1;
  for (CoveredRange& r : covered) {
    r.compact_start = compact_start;
    compact_start += static_cast<uint32_t>(r.end - r.start + 1);
  }
  return CompactSpace(std::move(covered));
}

kx::IoResult<CompactSpace> get_compact_space(std::span<const u128> distinct, uint32_t total) {
  CompactSpaceBuilder builder;
  if (distinct.empty()) return std::move(builder).finish();

  std::vector<BlankRange> candidates;
  for (size_t i = 1; i < distinct.size(); ++i) {
    const u128 a = distinct[i - 1];
    const u128 b = distinct[i];
    // At least three values missing between them (b - a - 1 >= 3).
    if (b - a >= 4) candidates.push_back({a + 1, b - 1});
  }
  // Largest first; equal sizes in value order, so that the bytes written
  // depend on the values only.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const BlankRange& x, const BlankRange& y) { return x.size() > y.size(); });

  const u128 min = distinct.front();
  const u128 max = distinct.back();
  u128 amplitude = (min == 0 && max == U128_MAX) ? U128_MAX : max - min + 1;
  unsigned bits = num_bits_u128(amplitude);
  if (min > 0) builder.add_blank({0, min - 1});
  if (max < U128_MAX) builder.add_blank({max + 1, U128_MAX});

  std::vector<BlankRange> stage;
  u128 stage_sum = 0;
  for (const BlankRange& blank : candidates) {
    stage.push_back(blank);
    stage_sum += blank.size();
    const u128 new_amplitude = amplitude - stage_sum;
    const unsigned new_bits = num_bits_u128(new_amplitude);
    if (new_bits == bits) continue;
    if (bits <= 32 && BLANK_COST_BITS * stage.size() >= uint64_t{bits - new_bits} * total) {
      continue;
    }
    for (const BlankRange& chosen : stage) builder.add_blank(chosen);
    amplitude = new_amplitude;
    bits = new_bits;
    stage.clear();
    stage_sum = 0;
  }
  // A column holding both 0 and 2^128 - 1 covers one value more than the
  // amplitude held, so 32 bits of amplitude may still need a 2^32nd code;
  // the blanks left staged then have to be taken after all.
  const bool spans_all = min == 0 && max == U128_MAX;
  const auto codes_fit = [&] { return bits <= 32 && !(spans_all && amplitude == 0xFFFF'FFFFu); };
  if (!codes_fit() && !stage.empty()) {
    for (const BlankRange& chosen : stage) builder.add_blank(chosen);
    amplitude -= stage_sum;
    bits = num_bits_u128(amplitude);
    stage.clear();
  }
  if (!codes_fit()) return kx::Err(codes_too_wide_error());
  if (builder.is_empty() && !stage.empty()) builder.add_blank(stage.front());
  return std::move(builder).finish();
}

kx::IoResult<void> write_compact_space_column(const Iterable<u128>& values,
                                              kestrix_common::Write& out) {
  // Only the distinct values are kept: repeats are folded whenever the
  // buffer has doubled since the last fold, so memory follows the distinct
  // count (a merge streams many rows of few addresses through here).
  std::vector<u128> distinct;
  uint64_t total = 0;
  const auto fold = [&distinct] {
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  };
  {
    const std::unique_ptr<ValueIterator<u128>> it = values.boxed_iter();
    size_t folded = 0;
    while (const std::optional<u128> v = it->next()) {
      distinct.push_back(*v);
      ++total;
      if (distinct.size() >= 2 * folded + 4096) {
        fold();
        folded = distinct.size();
      }
    }
  }
  if (total > 0xFFFF'FFFFu) {
    return kx::Err(
        kx::IoError(kx::IoErrorKind::InvalidInput, "a column holds at most 2^32 - 1 values"));
  }
  const auto count = static_cast<uint32_t>(total);
  fold();
  KX_TRY(CompactSpace space, get_compact_space(distinct, count));
  const u128 min = distinct.empty() ? 0 : distinct.front();
  const u128 max = distinct.empty() ? 0 : distinct.back();
  distinct = {};

  const auto max_code = space.to_compact(max);
  KX_ASSERT_MSG(max_code.is_ok(), "could not convert max value to compact space");
  KX_ASSERT(max_code.value() == space.max_code());
  const auto num_bits = static_cast<uint8_t>(32 - std::countl_zero(max_code.value()));

  KX_TRY(VInt{count}.serialize(out));
  KX_TRY(kestrix_common::serialize(uint8_t{1}, out));
  kestrix_bitpacker::BitPacker packer;
  const std::unique_ptr<ValueIterator<u128>> it = values.boxed_iter();
  while (const std::optional<u128> v = it->next()) {
    const auto code = space.to_compact(*v);
    if (code.is_err()) {
      return kx::Err(
          stored::invalid_data("Could not convert value to compact_space. This is a bug."));
    }
    KX_TRY(packer.write(code.value(), num_bits, out));
  }
  KX_TRY(packer.flush(out));

  std::vector<uint8_t> footer(8, 0);  // the flags, always 0
  kestrix_common::VecWriter footer_out(footer);
  KX_TRY(VIntU128{min}.serialize(footer_out));
  KX_TRY(VIntU128{max}.serialize(footer_out));
  KX_TRY(VIntU128{count}.serialize(footer_out));
  KX_TRY(kestrix_common::serialize(num_bits, footer_out));
  KX_TRY(space.serialize(footer_out));
  KX_TRY(out.write_all(footer));
  return kestrix_common::serialize(static_cast<uint32_t>(footer.size()), out);
}

kx::IoResult<CompactSpaceDecompressor> CompactSpaceDecompressor::open(
    kestrix_common::SharedBytes bytes) {
  KX_TRY(stored::TrailingSplit split,
         stored::split_trailing_length(bytes.as_span(), "compact space column values"));
  kestrix_common::ByteReader in = split.tail;
  CompactSpaceFooter footer;
  KX_TRY(uint64_t flags, stored::read_field<uint64_t>(in));
  (void)flags;
  KX_TRY(footer.min_value, stored::read_vint_u128(in));
  KX_TRY(footer.max_value, stored::read_vint_u128(in));
  KX_TRY(u128 num_vals, stored::read_vint_u128(in));
  footer.num_vals = static_cast<uint32_t>(num_vals);
  KX_TRY(uint8_t stored_width, stored::read_field<uint8_t>(in));
  KX_TRY(footer.num_bits, stored::check_width(stored_width));
  KX_TRY(footer.compact_space, CompactSpace::deserialize(in));
  KX_TRY(kestrix_bitpacker::BitUnpacker unpacker,
         kestrix_bitpacker::BitUnpacker::create(footer.num_bits));
  if (stored::packed_len(footer.num_vals, footer.num_bits) > split.head.size()) {
    return kx::Err(stored::short_body_error("compact space codes"));
  }
  if (footer.compact_space.to_compact(footer.min_value).is_err() ||
      footer.compact_space.to_compact(footer.max_value).is_err()) {
    return kx::Err(stored::invalid_data("compact space bounds lie outside its ranges"));
  }
  return CompactSpaceDecompressor(bytes.slice(0, split.head.size()), std::move(footer), unpacker);
}

void CompactSpaceDecompressor::search_codes(uint64_t from, uint64_t to, RowRange rows,
                                            std::vector<RowId>& hits) const {
  const RowId end = std::min(rows.end, footer_.num_vals);
  // The codes were checked at open to hold every row, so this cannot fail.
  const auto searched =
      unpacker_.get_ids_for_value_range(from, to, rows.begin, end, codes_.as_span(), hits);
  KX_ASSERT(searched.is_ok());
}

void CompactSpaceDecompressor::get_row_ids_for_value_range(const ValueRange<u128>& range,
                                                           RowRange rows,
                                                           std::vector<RowId>& hits) const {
  if (range.high < range.low) return;
  const CompactSpace& space = footer_.compact_space;
  const auto from = space.to_compact(range.low);
  const auto to = space.to_compact(range.high);
  if (from.is_err() && to.is_err() && from.error() == to.error()) return;
  const std::vector<CoveredRange>& ranges = space.ranges();
  uint32_t from_code;
  if (from.is_ok()) {
    from_code = from.value();
  } else {
    if (from.error() >= ranges.size()) return;
    from_code = ranges[from.error()].compact_start;
  }
  uint32_t to_code;
  if (to.is_ok()) {
    to_code = to.value();
  } else {
    if (to.error() == 0) return;
    to_code = ranges[to.error() - 1].compact_end();
  }
  search_codes(from_code, to_code, rows, hits);
}

CompactSpaceU64Accessor::CompactSpaceU64Accessor(CompactSpaceDecompressor decompressor)
    : decompressor_(std::move(decompressor)) {
  const CompactSpace& space = decompressor_.footer().compact_space;
  // Both found: open refuses bounds outside every range.
  min_code_ = space.to_compact(decompressor_.min_value()).value_or(0);
  max_code_ = space.to_compact(decompressor_.max_value()).value_or(0);
}

void CompactSpaceU64Accessor::get_row_ids_for_value_range(const ValueRange<uint64_t>& range,
                                                          RowRange rows,
                                                          std::vector<RowId>& hits) const {
  // Code 0 is never stored, and codes past the last range hold nothing: the
  // bounds are clipped to the codes in use.
  const uint32_t low = std::max<uint32_t>(static_cast<uint32_t>(range.low), 1);
  const uint32_t high = std::min<uint32_t>(static_cast<uint32_t>(range.high),
                                           decompressor_.footer().compact_space.max_code());
  if (high < low) return;
  decompressor_.search_codes(low, high, rows, hits);
}

kx::IoResult<CompactSpaceDecompressor> open_compact_space_column(
    const kestrix_common::SharedBytes& bytes) {
  kestrix_common::ByteReader in = bytes.as_span();
  KX_TRY(uint64_t num_vals, stored::read_vint(in));
  (void)num_vals;  // the footer holds it again
  KX_TRY(uint8_t code, stored::read_field<uint8_t>(in));
  if (code != 1) {
    return kx::Err(stored::invalid_data("Unknown code `" + std::to_string(code) + ".`"));
  }
  return CompactSpaceDecompressor::open(bytes.slice_from(bytes.len() - in.size()));
}

kx::IoResult<std::shared_ptr<const ColumnValues<uint64_t>>> open_u128_mapped_to_u64(
    const kestrix_common::SharedBytes& bytes) {
  KX_TRY(CompactSpaceDecompressor decompressor, open_compact_space_column(bytes));
  return std::shared_ptr<const ColumnValues<uint64_t>>(
      std::make_shared<const CompactSpaceU64Accessor>(std::move(decompressor)));
}

}  // namespace kestrix_columnar::column_values
