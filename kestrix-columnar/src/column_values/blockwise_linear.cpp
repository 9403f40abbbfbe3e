// The BlockwiseLinear codec. The column is cut into blocks of 512 values;
// each block's values are reduced to (v - min) / gcd, a line is trained on
// them and the residuals above it are packed at the block's own width, all
// blocks into one continuous bit stream (a full block is 512 * w bits, so it
// ends on a word). The block lines and widths follow as metadata, then the
// metadata's length. The estimate is made on the raw values during the
// estimating pass (the reduced ones are not known yet) and lowered by the
// bits that the division by the gcd saves, computed in 32-bit floats.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "kestrix_bitpacker/bit_packer.h"
#include "kestrix_columnar/column_values/divider.h"
#include "kestrix_columnar/column_values/linear.h"
#include "stored_impl.h"

namespace kestrix_columnar::column_values {

using kestrix_bitpacker::BitPacker;
using kestrix_bitpacker::BitUnpacker;
using kestrix_bitpacker::compute_num_bits;
using kestrix_common::VInt;

namespace {

// The largest residual of the values above their line.
uint64_t max_residual(const Line& line, std::span<const uint64_t> values) {
  uint64_t max = 0;
  for (uint32_t j = 0; j < values.size(); ++j) max = std::max(max, values[j] - line.eval(j));
  return max;
}

}  // namespace

void BlockwiseLinearEstimator::collect(uint64_t value) {
  buffer_.push_back(value);
  if (buffer_.size() == LINE_BLOCK_LEN) {
    flush_block_estimate();
    buffer_.clear();
  }
}

void BlockwiseLinearEstimator::flush_block_estimate() {
  if (buffer_.empty()) return;
  const Line line = Line::train(buffer_);
  const uint8_t num_bits = compute_num_bits(max_residual(line, buffer_));
  residual_bytes_ += stored::packed_len(buffer_.size(), num_bits);
  metadata_bytes_ += kestrix_common::num_bytes(VInt{line.slope}) +
                     kestrix_common::num_bytes(VInt{line.intercept}) + 1;
}

void BlockwiseLinearEstimator::finalize() {
  flush_block_estimate();
  buffer_.clear();
}

std::optional<uint64_t> BlockwiseLinearEstimator::estimate(const ColumnStats& stats) const {
  uint64_t estimate = kestrix_common::num_bytes(stats) + metadata_bytes_ + residual_bytes_ + 4;
  if (stats.gcd >= 2) {
    const float saved_bits_per_value = std::floor(std::log2(static_cast<float>(stats.gcd)));
    const float saved = saved_bits_per_value * static_cast<float>(stats.num_rows) * 0.125f;
    const auto saving = static_cast<uint64_t>(saved);
    estimate = estimate > saving ? estimate - saving : 0;
  }
  return estimate;
}

kx::IoResult<void> BlockwiseLinearEstimator::serialize(const ColumnStats& stats,
                                                       ValueIterator<uint64_t>& values,
                                                       kestrix_common::Write& out) const {
  KX_TRY(stats.serialize(out));
  const DividerU64 divider(stats.gcd);
  const uint64_t num_blocks = (uint64_t{stats.num_rows} + LINE_BLOCK_LEN - 1) / LINE_BLOCK_LEN;
  std::vector<uint8_t> metadata;
  std::vector<uint64_t> buffer;
  buffer.reserve(LINE_BLOCK_LEN);
  BitPacker packer;
  for (uint64_t block = 0; block < num_blocks; ++block) {
    buffer.clear();
    while (buffer.size() < LINE_BLOCK_LEN) {
      const std::optional<uint64_t> v = values.next();
      if (!v) break;
      buffer.push_back(divider.divide(*v - stats.min_value));
    }
    KX_ASSERT(!buffer.empty());
    const Line line = Line::train(buffer);
    uint64_t max = 0;
    for (uint32_t j = 0; j < buffer.size(); ++j) {
      buffer[j] -= line.eval(j);
      max = std::max(max, buffer[j]);
    }
    const uint8_t num_bits = compute_num_bits(max);
    for (uint64_t residual : buffer) KX_TRY(packer.write(residual, num_bits, out));
    VInt{line.slope}.serialize_into_vec(metadata);
    VInt{line.intercept}.serialize_into_vec(metadata);
    metadata.push_back(num_bits);
  }
  KX_TRY(packer.flush(out));
  KX_TRY(out.write_all(metadata));
  return kestrix_common::serialize(static_cast<uint32_t>(metadata.size()), out);
}

namespace {

__extension__ using i128 = __int128;

// What a block's values are to a value range.
enum class BlockMatch { None, All, Some };

// Every value of a block is min + gcd * (line(j) + residual(j)), each step
// modulo 2^64. When the slope is small enough for slope * j to stay exact
// for every j of a block, line(j) is monotone in j; the block's values then
// lie between the exact sums at the ends of its line, with no residual and
// with the widest one. If those exact sums stay below 2^64, no step wraps,
// and the block lies inside the range, outside it, or across its ends.
BlockMatch block_match(const LineBlock& block, uint32_t rows_in_block, uint64_t min, uint64_t gcd,
                       const ValueRange<uint64_t>& range) {
  const auto slope = static_cast<int64_t>(block.line.slope);
  constexpr int64_t MAX_EXACT_SLOPE = INT64_MAX / LINE_BLOCK_LEN;
  const uint8_t num_bits = block.unpacker.num_bits();
  if (slope > MAX_EXACT_SLOPE || slope < -MAX_EXACT_SLOPE || num_bits > 62 || gcd >= (1ull << 62)) {
    return BlockMatch::Some;
  }
  const auto first = static_cast<int64_t>(block.line.linear_part(0));
  const auto last = static_cast<int64_t>(block.line.linear_part(rows_in_block - 1));
  const i128 intercept = block.line.intercept;
  const i128 lowest = intercept + std::min(first, last);
  const i128 highest = intercept + std::max(first, last) + ((i128{1} << num_bits) - 1);
  if (lowest < 0 || highest >= (i128{1} << 64)) return BlockMatch::Some;
  const i128 low = i128{min} + i128{gcd} * lowest;
  const i128 high = i128{min} + i128{gcd} * highest;
  if (high >= (i128{1} << 64)) return BlockMatch::Some;
  if (high < range.low || low > range.high) return BlockMatch::None;
  if (low >= range.low && high <= range.high) return BlockMatch::All;
  return BlockMatch::Some;
}

}  // namespace

void BlockwiseLinearReader::get_row_ids_for_value_range(const ValueRange<uint64_t>& range,
                                                        RowRange rows,
                                                        std::vector<RowId>& hits) const {
  const RowId end = std::min(rows.end, stats_.num_rows);
  if (end <= rows.begin) return;
  hits.reserve(hits.size() + (end - rows.begin));
  const uint64_t min = stats_.min_value;
  const uint64_t gcd = stats_.gcd;
  for (RowId begin = rows.begin; begin < end;) {
    const uint32_t b = begin / LINE_BLOCK_LEN;
    const uint64_t block_start = uint64_t{b} * LINE_BLOCK_LEN;
    const auto block_end =
        static_cast<RowId>(std::min<uint64_t>(end, block_start + LINE_BLOCK_LEN));
    if (b >= blocks_->size()) {
      // Rows past the last block read the minimum, as get_val answers them.
      const auto past = [min](RowId) { return min; };
      scan_row_ids_for_value_range<uint64_t>(past, block_end, range, {begin, block_end}, hits);
      begin = block_end;
      continue;
    }
    const LineBlock& block = (*blocks_)[b];
    const auto rows_in_block =
        static_cast<uint32_t>(std::min<uint64_t>(LINE_BLOCK_LEN, stats_.num_rows - block_start));
    const BlockMatch match = block_match(block, rows_in_block, min, gcd, range);
    if (match == BlockMatch::All) {
      const size_t kept = hits.size();
      hits.resize(kept + (block_end - begin));
      std::iota(hits.begin() + static_cast<ptrdiff_t>(kept), hits.end(), begin);
    } else if (match == BlockMatch::Some) {
      const Line line = block.line;
      const kestrix_bitpacker::BitUnpacker unpacker = block.unpacker;
      const auto area = data_.as_span().subspan(block.data_start_offset);
      const auto value = [&](RowId row) {
        const uint32_t j = row & (LINE_BLOCK_LEN - 1);
        // Width 0 reads no byte: the values lie on the line.
        const uint64_t residual = unpacker.num_bits() == 0 ? 0 : unpacker.get(j, area);
        return min + gcd * (line.eval(j) + residual);
      };
      scan_row_ids_for_value_range<uint64_t>(value, block_end, range, {begin, block_end}, hits);
    }
    begin = block_end;
  }
}

kx::IoResult<BlockwiseLinearReader> BlockwiseLinearCodec::load(kestrix_common::SharedBytes bytes) {
  kestrix_common::ByteReader in = bytes.as_span();
  KX_TRY(ColumnStats stats, ColumnStats::deserialize(in));
  const uint64_t body_start = bytes.len() - in.size();
  KX_TRY(stored::TrailingSplit split,
         stored::split_trailing_length(in, "blockwise linear column values"));
  kestrix_common::ByteReader metadata = split.tail;
  const uint64_t area_len = split.head.size();

  const uint64_t num_blocks = (uint64_t{stats.num_rows} + LINE_BLOCK_LEN - 1) / LINE_BLOCK_LEN;
  // An entry takes 3 bytes at least: damaged counts cannot make us reserve
  // more than the metadata could describe.
  auto blocks = std::make_shared<std::vector<LineBlock>>();
  blocks->reserve(std::min<uint64_t>(num_blocks, metadata.size() / 3));
  uint64_t offset = 0;
  for (uint64_t b = 0; b < num_blocks; ++b) {
    LineBlock block;
    KX_TRY(block.line.slope, stored::read_vint(metadata));
    KX_TRY(block.line.intercept, stored::read_vint(metadata));
    KX_TRY(uint8_t stored_width, stored::read_field<uint8_t>(metadata));
    KX_TRY(uint8_t num_bits, stored::check_width(stored_width));
    KX_TRY(block.unpacker, BitUnpacker::create(num_bits));
    block.data_start_offset = offset;
    const uint64_t rows_in_block =
        std::min<uint64_t>(LINE_BLOCK_LEN, stats.num_rows - b * LINE_BLOCK_LEN);
    if (offset + stored::packed_len(rows_in_block, num_bits) > area_len) {
      return kx::Err(stored::short_body_error("blockwise linear residual area"));
    }
    offset += uint64_t{64} * num_bits;
    blocks->push_back(block);
  }
  return BlockwiseLinearReader(std::move(blocks), bytes.slice(body_start, body_start + area_len),
                               stats);
}

}  // namespace kestrix_columnar::column_values
