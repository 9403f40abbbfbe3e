// Writer side of docs/formats/bitpacked.md.
#include "kestrix_bitpacker/bit_packer.h"

#include <span>

#include "kestrix_common/byte_order.h"

namespace kestrix_bitpacker {

kx::IoResult<void> BitPacker::write_word(kestrix_common::Write& out) {
  uint8_t bytes[8];
  kestrix_common::store_le(mini_buffer_, bytes);
  return out.write_all(std::span<const uint8_t>(bytes, 8));
}

kx::IoResult<void> BitPacker::flush(kestrix_common::Write& out) {
  if (mini_buffer_written_ > 0) {
    uint8_t bytes[8];
    kestrix_common::store_le(mini_buffer_, bytes);
    // Rounds the pending bits up to whole bytes: 9 bits take (9 + 7) / 8 = 2 bytes, and the unused
    // high bits of the last byte are padding.
    const size_t num_bytes = (mini_buffer_written_ + 7u) / 8u;
    KX_TRY(out.write_all(std::span<const uint8_t>(bytes, num_bytes)));
    // Cleared after the write, so the next run starts at bit 0.
    mini_buffer_ = 0;
    mini_buffer_written_ = 0;
  }
  return {};
}

}  // namespace kestrix_bitpacker
