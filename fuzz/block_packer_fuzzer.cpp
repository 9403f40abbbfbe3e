// The 128-value block packer over arbitrary input. Byte 0 picks a width (0 to
// 32); the rest is read as a packed block by every path, which must agree and
// read nothing past 16 x width bytes (the block is copied to a buffer of
// exactly that size); then the same bytes, taken as 128 values, are packed
// by every path, which must agree, and unpacked back to the values' low bits.
// links: kestrix_bitpacker
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kestrix_bitpacker/block_packer.h"

namespace {

using kestrix_bitpacker::BLOCK_LEN;
using Block = std::array<uint32_t, BLOCK_LEN>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned num_bits = data[0] % 33;
  const size_t len = kestrix_bitpacker::packed_block_len(num_bits);
  ++data;
  --size;

  if (size >= len) {
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[len == 0 ? 1 : len]);
    std::memcpy(exact.get(), data, len);
    const std::span<const uint8_t> in(exact.get(), len);
    Block reference;
    kestrix_bitpacker::scalar::unpack_block(in, num_bits, reference);
    Block block;
    kestrix_bitpacker::unpack_block(in, num_bits, block);
    check(block == reference);
#if defined(KX_HAS_SSE2_BLOCK_PACKER)
    kestrix_bitpacker::sse2::unpack_block(in, num_bits, block);
    check(block == reference);
#endif
    // Unpacked values repack to the same bytes.
    std::vector<uint8_t> repacked(len);
    kestrix_bitpacker::pack_block(reference, num_bits, repacked);
    check(len == 0 || std::memcmp(repacked.data(), exact.get(), len) == 0);
  }

  Block values{};
  std::memcpy(values.data(), data, std::min(size, sizeof(values)));
  const uint32_t mask = num_bits == 32 ? ~uint32_t{0} : (uint32_t{1} << num_bits) - 1;
  std::vector<uint8_t> reference(len + 1, 0x5A);
  kestrix_bitpacker::scalar::pack_block(values, num_bits, reference);
  check(reference[len] == 0x5A);
  std::vector<uint8_t> packed(len + 1, 0x5A);
  kestrix_bitpacker::pack_block(values, num_bits, packed);
  check(packed == reference);
#if defined(KX_HAS_SSE2_BLOCK_PACKER)
  std::fill(packed.begin(), packed.end(), 0x5A);
  kestrix_bitpacker::sse2::pack_block(values, num_bits, packed);
  check(packed == reference);
#endif
  Block back;
  kestrix_bitpacker::unpack_block(std::span<const uint8_t>(reference).first(len), num_bits, back);
  for (size_t i = 0; i < BLOCK_LEN; ++i) check(back[i] == (values[i] & mask));
  return 0;
}
