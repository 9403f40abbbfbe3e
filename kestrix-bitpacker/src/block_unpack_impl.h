// One-lane unpacking of blocks of 32 values of up to 32 bits, in the plain
// least-significant-bit-first layout of BitPacker: a block at width w is 4*w
// bytes, read as w little-endian 32-bit words. Used by the bulk range search.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kestrix_bitpacker {

namespace block_unpack_detail {

template <unsigned W, size_t K>
inline uint32_t extract(const uint32_t* words) {
  constexpr unsigned bit = static_cast<unsigned>(K) * W;
  constexpr unsigned word = bit / 32;
  constexpr unsigned shift = bit % 32;
  uint32_t value = words[word] >> shift;
  if constexpr (shift + W > 32) value |= words[word + 1] << (32 - shift);
  if constexpr (W < 32) value &= (uint32_t{1} << W) - 1;
  return value;
}

template <unsigned W, size_t... K>
inline void unpack32_words(const uint32_t* words, uint32_t* out, std::index_sequence<K...>) {
  ((out[K] = extract<W, K>(words)), ...);
}

}  // namespace block_unpack_detail

// Decodes the 32 values of width W from the 4*W bytes at in.
template <unsigned W>
inline void unpack32(const uint8_t* in, uint32_t* out) {
  static_assert(W <= 32);
  if constexpr (W == 0) {
    std::fill_n(out, 32, uint32_t{0});
  } else {
    uint32_t words[W];
    std::memcpy(words, in, sizeof(words));
    if constexpr (std::endian::native == std::endian::big) {
      for (uint32_t& w : words) w = __builtin_bswap32(w);
    }
    block_unpack_detail::unpack32_words<W>(words, out, std::make_index_sequence<32>{});
  }
}

// Decodes num_blocks consecutive blocks: 4*W*num_blocks bytes into
// 32*num_blocks values.
template <unsigned W>
void unpack32_blocks(const uint8_t* in, size_t num_blocks, uint32_t* out) {
  for (size_t b = 0; b < num_blocks; ++b) {
    unpack32<W>(in + size_t{4} * W * b, out + size_t{32} * b);
  }
}

using Unpack32BlocksFn = void (*)(const uint8_t* in, size_t num_blocks, uint32_t* out);

namespace block_unpack_detail {
template <size_t... W>
constexpr auto make_table(std::index_sequence<W...>) {
  return std::array<Unpack32BlocksFn, sizeof...(W)>{&unpack32_blocks<static_cast<unsigned>(W)>...};
}
}  // namespace block_unpack_detail

// The block decoder for a width of 0 to 32, chosen once per search.
inline Unpack32BlocksFn unpack32_blocks_for(unsigned num_bits) {
  static constexpr auto table = block_unpack_detail::make_table(std::make_index_sequence<33>{});
  return table[num_bits];
}

}  // namespace kestrix_bitpacker
