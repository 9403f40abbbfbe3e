// Packing of one block of 128 unsigned 32-bit integers at a width of 0 to 32
// bits into 16 x width bytes, in four interleaved lanes of 32 values
// (docs/formats/postings.md, "Packed blocks"): value i is value i div 4 of
// lane i mod 4, a lane packs its values least significant bit first into
// width little-endian 32-bit words, and word k of lane j sits at byte
// 16k + 4j. Two paths write identical bytes: SSE2 on x86-64 (the default
// there) and scalar (elsewhere, and the reference). Pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrix_common/byte_order.h"

namespace kestrix_bitpacker {

inline constexpr size_t BLOCK_LEN = 128;

// The bytes of a packed block of the width.
inline constexpr size_t packed_block_len(unsigned num_bits) { return 16 * size_t{num_bits}; }

// The bit length of the bitwise OR of the block's values: the smallest width
// that holds them all (0 when all are 0).
inline unsigned block_num_bits(std::span<const uint32_t, BLOCK_LEN> values) {
  uint32_t acc = 0;
  for (uint32_t v : values) acc |= v;
  return static_cast<unsigned>(32 - std::countl_zero(acc));
}

// Writes the low num_bits bits of each value (higher bits are dropped) as
// packed_block_len(num_bits) bytes at the front of out, which must hold
// them; writes nothing at width 0.
void pack_block(std::span<const uint32_t, BLOCK_LEN> values, unsigned num_bits,
                std::span<uint8_t> out);
// Reads the 128 values of a block of the width from the first
// packed_block_len(num_bits) bytes of in, which must hold them; reads
// nothing more.
void unpack_block(std::span<const uint8_t> in, unsigned num_bits,
                  std::span<uint32_t, BLOCK_LEN> values);
// Unpacks as unpack_block and adds add to every value, modulo 2^32: values
// stored one less than they are (term frequencies) decode in one pass.
void unpack_block_plus(std::span<const uint8_t> in, unsigned num_bits, uint32_t add,
                       std::span<uint32_t, BLOCK_LEN> values);
// Unpacks as unpack_block and turns the block into its running sum: value i
// becomes base + (v0 + step) + (v1 + step) + ... + (vi + step), modulo 2^32.
// Doc ids stored as deltas decode in one pass: strict deltas (one less than
// the gap) with step 1, plain ones with step 0.
void unpack_block_running_sum(std::span<const uint8_t> in, unsigned num_bits, uint32_t base,
                              uint32_t step, std::span<uint32_t, BLOCK_LEN> values);

// Value number index (below BLOCK_LEN) of a block of the width, read from
// the packed bytes alone (one or two 32-bit words of its lane), for readers
// that need a few values of a block they have not decoded. in must hold
// packed_block_len(num_bits) bytes; nothing else is read.
inline uint32_t unpack_value(std::span<const uint8_t> in, unsigned num_bits, size_t index) {
  if (num_bits == 0) return 0;
  const size_t lane = index % 4;
  const size_t bit = (index / 4) * num_bits;
  const size_t word = bit / 32;
  const unsigned shift = static_cast<unsigned>(bit % 32);
  const uint8_t* p = in.data() + 16 * word + 4 * lane;
  uint64_t bits = kestrix_common::load_le<uint32_t>(p);
  if (shift + num_bits > 32) bits |= uint64_t{kestrix_common::load_le<uint32_t>(p + 16)} << 32;
  const uint64_t mask = (uint64_t{1} << num_bits) - 1;
  return static_cast<uint32_t>((bits >> shift) & mask);
}

// The two paths themselves, for tests and benchmarks.
namespace scalar {
void pack_block(std::span<const uint32_t, BLOCK_LEN> values, unsigned num_bits,
                std::span<uint8_t> out);
void unpack_block(std::span<const uint8_t> in, unsigned num_bits,
                  std::span<uint32_t, BLOCK_LEN> values);
void unpack_block_plus(std::span<const uint8_t> in, unsigned num_bits, uint32_t add,
                       std::span<uint32_t, BLOCK_LEN> values);
void unpack_block_running_sum(std::span<const uint8_t> in, unsigned num_bits, uint32_t base,
                              uint32_t step, std::span<uint32_t, BLOCK_LEN> values);
}  // namespace scalar

#if defined(__SSE2__)
#define KX_HAS_SSE2_BLOCK_PACKER 1
namespace sse2 {
void pack_block(std::span<const uint32_t, BLOCK_LEN> values, unsigned num_bits,
                std::span<uint8_t> out);
void unpack_block(std::span<const uint8_t> in, unsigned num_bits,
                  std::span<uint32_t, BLOCK_LEN> values);
void unpack_block_plus(std::span<const uint8_t> in, unsigned num_bits, uint32_t add,
                       std::span<uint32_t, BLOCK_LEN> values);
void unpack_block_running_sum(std::span<const uint8_t> in, unsigned num_bits, uint32_t base,
                              uint32_t step, std::span<uint32_t, BLOCK_LEN> values);
}  // namespace sse2
#endif

}  // namespace kestrix_bitpacker
