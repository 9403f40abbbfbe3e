// Writing and loading a u64-based column values block: one estimating pass
// feeds the statistics and every candidate codec's estimator, the smallest
// estimate wins (ties to the earlier candidate), a second pass writes it.
// Layout: docs/formats/column_values.md. Loaded readers are immutable and
// safe to share between threads.
#pragma once

#include <memory>
#include <span>
#include <variant>

#include "kestrix_columnar/column_values/linear.h"
#include "kestrix_columnar/column_values/monotonic_mapping.h"
#include "kestrix_columnar/column_values/u64_codec.h"

namespace kestrix_columnar::column_values {

// The candidate lists of the writers: value columns, and row start offsets.
inline constexpr CodecType VALUE_CODECS[] = {CodecType::Bitpacked, CodecType::BlockwiseLinear};
inline constexpr CodecType OFFSET_CODECS[] = {CodecType::Bitpacked, CodecType::Linear};

// Writes the codec byte, the statistics and the chosen codec's body. Refused
// with "No available applicable codec." (InvalidData) before anything is
// written when no candidate can encode the values; write errors pass through.
[[nodiscard]] kx::IoResult<void> serialize_u64_based_column_values(
    const Iterable<uint64_t>& values, std::span<const CodecType> codecs,
    kestrix_common::Write& out);

// The codec that serialize_u64_based_column_values would choose, or none.
std::optional<CodecType> choose_codec(const Iterable<uint64_t>& values,
                                      std::span<const CodecType> codecs);

using U64Reader = std::variant<BitpackedReader, LinearReader, BlockwiseLinearReader>;

// The reader of a block, by its codec byte ("Failed to read codec type" for
// none or a byte of 3 or more).
[[nodiscard]] kx::IoResult<U64Reader> load_u64_reader(const kestrix_common::SharedBytes& bytes);

// The block's values seen as V (u64, u32 row offsets, i64, f64, bool or
// DateTime) through V's mapping from the internal form.
template <class V = uint64_t>
[[nodiscard]] kx::IoResult<std::shared_ptr<const ColumnValues<V>>> load_u64_based_column_values(
    const kestrix_common::SharedBytes& bytes) {
  KX_TRY(U64Reader reader, load_u64_reader(bytes));
  return std::visit(
      [](auto&& concrete) -> std::shared_ptr<const ColumnValues<V>> {
        return wrap_internal<V>(std::move(concrete));
      },
      std::move(reader));
}

}  // namespace kestrix_columnar::column_values
