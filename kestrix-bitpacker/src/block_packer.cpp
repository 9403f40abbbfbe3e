// The 128-value block packer. A block is four lanes of 32 values; lane j
// holds values j, j + 4, j + 8, ... and is an ordinary least-significant-
// bit-first stream of 32-bit words, word k of every lane stored together at
// bytes 16k to 16k + 15. So one 128-bit register holds word k of all four
// lanes, and the SSE2 path handles the lanes in parallel: value v of each
// lane starts at bit v x width of its stream, in word v x width / 32 at
// shift v x width % 32, continuing into the next word when it overflows.
// Both paths are unrolled per width at compile time (the SSE2 one fully:
// shifts and word indexes are constants) and chosen from a table by width.
// Since register v holds values 4v to 4v + 3, the running sum is taken in
// registers as they are unpacked: two shifted adds sum the four values, and
// the last one, broadcast, carries into the next register.
#include "kestrix_bitpacker/block_packer.h"

#include <array>
#include <cstring>
#include <utility>

#include "kestrix_common/bytes.h"
#include "kx/assert.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrix_bitpacker {

namespace {

using PackFn = void (*)(const uint32_t* __restrict in, uint8_t* __restrict out);
using UnpackFn = void (*)(const uint8_t* __restrict in, uint32_t* __restrict out);
using SumUnpackFn = void (*)(const uint8_t* __restrict in, uint32_t* __restrict out, uint32_t base,
                             uint32_t step);
using PlusUnpackFn = void (*)(const uint8_t* __restrict in, uint32_t* __restrict out, uint32_t add);

// Width 32 is a case of its own because shifting a 32-bit value by 32 is undefined. Width 5 gives
// (1 << 5) - 1 = 31.
constexpr uint32_t low_mask(unsigned num_bits) {
  return num_bits == 32 ? ~uint32_t{0} : (uint32_t{1} << num_bits) - 1;
}

// Scalar: one lane after the other, through a 64-bit accumulator.
template <unsigned W>
void scalar_pack(const uint32_t* __restrict in, uint8_t* __restrict out) {
  // At width 0 the body is empty, so out is not touched.
  if constexpr (W > 0) {
    constexpr uint32_t mask = low_mask(W);
    for (unsigned lane = 0; lane < 4; ++lane) {
      // At most 31 bits are pending before a value of at most 32 bits is added, so 64 bits always
      // hold both. No flush is needed after the loop: 32 values of W bits fill exactly W words.
      uint64_t acc = 0;
      unsigned filled = 0;
      unsigned word = 0;
      for (unsigned v = 0; v < 32; ++v) {
        acc |= uint64_t{in[4 * v + lane] & mask} << filled;
        filled += W;
        // At width 5 the value v = 6 lands at bit 30 and brings filled to 35: the low 32 bits are
        // stored as word 0, and its top 3 bits stay as the start of word 1.
        if (filled >= 32) {
          kestrix_common::store_le(static_cast<uint32_t>(acc), out + 16 * word + 4 * lane);
          acc >>= 32;
          filled -= 32;
          ++word;
        }
      }
    }
  }
}

// Works out each value's position from its index instead of carrying an accumulator, so no value
// depends on the one before. At width 5, v = 6 starts at bit 30: word 0, shift 30, and since 30 +
// 5 > 32 its top 3 bits come from word 1.
template <unsigned W>
void scalar_unpack(const uint8_t* __restrict in, uint32_t* __restrict out) {
  if constexpr (W == 0) {
    std::memset(out, 0, BLOCK_LEN * sizeof(uint32_t));
  } else {
    constexpr uint32_t mask = low_mask(W);
    for (unsigned lane = 0; lane < 4; ++lane) {
      for (unsigned v = 0; v < 32; ++v) {
        const unsigned bit = v * W;
        const unsigned word = bit / 32;
        const unsigned shift = bit % 32;
        // In-bounds by the block length checked on entry.
        uint64_t bits = kestrix_common::load_le<uint32_t>(in + 16 * word + 4 * lane);
        // Only a value that overflows its word reads the next one, so
        // nothing past the block is touched.
        if (shift + W > 32) {
          bits |= uint64_t{kestrix_common::load_le<uint32_t>(in + 16 * (word + 1) + 4 * lane)}
                  << 32;
        }
        // The mask drops the bits of the following values that were loaded along with this one.
        out[4 * v + lane] = static_cast<uint32_t>(bits >> shift) & mask;
      }
    }
  }
}

// Decodes first and adds in a second pass over the output; unsigned addition gives the wrap modulo
// 2^32.
template <unsigned W>
void scalar_unpack_plus(const uint8_t* __restrict in, uint32_t* __restrict out, uint32_t add) {
  scalar_unpack<W>(in, out);
  for (size_t i = 0; i < BLOCK_LEN; ++i) out[i] += add;
}

// Decodes the whole block and then sums it in index order, across the lanes. With base 10, step 1
// and stored values 0, 2, 0 the output begins 11, 14, 15.
template <unsigned W>
void scalar_unpack_sum(const uint8_t* __restrict in, uint32_t* __restrict out, uint32_t base,
                       uint32_t step) {
  scalar_unpack<W>(in, out);
  uint32_t acc = base;
  for (size_t i = 0; i < BLOCK_LEN; ++i) {
    acc += out[i] + step;
    out[i] = acc;
  }
}

// Kernel tables indexed by bit width 0..32.
constexpr std::make_integer_sequence<unsigned, 33> WIDTHS{};
// Expands the sequence 0 to 32 into one kernel per width, so entry w is the kernel for width w.
// The callers index by width directly and rely on that order.
constexpr auto SCALAR_PACK = []<unsigned... W>(std::integer_sequence<unsigned, W...>) {
  return std::array<PackFn, 33>{&scalar_pack<W>...};
}
(WIDTHS);
constexpr auto SCALAR_UNPACK = []<unsigned... W>(std::integer_sequence<unsigned, W...>) {
  return std::array<UnpackFn, 33>{&scalar_unpack<W>...};
}
(WIDTHS);
constexpr auto SCALAR_UNPACK_SUM = []<unsigned... W>(std::integer_sequence<unsigned, W...>) {
  return std::array<SumUnpackFn, 33>{&scalar_unpack_sum<W>...};
}
(WIDTHS);
constexpr auto SCALAR_UNPACK_PLUS = []<unsigned... W>(std::integer_sequence<unsigned, W...>) {
  return std::array<PlusUnpackFn, 33>{&scalar_unpack_plus<W>...};
}
(WIDTHS);

#if defined(__SSE2__)

template <unsigned W>
void sse2_pack(const uint32_t* __restrict in, uint8_t* __restrict out) {
  // At width 32 value 4k + j already belongs at byte 16k + 4j, and x86 stores integers
  // little-endian, so the packed block is a plain copy of the input.
  if constexpr (W == 32) {
    std::memcpy(out, in, BLOCK_LEN * sizeof(uint32_t));
  } else if constexpr (W > 0) {
    const __m128i mask = _mm_set1_epi32(static_cast<int>(low_mask(W)));
    __m128i acc = _mm_setzero_si128();
    // Adds input register V to all four lanes at once. The lanes have the same width, so they
    // share one shift and fill their words at the same moment.
    auto step = [&]<size_t V>() {
      constexpr unsigned bit = static_cast<unsigned>(V) * W;
      constexpr unsigned word = bit / 32;
      constexpr unsigned shift = bit % 32;
      const __m128i v =
          _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * V)), mask);
      // At shift 0 the previous word was completed exactly and is already stored, so the
      // accumulator is replaced. Combining with OR here would mix the old word's bits into the new
      // one.
      if constexpr (shift == 0) {
        acc = v;
      } else {
        acc = _mm_or_si128(acc, _mm_slli_epi32(v, shift));
      }
      // The word is full in every lane. At width 5, V = 6 has shift 30 and 30 + 5 = 35, so word 0
      // is stored and the value shifted right by 32 - 30 = 2 leaves its top 3 bits for word 1.
      if constexpr (shift + W >= 32) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * word), acc);
        if constexpr (shift + W > 32) acc = _mm_srli_epi32(v, 32 - shift);
      }
    };
    // The comma fold runs the steps strictly from V = 0 to 31, which they need because each one
    // continues the accumulator left by the one before.
    [&]<size_t... V>(std::index_sequence<V...>) { (step.template operator()<V>(), ...); }
    (std::make_index_sequence<32>{});
  }
}

// The four values of register V of a block of width W.
template <unsigned W, size_t V>
inline __m128i sse2_unpack_register(const __m128i* words, __m128i mask) {
  constexpr unsigned bit = static_cast<unsigned>(V) * W;
  constexpr unsigned word = bit / 32;
  constexpr unsigned shift = bit % 32;
  __m128i v = _mm_srli_epi32(_mm_loadu_si128(words + word), shift);
  // The next word is loaded only when the value spills into it. Register 31 ends at bit 32 x W, a
  // word boundary, so it never takes this branch and no load goes past the block.
  if constexpr (shift + W > 32) {
    v = _mm_or_si128(v, _mm_slli_epi32(_mm_loadu_si128(words + word + 1), 32 - shift));
  }
  // A value that ends exactly at bit 32 needs no mask: the logical right shift has already filled
  // everything above it with zeros.
  if constexpr (shift + W != 32) v = _mm_and_si128(v, mask);
  return v;
}

template <unsigned W>
void sse2_unpack(const uint8_t* __restrict in, uint32_t* __restrict out) {
  // Width 0 has no input bytes to load and width 32 no bits to move, so neither goes through the
  // register code.
  if constexpr (W == 0) {
    std::memset(out, 0, BLOCK_LEN * sizeof(uint32_t));
  } else if constexpr (W == 32) {
    std::memcpy(out, in, BLOCK_LEN * sizeof(uint32_t));
  } else {
    const __m128i mask = _mm_set1_epi32(static_cast<int>(low_mask(W)));
    const auto* words = reinterpret_cast<const __m128i*>(in);
    [&]<size_t... V>(std::index_sequence<V...>) {
      ((_mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * V),
                         sse2_unpack_register<W, V>(words, mask))),
       ...);
    }
    (std::make_index_sequence<32>{});
  }
}

// sse2_unpack with add added to each register before it is stored.
template <unsigned W>
void sse2_unpack_plus(const uint8_t* __restrict in, uint32_t* __restrict out, uint32_t add) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(low_mask(W)));
  const __m128i adds = _mm_set1_epi32(static_cast<int>(add));
  const auto* words = reinterpret_cast<const __m128i*>(in);
  auto plus_step = [&]<size_t V>() {
    __m128i v;
    // All stored values are 0 at width 0, so each result is add itself and in is not read.
    if constexpr (W == 0) {
      v = adds;
    } else if constexpr (W == 32) {
      v = _mm_add_epi32(_mm_loadu_si128(words + V), adds);
    } else {
      v = _mm_add_epi32(sse2_unpack_register<W, V>(words, mask), adds);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * V), v);
  };
  [&]<size_t... V>(std::index_sequence<V...>) { (plus_step.template operator()<V>(), ...); }
  (std::make_index_sequence<32>{});
}

template <unsigned W>
void sse2_unpack_sum(const uint8_t* __restrict in, uint32_t* __restrict out, uint32_t base,
                     uint32_t step) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(low_mask(W)));
  const __m128i steps = _mm_set1_epi32(static_cast<int>(step));
  const auto* words = reinterpret_cast<const __m128i*>(in);
  // Every element of carry holds the sum of all that came before the current register, which is
  // base at the start.
  __m128i carry = _mm_set1_epi32(static_cast<int>(base));
  auto sum_step = [&]<size_t V>() {
    __m128i v;
    if constexpr (W == 0) {
      // Stored values of 0 still advance the sum by step: width 0 with step 1 yields base + 1,
      // base + 2 and so on.
      v = steps;
    } else if constexpr (W == 32) {
      v = _mm_add_epi32(_mm_loadu_si128(words + V), steps);
    } else {
      v = _mm_add_epi32(sse2_unpack_register<W, V>(words, mask), steps);
    }
    // Takes the prefix sum inside the register. From a, b, c, d the shift by one element gives a,
    // a+b, b+c, c+d, and the shift by two then gives a, a+b, a+b+c, a+b+c+d. The byte shifts bring
    // in zeros, so the first element stays as it was.
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    // Selector 0xFF copies element 3, the running total so far, into all four places. It must be
    // taken after the old carry was added, or the earlier registers would be lost from the sum.
    carry = _mm_shuffle_epi32(v, 0xFF);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * V), v);
  };
  // The order from 0 to 31 matters here, as each step reads the carry of the one before.
  [&]<size_t... V>(std::index_sequence<V...>) { (sum_step.template operator()<V>(), ...); }
  (std::make_index_sequence<32>{});
}

constexpr auto SSE2_PACK = []<unsigned... W>(std::integer_sequence<unsigned, W...>) {
  return std::array<PackFn, 33>{&sse2_pack<W>...};
}
(WIDTHS);
constexpr auto SSE2_UNPACK = []<unsigned... W>(std::integer_sequence<unsigned, W...>) {
  return std::array<UnpackFn, 33>{&sse2_unpack<W>...};
}
(WIDTHS);
constexpr auto SSE2_UNPACK_SUM = []<unsigned... W>(std::integer_sequence<unsigned, W...>) {
  return std::array<SumUnpackFn, 33>{&sse2_unpack_sum<W>...};
}
(WIDTHS);
constexpr auto SSE2_UNPACK_PLUS = []<unsigned... W>(std::integer_sequence<unsigned, W...>) {
  return std::array<PlusUnpackFn, 33>{&sse2_unpack_plus<W>...};
}
(WIDTHS);

// The defaults are references to the tables, so the unqualified functions run the very kernels
// that namespace sse2 exposes.
constexpr const auto& DEFAULT_PACK = SSE2_PACK;
constexpr const auto& DEFAULT_UNPACK = SSE2_UNPACK;
constexpr const auto& DEFAULT_UNPACK_SUM = SSE2_UNPACK_SUM;
constexpr const auto& DEFAULT_UNPACK_PLUS = SSE2_UNPACK_PLUS;

#else

// Without SSE2 the same names refer to the scalar tables, so the public functions below need no
// condition of their own.
constexpr const auto& DEFAULT_PACK = SCALAR_PACK;
constexpr const auto& DEFAULT_UNPACK = SCALAR_UNPACK;
constexpr const auto& DEFAULT_UNPACK_SUM = SCALAR_UNPACK_SUM;
constexpr const auto& DEFAULT_UNPACK_PLUS = SCALAR_UNPACK_PLUS;

#endif

// Checks the width and the buffer, then runs the table's kernel.
void run_pack(const std::array<PackFn, 33>& table, std::span<const uint32_t, BLOCK_LEN> values,
              unsigned num_bits, std::span<uint8_t> out) {
  // Both checks must precede the call: the width indexes a table of 33 entries, and the kernel
  // gets raw pointers without a length. Width 5 needs 16 x 5 = 80 bytes.
  KX_ASSERT(num_bits <= 32);
  KX_ASSERT(out.size() >= packed_block_len(num_bits));
  table[num_bits](values.data(), out.data());
}
void run_unpack(const std::array<UnpackFn, 33>& table, std::span<const uint8_t> in,
                unsigned num_bits, std::span<uint32_t, BLOCK_LEN> values) {
  KX_ASSERT(num_bits <= 32);
  // A longer buffer is accepted, so a caller may pass the rest of a stream that starts with this
  // block.
  KX_ASSERT(in.size() >= packed_block_len(num_bits));
  table[num_bits](in.data(), values.data());
}
void run_unpack_sum(const std::array<SumUnpackFn, 33>& table, std::span<const uint8_t> in,
                    unsigned num_bits, uint32_t base, uint32_t step,
                    std::span<uint32_t, BLOCK_LEN> values) {
  KX_ASSERT(num_bits <= 32);
  KX_ASSERT(in.size() >= packed_block_len(num_bits));
  // The kernels take base and step after both pointers, unlike the public functions, which take
  // them before the output. Both are uint32_t, so swapping them would still compile.
  table[num_bits](in.data(), values.data(), base, step);
}
void run_unpack_plus(const std::array<PlusUnpackFn, 33>& table, std::span<const uint8_t> in,
                     unsigned num_bits, uint32_t add, std::span<uint32_t, BLOCK_LEN> values) {
  KX_ASSERT(num_bits <= 32);
  KX_ASSERT(in.size() >= packed_block_len(num_bits));
  table[num_bits](in.data(), values.data(), add);
}

}  // namespace

// The choice between the two paths is fixed at compile time; at run time only the width selects a
// kernel.
void pack_block(std::span<const uint32_t, BLOCK_LEN> values, unsigned num_bits,
                std::span<uint8_t> out) {
  run_pack(DEFAULT_PACK, values, num_bits, out);
}

void unpack_block(std::span<const uint8_t> in, unsigned num_bits,
                  std::span<uint32_t, BLOCK_LEN> values) {
  run_unpack(DEFAULT_UNPACK, in, num_bits, values);
}

void unpack_block_plus(std::span<const uint8_t> in, unsigned num_bits, uint32_t add,
                       std::span<uint32_t, BLOCK_LEN> values) {
  run_unpack_plus(DEFAULT_UNPACK_PLUS, in, num_bits, add, values);
}

void unpack_block_running_sum(std::span<const uint8_t> in, unsigned num_bits, uint32_t base,
                              uint32_t step, std::span<uint32_t, BLOCK_LEN> values) {
  run_unpack_sum(DEFAULT_UNPACK_SUM, in, num_bits, base, step, values);
}

namespace scalar {
// Goes through the same checks as the default path and differs only in the table, so results of
// the two can be compared directly.
void pack_block(std::span<const uint32_t, BLOCK_LEN> values, unsigned num_bits,
                std::span<uint8_t> out) {
  run_pack(SCALAR_PACK, values, num_bits, out);
}
void unpack_block(std::span<const uint8_t> in, unsigned num_bits,
                  std::span<uint32_t, BLOCK_LEN> values) {
  run_unpack(SCALAR_UNPACK, in, num_bits, values);
}
void unpack_block_plus(std::span<const uint8_t> in, unsigned num_bits, uint32_t add,
                       std::span<uint32_t, BLOCK_LEN> values) {
  run_unpack_plus(SCALAR_UNPACK_PLUS, in, num_bits, add, values);
}
void unpack_block_running_sum(std::span<const uint8_t> in, unsigned num_bits, uint32_t base,
                              uint32_t step, std::span<uint32_t, BLOCK_LEN> values) {
  run_unpack_sum(SCALAR_UNPACK_SUM, in, num_bits, base, step, values);
}
}  // namespace scalar

#if defined(__SSE2__)
namespace sse2 {
// Declared only where the compiler defines __SSE2__, so callers must guard its use with
// KX_HAS_SSE2_BLOCK_PACKER. Loads and stores are the unaligned kind, so the buffers need no
// 16-byte alignment.
void pack_block(std::span<const uint32_t, BLOCK_LEN> values, unsigned num_bits,
                std::span<uint8_t> out) {
  run_pack(SSE2_PACK, values, num_bits, out);
}
void unpack_block(std::span<const uint8_t> in, unsigned num_bits,
                  std::span<uint32_t, BLOCK_LEN> values) {
  run_unpack(SSE2_UNPACK, in, num_bits, values);
}
void unpack_block_plus(std::span<const uint8_t> in, unsigned num_bits, uint32_t add,
                       std::span<uint32_t, BLOCK_LEN> values) {
  run_unpack_plus(SSE2_UNPACK_PLUS, in, num_bits, add, values);
}
void unpack_block_running_sum(std::span<const uint8_t> in, unsigned num_bits, uint32_t base,
                              uint32_t step, std::span<uint32_t, BLOCK_LEN> values) {
  run_unpack_sum(SSE2_UNPACK_SUM, in, num_bits, base, step, values);
}
}  // namespace sse2
#endif

}  // namespace kestrix_bitpacker
