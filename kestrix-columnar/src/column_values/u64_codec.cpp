// The Bitpacked codec: every value is stored as (v - min) / gcd at the width
// of the amplitude, which the reader derives from the statistics. Its range
// search turns the value range into a range of packed values (rounding the
// low bound up and the high bound down) and lets the unpacker scan the
// packed words without decoding values into the output.
#include "kestrix_columnar/column_values/u64_codec.h"

#include "kestrix_bitpacker/bit_packer.h"
#include "kestrix_columnar/column_values/divider.h"
#include "kestrix_columnar/column_values/linear.h"
#include "stored_impl.h"

namespace kestrix_columnar::column_values {

using kestrix_bitpacker::BitPacker;
using kestrix_bitpacker::BitUnpacker;
using kestrix_bitpacker::compute_num_bits;

std::unique_ptr<ColumnCodecEstimator> estimator(CodecType codec) {
  switch (codec) {
    case CodecType::Bitpacked: return std::make_unique<BitpackedCodecEstimator>();
    case CodecType::Linear: return std::make_unique<LinearCodecEstimator>();
    case CodecType::BlockwiseLinear: return std::make_unique<BlockwiseLinearEstimator>();
  }
  KX_PANIC("unknown codec type");
}

std::optional<uint64_t> BitpackedCodecEstimator::estimate(const ColumnStats& stats) const {
  const uint8_t num_bits = compute_num_bits(stats.amplitude());
  return kestrix_common::num_bytes(stats) + stored::packed_len(stats.num_rows, num_bits);
}

kx::IoResult<void> BitpackedCodecEstimator::serialize(const ColumnStats& stats,
                                                      ValueIterator<uint64_t>& values,
                                                      kestrix_common::Write& out) const {
  KX_TRY(stats.serialize(out));
  const uint8_t num_bits = compute_num_bits(stats.amplitude());
  const DividerU64 divider(stats.gcd);
  BitPacker packer;
  while (const std::optional<uint64_t> v = values.next()) {
    KX_TRY(packer.write(divider.divide(*v - stats.min_value), num_bits, out));
  }
  return packer.flush(out);
}

kx::IoResult<BitpackedReader> BitpackedCodec::load(kestrix_common::SharedBytes bytes) {
  kestrix_common::ByteReader in = bytes.as_span();
  KX_TRY(ColumnStats stats, ColumnStats::deserialize(in));
  KX_TRY(BitUnpacker unpacker, BitUnpacker::create(compute_num_bits(stats.amplitude())));
  if (stored::packed_len(stats.num_rows, unpacker.num_bits()) > in.size()) {
    return kx::Err(stored::short_body_error("bitpacked column values"));
  }
  const uint64_t start = bytes.len() - in.size();
  return BitpackedReader(bytes.slice_from(start), stats, unpacker);
}

void BitpackedReader::get_row_ids_for_value_range(const ValueRange<uint64_t>& range, RowRange rows,
                                                  std::vector<RowId>& hits) const {
  const uint64_t min = stats_.min_value;
  if (range.high < range.low || range.high < min || range.low > stats_.max_value) {
    hits.clear();
    return;
  }
  uint64_t low = 0;
  if (range.low > min) {
    const uint64_t offset = range.low - min;
    low = offset / stats_.gcd + (offset % stats_.gcd != 0 ? 1 : 0);
  }
  const uint64_t high = (range.high - min) / stats_.gcd;
  // Rows past num_vals are no rows of the column; at width 0 the unpacker
  // could not tell them from real ones.
  const RowId end = std::min(rows.end, stats_.num_rows);
  // The body was checked at load to hold every row, so this cannot fail.
  const auto searched =
      unpacker_.get_ids_for_value_range(low, high, rows.begin, end, data_.as_span(), hits);
  KX_ASSERT(searched.is_ok());
}

}  // namespace kestrix_columnar::column_values
