// Writer side of docs/formats/bitpacked.md.
#include "kestrix_bitpacker/bit_packer.h"

#include <span>

namespace kestrix_bitpacker {

namespace {

void store_le64(uint64_t word, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
}

}  // namespace

kx::IoResult<void> BitPacker::write_word(kestrix_common::Write& out) {
  uint8_t bytes[8];
  store_le64(mini_buffer_, bytes);
  return out.write_all(std::span<const uint8_t>(bytes, 8));
}

kx::IoResult<void> BitPacker::flush(kestrix_common::Write& out) {
  if (mini_buffer_written_ > 0) {
    uint8_t bytes[8];
    store_le64(mini_buffer_, bytes);
    const size_t num_bytes = (mini_buffer_written_ + 7u) / 8u;
    KX_TRY(out.write_all(std::span<const uint8_t>(bytes, num_bytes)));
    mini_buffer_ = 0;
    mini_buffer_written_ = 0;
  }
  return {};
}

}  // namespace kestrix_bitpacker
