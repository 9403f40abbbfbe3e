// Writing a u64-based column values block: the estimating pass feeds the
// statistics collector and every candidate's estimator; the first smallest
// estimate wins (a later candidate must be strictly smaller), and the second
// pass hands a fresh iterator to the winner. Loading dispatches on the codec
// byte. Layout: docs/formats/column_values.md.
#include "kestrix_columnar/column_values/u64_based.h"

#include <vector>

#include "stored_impl.h"

namespace kestrix_columnar::column_values {

namespace {

// The statistics stay with the winning estimator so that the writing pass works from the same
// minimum and divisor the estimates were made with.
struct Choice {
  ColumnStats stats;
  std::unique_ptr<ColumnCodecEstimator> estimator;
  CodecType codec = CodecType::Bitpacked;
};

// Returns nothing when no codec is offered or every estimator declines; a null estimate is skipped
// and never competes. The estimators stand in the order of codecs, so one index names both the
// winner and its codec.
std::optional<Choice> estimate_all(const Iterable<uint64_t>& values,
                                   std::span<const CodecType> codecs) {
  std::vector<std::unique_ptr<ColumnCodecEstimator>> estimators;
  estimators.reserve(codecs.size());
  for (CodecType codec : codecs) estimators.push_back(estimator(codec));
  StatsCollector collector;
  const std::unique_ptr<ValueIterator<uint64_t>> it = values.boxed_iter();
  while (const std::optional<uint64_t> v = it->next()) {
    collector.collect(*v);
    for (const auto& e : estimators) e->collect(*v);
  }
  for (const auto& e : estimators) e->finalize();

  const ColumnStats stats = collector.stats();
  std::optional<uint64_t> best;
  size_t best_index = 0;
  for (size_t i = 0; i < estimators.size(); ++i) {
    const std::optional<uint64_t> estimate = estimators[i]->estimate(stats);
    if (estimate && (!best || *estimate < *best)) {
      best = estimate;
      best_index = i;
    }
  }
  if (!best) return std::nullopt;
  return Choice{stats, std::move(estimators[best_index]), codecs[best_index]};
}

kx::IoError no_codec_error() { return stored::invalid_data("No available applicable codec."); }

}  // namespace

kx::IoResult<void> serialize_u64_based_column_values(const Iterable<uint64_t>& values,
                                                     std::span<const CodecType> codecs,
                                                     kestrix_common::Write& out) {
  std::optional<Choice> choice = estimate_all(values, codecs);
  // Refuse before the codec byte goes out, so a failed choice leaves the output untouched.
  if (!choice) return kx::Err(no_codec_error());
  KX_TRY(kestrix_common::serialize(static_cast<uint8_t>(choice->codec), out));
  // The estimating pass has used up its own iterator. The new one must yield the same values
  // again: bitpacking subtracts the first pass's minimum, and a smaller value would wrap around.
  const std::unique_ptr<ValueIterator<uint64_t>> it = values.boxed_iter();
  return choice->estimator->serialize(choice->stats, *it, out);
}

// Runs the whole estimating pass and drops the estimator, so calling it ahead of a write scans the
// values one more time.
std::optional<CodecType> choose_codec(const Iterable<uint64_t>& values,
                                      std::span<const CodecType> codecs) {
  const std::optional<Choice> choice = estimate_all(values, codecs);
  if (!choice) return std::nullopt;
  return choice->codec;
}

kx::IoResult<U64Reader> load_u64_reader(const kestrix_common::SharedBytes& bytes) {
  // The empty test must come first, as the next one reads byte 0. Bytes from 3 up are turned away
  // before the cast to CodecType.
  if (bytes.is_empty() || bytes[0] >= 3) return kx::Err(stored::codec_type_error());
  kestrix_common::SharedBytes rest = bytes.slice_from(1);
  switch (static_cast<CodecType>(bytes[0])) {
    case CodecType::Bitpacked: {
      KX_TRY(BitpackedReader reader, BitpackedCodec::load(std::move(rest)));
      return U64Reader(std::move(reader));
    }
    case CodecType::Linear: {
      KX_TRY(LinearReader reader, LinearCodec::load(std::move(rest)));
      return U64Reader(std::move(reader));
    }
    case CodecType::BlockwiseLinear: {
      KX_TRY(BlockwiseLinearReader reader, BlockwiseLinearCodec::load(std::move(rest)));
      return U64Reader(std::move(reader));
    }
  }
  // Only a byte below 3 that matches no case would get here; it is refused like any other unknown
  // codec.
  return kx::Err(stored::codec_type_error());
}

}  // namespace kestrix_columnar::column_values
