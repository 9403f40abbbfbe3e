// The writer of fixed-width bit-packed integers: values are concatenated at a
// width of 0 to 56 or 64 bits into one little-endian bit stream, least
// significant bit first (docs/formats/bitpacked.md). A packer is a two-word
// state machine that its owner keeps inline and uses from one thread.
#pragma once

#include <bit>
#include <cstdint>

#include "kestrix_common/io.h"
#include "kx/assert.h"
#include "kx/io_error.h"

namespace kestrix_bitpacker {

// The width that holds every value up to max_value: its number of significant
// bits (0 for 0) below 2^56, and 64 from 2^56 on. Widths 57 to 63 never occur.
inline uint8_t compute_num_bits(uint64_t max_value) {
  if (max_value < (uint64_t{1} << 56)) {
    return static_cast<uint8_t>(64 - std::countl_zero(max_value));
  }
  return 64;
}

class BitPacker {
 public:
  BitPacker() = default;

  // Appends the value at the given width (at most 64); the value must fit in
  // it. Writes a word to the sink each time 64 bits are collected. After a
  // write error the packer is in no defined state and must be abandoned.
  kx::IoResult<void> write(uint64_t value, uint8_t num_bits, kestrix_common::Write& out) {
    KX_ASSERT(num_bits <= 64);
    KX_ASSERT(num_bits == 64 || (value >> num_bits) == 0);
    const unsigned used = mini_buffer_written_;
    mini_buffer_ |= value << used;  // used <= 63
    if (used + num_bits > 64) {
      KX_TRY(write_word(out));
      // used >= 1 here, so the shift stays below 64.
      mini_buffer_ = value >> (64 - used);
      mini_buffer_written_ = static_cast<uint8_t>(used + num_bits - 64);
    } else {
      mini_buffer_written_ = static_cast<uint8_t>(used + num_bits);
      if (mini_buffer_written_ == 64) {
        KX_TRY(write_word(out));
        mini_buffer_ = 0;
        mini_buffer_written_ = 0;
      }
    }
    return {};
  }

  // Writes the bits still held as whole bytes (the last one padded with zero
  // bits), so that the next value starts byte-aligned.
  kx::IoResult<void> flush(kestrix_common::Write& out);

 private:
  kx::IoResult<void> write_word(kestrix_common::Write& out);

  uint64_t mini_buffer_ = 0;         // bits not yet written, from bit 0 up
  uint8_t mini_buffer_written_ = 0;  // bits used in mini_buffer_, 0 to 63
};

}  // namespace kestrix_bitpacker
