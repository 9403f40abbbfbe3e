// Lines and the Linear codec. A line runs through the first and last value
// (slope 0 when they differ by 2^32 or more; falling values store the bitwise
// complement of the magnitude, not its negation), and its intercept is the
// lowest of the values' own intercepts measured from first - (2^32 - 1), so
// that every value lies on or above it without wrapping. Linear trains its
// line on the first 512 values, measures every value's deviation from it,
// then lowers the intercept by the smallest deviation: residuals are then
// unsigned and packed at the width of the largest.
#include "kestrix_columnar/column_values/linear.h"

#include "kestrix_bitpacker/bit_packer.h"
#include "stored_impl.h"

namespace kestrix_columnar::column_values {

using kestrix_bitpacker::BitPacker;
using kestrix_bitpacker::BitUnpacker;
using kestrix_bitpacker::compute_num_bits;
using kestrix_common::VInt;

namespace {

constexpr uint64_t TWO_POW_32 = uint64_t{1} << 32;
constexpr uint64_t TWO_POW_63 = uint64_t{1} << 63;
constexpr uint64_t DEVIATION_OFFSET = TWO_POW_63 - 1;

template <class Get>
Line train_with(const Get& get, uint32_t n) {
  KX_ASSERT(n >= 1);
  const uint64_t first = get(0);
  const uint64_t last = get(n - 1);
  if (n == 1) return Line{};
  Line line;
  const uint64_t d = last - first;
  if (d > TWO_POW_63) {
    const uint64_t a = first - last;
    line.slope = a < TWO_POW_32 ? ~((a << 32) / (n - 1)) : 0;
  } else {
    line.slope = d < TWO_POW_32 ? (d << 32) / (n - 1) : 0;
  }
  const uint64_t m = first - 0xFFFF'FFFFu;
  uint64_t best = first;  // the candidate of row 0 (its linear part is 0)
  for (uint32_t i = 1; i < n; ++i) {
    const uint64_t candidate = get(i) - line.linear_part(i);
    if (candidate - m < best - m) best = candidate;
  }
  line.intercept = best;
  return line;
}

}  // namespace

Line Line::train(std::span<const uint64_t> values) {
  return train_with([&](uint32_t i) { return values[i]; }, static_cast<uint32_t>(values.size()));
}

Line Line::train(const ColumnValues<uint64_t>& values) {
  return train_with([&](uint32_t i) { return values.get_val(i); }, values.num_vals());
}

void LinearCodecEstimator::collect(uint64_t value) {
  if (line_) {
    collect_after_line(value);
    return;
  }
  buffer_.push_back(value);
  if (buffer_.size() == LINE_BLOCK_LEN) {
    line_ = Line::train(buffer_);
    for (uint64_t v : buffer_) collect_after_line(v);
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
}

void LinearCodecEstimator::collect_after_line(uint64_t value) {
  const uint64_t deviation = value - line_->eval(row_) + DEVIATION_OFFSET;
  min_deviation_ = std::min(min_deviation_, deviation);
  max_deviation_ = std::max(max_deviation_, deviation);
  ++row_;
}

void LinearCodecEstimator::finalize() {
  if (line_) line_->intercept += min_deviation_ - DEVIATION_OFFSET;
}

std::optional<uint64_t> LinearCodecEstimator::estimate(const ColumnStats& stats) const {
  if (!line_) return std::nullopt;
  const uint8_t num_bits = compute_num_bits(max_deviation_ - min_deviation_);
  return kestrix_common::num_bytes(stats) + kestrix_common::num_bytes(VInt{line_->slope}) +
         kestrix_common::num_bytes(VInt{line_->intercept}) + 1 +
         stored::packed_len(stats.num_rows, num_bits);
}

kx::IoResult<void> LinearCodecEstimator::serialize(const ColumnStats& stats,
                                                   ValueIterator<uint64_t>& values,
                                                   kestrix_common::Write& out) const {
  KX_ASSERT_MSG(line_.has_value(), "the Linear codec needs 512 values");
  KX_TRY(stats.serialize(out));
  KX_TRY(VInt{line_->slope}.serialize(out));
  KX_TRY(VInt{line_->intercept}.serialize(out));
  const uint8_t num_bits = compute_num_bits(max_deviation_ - min_deviation_);
  KX_TRY(kestrix_common::serialize(num_bits, out));
  BitPacker packer;
  uint32_t row = 0;
  while (const std::optional<uint64_t> v = values.next()) {
    KX_TRY(packer.write(*v - line_->eval(row), num_bits, out));
    ++row;
  }
  return packer.flush(out);
}

kx::IoResult<LinearReader> LinearCodec::load(kestrix_common::SharedBytes bytes) {
  kestrix_common::ByteReader in = bytes.as_span();
  KX_TRY(ColumnStats stats, ColumnStats::deserialize(in));
  Line line;
  KX_TRY(line.slope, stored::read_vint(in));
  KX_TRY(line.intercept, stored::read_vint(in));
  KX_TRY(uint8_t stored_width, stored::read_field<uint8_t>(in));
  KX_TRY(uint8_t num_bits, stored::check_width(stored_width));
  KX_TRY(BitUnpacker unpacker, BitUnpacker::create(num_bits));
  if (stored::packed_len(stats.num_rows, num_bits) > in.size()) {
    return kx::Err(stored::short_body_error("linear column values"));
  }
  const uint64_t start = bytes.len() - in.size();
  return LinearReader(bytes.slice_from(start), stats, line, unpacker);
}

}  // namespace kestrix_columnar::column_values
