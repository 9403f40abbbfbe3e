// PositionReader: one term's stream of position deltas
// (docs/formats/positions.md): full blocks of 128 packed deltas, then a VInt
// tail. Reads at increasing indexes decode each block at most once and never
// rescan the widths from the start: the reader keeps an anchor at the block
// it reached last and restarts from the beginning only for an earlier index.
// The blocks before a read are passed by summing their widths, without
// decoding them; a few values of a block not decoded yet are read straight
// from its packed bytes, and the block is decoded whole only once its reads
// add up to more than that costs.
// A read past the stream or a damaged block fails and is kept in error().
// One owner thread; holds a shared reference to the term's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestrix/postings/compression.h"
#include "kestrix_common/file_slice.h"
#include "kx/io_error.h"

namespace kestrix::positions {

class PositionReader {
 public:
  // The bytes of the term's positions range. A block count whose VInt runs
  // past the bytes fails with "Reach end of buffer while reading VInt".
  [[nodiscard]] static kx::IoResult<PositionReader> open(kestrix_common::SharedBytes bytes);

  // Fills output with the deltas number index to index + output.size() - 1
  // of the stream. False when they are not all there or a block is damaged
  // (output then undefined); the reader keeps failing after that.
  [[nodiscard]] bool read(uint64_t index, std::span<uint32_t> output);
  // The same, but each value is base plus the deltas up to it: the
  // positions of a document whose first delta is number index.
  [[nodiscard]] bool read_positions(uint64_t index, uint32_t base, std::span<uint32_t> output) {
    // Straight from the decoded block when it holds them all (never after
    // a failure, which drops the block).
    const uint64_t pos = index - block_offset_;
    if (pos < block_len_ && output.size() <= block_len_ - pos) {
      running_sum(block_.data() + pos, output.size(), base, output.data());
      return true;
    }
    return read_impl<true>(index, base, output);
  }
  // Moves to the block of the delta number index and asks the processor to
  // fetch its bytes, so that the reads of several terms' positions wait for
  // memory together. Damage found on the way fails as a read would.
  void prefetch(uint64_t index);
  // The same for a read that comes after other reads at smaller indexes:
  // a second anchor, which only moves forward, finds the block, and the
  // reads' anchor stays where it is.
  void prefetch_ahead(uint64_t index);

  // The stream holds no position at all (a term written without them).
  bool is_empty() const { return start_bit_widths_.empty() && start_positions_.empty(); }
  // At least the number of deltas in the stream: a read that asks for more
  // is refused before anything is allocated for it.
  uint64_t max_num_positions() const {
    return postings::COMPRESSION_BLOCK_SIZE * start_bit_widths_.size() + start_positions_.size();
  }

  const std::optional<kx::IoError>& error() const { return error_; }

 private:
  static constexpr uint64_t NO_BLOCK = 0x7FFFFFFFFFFFFFFF;

  PositionReader(kestrix_common::SharedBytes bytes, std::span<const uint8_t> bit_widths,
                 std::span<const uint8_t> positions);

  // Values read from a packed block without decoding it, beyond which the
  // block is decoded.
  static constexpr size_t DIRECT_READ_BUDGET = 16;

  // out[i] = acc + in[0] + ... + in[i] for i below n, wrapping as uint32_t
  // does; returns the last sum (acc when n is 0).
  static uint32_t running_sum(const uint32_t* in, size_t n, uint32_t acc, uint32_t* out) {
    size_t i = 0;
#if defined(__SSE2__)
    // Four at a time: each lane adds the lanes below it in two shifted
    // adds, then the sum carried from the lanes before.
    if (n >= 4) {
      __m128i carried = _mm_set1_epi32(static_cast<int>(acc));
      for (; i + 4 <= n; i += 4) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi32(x, carried);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), x);
        carried = _mm_shuffle_epi32(x, 0xFF);
      }
      acc = static_cast<uint32_t>(_mm_cvtsi128_si32(carried));
    }
#endif
    for (; i < n; ++i) out[i] = acc += in[i];
    return acc;
  }

  template <bool SUM>
  bool read_impl(uint64_t index, uint32_t base, std::span<uint32_t> output);
  void restart();
  // Drops the block at the anchor, moving the anchor to the next one.
  bool advance_anchor();
  // Moves the anchor count blocks on, checking their widths and lengths.
  bool skip_blocks(uint64_t count);
  // Decodes the block at the anchor.
  bool load_block();
  bool fail(const char* what);

  kestrix_common::SharedBytes bytes_;  // owns the spans below
  std::span<const uint8_t> start_bit_widths_;
  std::span<const uint8_t> start_positions_;
  std::span<const uint8_t> bit_widths_;  // from the anchor block on
  std::span<const uint8_t> positions_;   // from the anchor block on
  alignas(16) std::array<uint32_t, postings::COMPRESSION_BLOCK_SIZE> block_{};
  size_t block_len_ = 0;
  uint64_t block_offset_ = NO_BLOCK;  // the anchor's index once its block is loaded
  uint64_t anchor_offset_ = 0;        // a multiple of 128
  size_t direct_reads_ = 0;           // values read from the anchor block undecoded
  // The anchor of prefetch_ahead: widths and bytes from its block on.
  std::span<const uint8_t> ahead_bit_widths_;
  std::span<const uint8_t> ahead_positions_;
  uint64_t ahead_offset_ = 0;  // a multiple of 128
  std::optional<kx::IoError> error_;
};

}  // namespace kestrix::positions
