// The line-based codecs of u64-based column values: Linear fits one line
// through the column and packs each value's residual above it at one width;
// BlockwiseLinear fits a line to every block of 512 values (reduced by the
// minimum and divided by the common divisor) with a width per block.
// Layouts: docs/formats/column_values.md. Readers are immutable and safe to
// share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrix_bitpacker/bit_unpacker.h"
#include "kestrix_columnar/column_values/u64_codec.h"

namespace kestrix_columnar::column_values {

inline constexpr uint32_t LINE_BLOCK_LEN = 512;

// value(x) = intercept + ((int64)(slope * x) >> 32), all modulo 2^64: the
// slope is a signed fixed-point number with 32 fractional bits.
struct Line {
  uint64_t slope = 0;
  uint64_t intercept = 0;

  uint64_t linear_part(uint32_t x) const {
    return static_cast<uint64_t>(static_cast<int64_t>(slope * uint64_t{x}) >> 32);
  }
  uint64_t eval(uint32_t x) const { return intercept + linear_part(x); }

  // Through the first and last value, with the intercept lowered so that no
  // value lies below the line. The values must not be empty (assertion).
  static Line train(std::span<const uint64_t> values);
  static Line train(const ColumnValues<uint64_t>& values);

  bool operator==(const Line&) const = default;
};

class LinearCodecEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t value) override;
  void finalize() override;
  // None before 512 values: the line is trained on the first 512.
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  kx::IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                               kestrix_common::Write& out) const override;

 private:
  void collect_after_line(uint64_t value);

  std::optional<Line> line_;
  std::vector<uint64_t> buffer_;
  uint64_t min_deviation_ = ~uint64_t{0};
  uint64_t max_deviation_ = 0;
  uint32_t row_ = 0;
};

class BlockwiseLinearEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t value) override;
  void finalize() override;
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  kx::IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                               kestrix_common::Write& out) const override;

 private:
  void flush_block_estimate();

  std::vector<uint64_t> buffer_;
  uint64_t residual_bytes_ = 0;
  uint64_t metadata_bytes_ = 0;
};

class LinearReader final : public StatsColumnValues<LinearReader> {
 public:
  uint64_t get_val(RowId row) const final {
    return line_.eval(row) + unpacker_.get(row, data_.as_span());
  }
  const Line& line() const { return line_; }

 private:
  friend struct LinearCodec;
  LinearReader(kestrix_common::SharedBytes data, ColumnStats stats, Line line,
               kestrix_bitpacker::BitUnpacker unpacker)
      : StatsColumnValues(stats), data_(std::move(data)), line_(line), unpacker_(unpacker) {}

  kestrix_common::SharedBytes data_;  // the packed residuals
  Line line_;
  kestrix_bitpacker::BitUnpacker unpacker_;
};

struct LinearCodec {
  [[nodiscard]] static kx::IoResult<LinearReader> load(kestrix_common::SharedBytes bytes);
};

struct LineBlock {
  Line line;
  kestrix_bitpacker::BitUnpacker unpacker;
  uint64_t data_start_offset = 0;  // of its first residual in the residual area
};

class BlockwiseLinearReader final : public StatsColumnValues<BlockwiseLinearReader> {
 public:
  // A row past the last block reads min_value(); one past num_vals() in the
  // last block reads some value of it. Never a read outside the bytes.
  uint64_t get_val(RowId row) const final {
    const uint32_t b = row >> 9;
    if (b >= blocks_->size()) [[unlikely]] {
      return stats_.min_value;
    }
    const LineBlock& block = (*blocks_)[b];
    const uint32_t j = row & (LINE_BLOCK_LEN - 1);
    const auto area = data_.as_span().subspan(block.data_start_offset);
    return stats_.min_value + stats_.gcd * (block.line.eval(j) + block.unpacker.get(j, area));
  }
  const std::vector<LineBlock>& blocks() const { return *blocks_; }
  // The shared scan's rows, read a block at a time with its line and width
  // at hand.
  void get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                   std::vector<RowId>& hits) const final;

 private:
  friend struct BlockwiseLinearCodec;
  BlockwiseLinearReader(std::shared_ptr<const std::vector<LineBlock>> blocks,
                        kestrix_common::SharedBytes data, ColumnStats stats)
      : StatsColumnValues(stats), blocks_(std::move(blocks)), data_(std::move(data)) {}

  std::shared_ptr<const std::vector<LineBlock>> blocks_;
  kestrix_common::SharedBytes data_;  // the residual area
};

struct BlockwiseLinearCodec {
  [[nodiscard]] static kx::IoResult<BlockwiseLinearReader> load(kestrix_common::SharedBytes bytes);
};

}  // namespace kestrix_columnar::column_values
