// The reader of fixed-width bit-packed integers written by BitPacker
// (docs/formats/bitpacked.md): random access to the i-th value with one
// unaligned 8-byte load, and a bulk search for the indexes whose values lie
// in a range. Immutable once built; safe to share between threads.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrix_common/byte_order.h"
#include "kx/io_error.h"

namespace kestrix_bitpacker {

class BitUnpacker {
 public:
  // The unpacker of width 0: every value is 0.
  BitUnpacker() = default;

  // The unpacker for values of num_bits bits. Widths come from stored data:
  // 57 to 63 and above 64 are refused with an InvalidData error.
  [[nodiscard]] static kx::IoResult<BitUnpacker> create(uint32_t num_bits);

  uint8_t num_bits() const { return num_bits_; }

  // The value at the index. Indexes whose bits lie past the data are outside
  // the contract; they read the missing bytes as 0 and never touch memory
  // beyond the span.
  uint64_t get(uint64_t index, std::span<const uint8_t> data) const {
    return get_at_bit(index * num_bits_, data);
  }

  // The num_bits-bit value that starts at any bit of the stream, for
  // streams that interleave values of several widths. At width 64 the bit
  // must be a multiple of 8 (one 8-byte load cannot reach further). Bits
  // past the data read as 0, as for get().
  uint64_t get_at_bit(uint64_t bit, std::span<const uint8_t> data) const {
    const uint64_t addr = bit >> 3;
    const unsigned shift = static_cast<unsigned>(bit & 7);
    if (addr + 8 <= data.size()) [[likely]] {
      return (kestrix_common::load_le<uint64_t>(data.data() + addr) >> shift) & mask_;
    }
    return get_slow_path(addr, shift, data);
  }

  // Replaces the contents of positions by every index of [first, end), in
  // increasing order, whose value lies in [low, high]. The data must hold
  // every value of the index range (ceil(num_bits * end / 8) bytes); a range
  // that reaches past it is refused with "Requested index is out of bounds."
  // and leaves positions empty. Allocates end - first entries at most.
  [[nodiscard]] kx::IoResult<void> get_ids_for_value_range(uint64_t low, uint64_t high,
                                                           uint32_t first, uint32_t end,
                                                           std::span<const uint8_t> data,
                                                           std::vector<uint32_t>& positions) const;

 private:
  BitUnpacker(uint8_t num_bits, uint64_t mask) : num_bits_(num_bits), mask_(mask) {}

  // The last values of the stream, whose 8-byte window runs past the data.
  uint64_t get_slow_path(uint64_t addr, unsigned shift, std::span<const uint8_t> data) const;

  void get_ids_wide(uint64_t low, uint64_t high, uint32_t first, uint32_t end,
                    std::span<const uint8_t> data, std::vector<uint32_t>& positions) const;
  void get_ids_narrow(uint32_t low, uint32_t high, uint32_t first, uint32_t end,
                      std::span<const uint8_t> data, std::vector<uint32_t>& positions) const;

  uint8_t num_bits_ = 0;
  uint64_t mask_ = 0;  // 2^num_bits - 1, all ones for 64
};

}  // namespace kestrix_bitpacker
