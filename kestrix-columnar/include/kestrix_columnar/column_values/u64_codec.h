// The codecs of u64-based column values: the codec byte, the estimator
// interface through which a writer picks the smallest codec, and the
// Bitpacked codec (offsets from the minimum divided by the common divisor, at
// one width). Layouts: docs/formats/column_values.md. Estimators live for one
// write on one thread; readers are immutable and safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kestrix_bitpacker/bit_unpacker.h"
#include "kestrix_columnar/column_values/column_stats.h"
#include "kestrix_columnar/column_values/column_values.h"
#include "kestrix_columnar/column_values/iterable.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"

namespace kestrix_columnar::column_values {

// Stored as one byte; codes 3 and above are refused.
enum class CodecType : uint8_t {
  Bitpacked = 0,
  Linear = 1,
  BlockwiseLinear = 2,
};

class ColumnCodecEstimator {
 public:
  virtual ~ColumnCodecEstimator() = default;
  // Takes the next value of the estimating pass.
  virtual void collect(uint64_t value) = 0;
  // Called once after the last value.
  virtual void finalize() {}
  // The bytes that the statistics and the body would take, or none when the
  // codec cannot encode these values.
  virtual std::optional<uint64_t> estimate(const ColumnStats& stats) const = 0;
  // Writes the statistics and the body (not the codec byte), pulling the
  // same values once more. Only called after estimate() answered.
  virtual kx::IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                                       kestrix_common::Write& out) const = 0;
};

// A fresh estimator of the codec.
std::unique_ptr<ColumnCodecEstimator> estimator(CodecType codec);

class BitpackedCodecEstimator final : public ColumnCodecEstimator {
 public:
  void collect(uint64_t) override {}
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override;
  kx::IoResult<void> serialize(const ColumnStats& stats, ValueIterator<uint64_t>& values,
                               kestrix_common::Write& out) const override;
};

// The base of the u64 codec readers: bounds and row count are those of the
// block's statistics.
template <class Derived>
class StatsColumnValues : public ColumnValuesImpl<Derived, uint64_t> {
 public:
  uint64_t min_value() const final { return stats_.min_value; }
  uint64_t max_value() const final { return stats_.max_value; }
  uint32_t num_vals() const final { return stats_.num_rows; }
  const ColumnStats& stats() const { return stats_; }

 protected:
  explicit StatsColumnValues(ColumnStats stats) : stats_(stats) {}

  ColumnStats stats_;
};

class BitpackedReader final : public StatsColumnValues<BitpackedReader> {
 public:
  // A row at or past num_vals() reads some value, never past the bytes.
  uint64_t get_val(RowId row) const final {
    return stats_.min_value + stats_.gcd * unpacker_.get(row, data_.as_span());
  }
  // Replaces hits by the matching rows of the row range (bounded by
  // num_vals()); clears it when the range misses [min_value, max_value].
  void get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                   std::vector<RowId>& hits) const final;

 private:
  friend struct BitpackedCodec;
  BitpackedReader(kestrix_common::SharedBytes data, ColumnStats stats,
                  kestrix_bitpacker::BitUnpacker unpacker)
      : StatsColumnValues(stats), data_(std::move(data)), unpacker_(unpacker) {}

  kestrix_common::SharedBytes data_;  // the packed values
  kestrix_bitpacker::BitUnpacker unpacker_;
};

struct BitpackedCodec {
  // The bytes start at the statistics, right after the codec byte.
  [[nodiscard]] static kx::IoResult<BitpackedReader> load(kestrix_common::SharedBytes bytes);
};

}  // namespace kestrix_columnar::column_values
