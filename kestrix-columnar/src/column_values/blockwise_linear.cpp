// The BlockwiseLinear codec. The column is cut into blocks of 512 values;
// each block's values are reduced to (v - min) / gcd, a line is trained on
// them and the residuals above it are packed at the block's own width, all
// blocks into one continuous bit stream (a full block is 512 * w bits, so it
// ends on a word). The block lines and widths follow as metadata, then the
// metadata's length. The estimate is made on the raw values during the
// estimating pass (the reduced ones are not known yet) and lowered by the
// bits that the division by the gcd saves, computed in 32-bit floats.
#include <cmath>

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
