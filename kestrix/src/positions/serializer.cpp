/*
 * Collects a term's position deltas and writes them when the term is closed. Full blocks are
 * bit-packed as soon as they fill, while a shorter remainder waits and is appended as VInts. One
 * serializer handles term after term, so close_term leaves its buffers empty for the next.
 */
#include "kestrix/positions/serializer.h"

#include <algorithm>

#include "kestrix_common/binary.h"

namespace kestrix::positions {

PositionSerializer::PositionSerializer(kestrix_common::Write* out) : output_(out) {
  positions_buffer_.reserve(128000);
}

void PositionSerializer::write_positions_delta(std::span<const uint32_t> position_deltas) {
  while (!position_deltas.empty()) {
    const size_t n = std::min(block_.size() - block_len_, position_deltas.size());
    std::copy_n(position_deltas.begin(), n, block_.begin() + static_cast<ptrdiff_t>(block_len_));
    block_len_ += n;
    position_deltas = position_deltas.subspan(n);
    // Flushing at once keeps block_len_ below the block size between rounds, so n above is at
    // least 1 and the loop ends.
    if (block_len_ == block_.size()) flush_block();
  }
}

void PositionSerializer::flush_block() {
  const postings::PackedBlock packed = block_encoder_.compress_block_unsorted(block_, false);
  bit_widths_.push_back(packed.num_bits);
  positions_buffer_.insert(positions_buffer_.end(), packed.bytes.begin(), packed.bytes.end());
  block_len_ = 0;
}

kx::IoResult<void> PositionSerializer::close_term() {
  for (size_t i = 0; i < block_len_; ++i) {
    kestrix_common::serialize_vint_into_vec(block_[i], positions_buffer_);
  }
  block_len_ = 0;
  // PositionReader::open needs this count first to split the widths from the packed bytes.
  KX_TRY(kestrix_common::VInt{bit_widths_.size()}.serialize(output_));
  KX_TRY(output_.write_all(bit_widths_));
  KX_TRY(output_.write_all(positions_buffer_));
  bit_widths_.clear();
  positions_buffer_.clear();
  return {};
}

}  // namespace kestrix::positions
