#include "kestrix/positions/reader.h"

#include <algorithm>
#include <string>

#include "kestrix_bitpacker/block_packer.h"
#include "kestrix_common/binary.h"

namespace kestrix::positions {

namespace {

constexpr size_t BLOCK = postings::COMPRESSION_BLOCK_SIZE;

// Fetches the word of the lane that holds the pos-th delta of the block at
// the front of positions, of the given widths; damage is left to the read.
void prefetch_lane_word(std::span<const uint8_t> bit_widths, std::span<const uint8_t> positions,
                        size_t pos) {
  size_t at = 0;
  if (!bit_widths.empty()) at = 16 * ((pos / 4) * bit_widths[0] / 32);
  if (at < positions.size()) __builtin_prefetch(positions.data() + at);
}

}  // namespace

PositionReader::PositionReader(kestrix_common::SharedBytes bytes,
                               std::span<const uint8_t> bit_widths,
                               std::span<const uint8_t> positions)
    : bytes_(std::move(bytes)),
      start_bit_widths_(bit_widths),
      start_positions_(positions),
      bit_widths_(bit_widths),
      positions_(positions),
      ahead_bit_widths_(bit_widths),
      ahead_positions_(positions) {}

kx::IoResult<PositionReader> PositionReader::open(kestrix_common::SharedBytes bytes) {
  kestrix_common::ByteReader reader = bytes.as_span();
  KX_TRY(kestrix_common::VInt num_blocks, kestrix_common::VInt::deserialize(reader));
  if (num_blocks.value > reader.size()) {
    return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData,
                               "damaged positions: block widths past the end of the term's bytes"));
  }
  const auto k = static_cast<size_t>(num_blocks.value);
  return PositionReader(std::move(bytes), reader.first(k), reader.subspan(k));
}

bool PositionReader::fail(const char* what) {
  block_offset_ = NO_BLOCK;  // no read after a failure
  if (!error_.has_value()) {
    error_ = kx::IoError(kx::IoErrorKind::InvalidData, std::string("damaged positions: ") + what);
  }
  return false;
}

void PositionReader::restart() {
  bit_widths_ = start_bit_widths_;
  positions_ = start_positions_;
  block_offset_ = NO_BLOCK;
  anchor_offset_ = 0;
  direct_reads_ = 0;
}

bool PositionReader::skip_blocks(uint64_t count) {
  // The checks of advance_anchor over the run at once: a width above 32 or
  // a block past the bytes before the widths run out, then running out.
  const size_t available = static_cast<size_t>(std::min<uint64_t>(count, bit_widths_.size()));
  uint64_t len = 0;
  uint8_t max_width = 0;
  for (size_t i = 0; i < available; ++i) {
    len += bit_widths_[i];
    max_width = std::max(max_width, bit_widths_[i]);
  }
  len *= 16;
  if (max_width > 32 || len > positions_.size()) {
    return fail("block past the end of the term's bytes");
  }
  if (available < count) return fail("read past the end of the stream");
  bit_widths_ = bit_widths_.subspan(available);
  positions_ = positions_.subspan(static_cast<size_t>(len));
  anchor_offset_ += BLOCK * count;
  block_offset_ = NO_BLOCK;
  direct_reads_ = 0;
  return true;
}

bool PositionReader::advance_anchor() {
  if (bit_widths_.empty()) return fail("read past the end of the stream");
  const uint8_t width = bit_widths_[0];
  const size_t len = kestrix_bitpacker::packed_block_len(width);
  if (width > 32 || len > positions_.size()) return fail("block past the end of the term's bytes");
  bit_widths_ = bit_widths_.subspan(1);
  positions_ = positions_.subspan(len);
  anchor_offset_ += BLOCK;
  block_offset_ = NO_BLOCK;
  direct_reads_ = 0;
  return true;
}

bool PositionReader::load_block() {
  if (!bit_widths_.empty()) {
    const uint8_t width = bit_widths_[0];
    if (width > 32 || kestrix_bitpacker::packed_block_len(width) > positions_.size()) {
      return fail("block past the end of the term's bytes");
    }
    kestrix_bitpacker::unpack_block(positions_, width, block_);
    block_len_ = BLOCK;
  } else {
    // The tail: VInts to the end of the bytes, at most a block of them.
    std::span<const uint8_t> rest = positions_;
    size_t n = 0;
    while (!rest.empty() && n < BLOCK) {
      kx::IoResult<uint32_t> delta = kestrix_common::read_u32_vint(rest);
      if (delta.is_err()) return fail("bad tail");
      block_[n++] = delta.value();
    }
    block_len_ = n;
  }
  block_offset_ = anchor_offset_;
  return true;
}

void PositionReader::prefetch(uint64_t index) {
  if (error_.has_value()) return;
  if (index < anchor_offset_) restart();
  if (index - anchor_offset_ >= BLOCK && !skip_blocks((index - anchor_offset_) / BLOCK)) return;
  if (block_offset_ != NO_BLOCK) return;  // decoded already
  prefetch_lane_word(bit_widths_, positions_, static_cast<size_t>(index - anchor_offset_));
}

void PositionReader::prefetch_ahead(uint64_t index) {
  if (error_.has_value()) return;
  // Never behind the reads' anchor: from there the blocks are summed once.
  if (index < ahead_offset_ || ahead_offset_ < anchor_offset_) {
    ahead_bit_widths_ = bit_widths_;
    ahead_positions_ = positions_;
    ahead_offset_ = anchor_offset_;
    if (index < ahead_offset_) return;  // the read starts over anyway
  }
  const uint64_t blocks = (index - ahead_offset_) / BLOCK;
  if (blocks > 0) {
    // Damage is left to the read: a prefetch only gives up.
    if (blocks > ahead_bit_widths_.size()) return;
    const auto n = static_cast<size_t>(blocks);
    uint64_t len = 0;
    for (size_t i = 0; i < n; ++i) len += ahead_bit_widths_[i];
    len *= 16;
    if (len > ahead_positions_.size()) return;
    ahead_bit_widths_ = ahead_bit_widths_.subspan(n);
    ahead_positions_ = ahead_positions_.subspan(static_cast<size_t>(len));
    ahead_offset_ += BLOCK * blocks;
  }
  prefetch_lane_word(ahead_bit_widths_, ahead_positions_,
                     static_cast<size_t>(index - ahead_offset_));
}

bool PositionReader::read(uint64_t index, std::span<uint32_t> output) {
  return read_impl<false>(index, 0, output);
}

template <bool SUM>
bool PositionReader::read_impl(uint64_t index, uint32_t base, std::span<uint32_t> output) {
  if (error_.has_value()) return false;
  if (index < anchor_offset_) restart();
  if (index - anchor_offset_ >= BLOCK && !skip_blocks((index - anchor_offset_) / BLOCK)) {
    return false;
  }
  auto pos = static_cast<size_t>(index - anchor_offset_);
  uint32_t acc = base;
  if (block_offset_ == NO_BLOCK) {
    // A few values inside a packed block not decoded yet: read them from
    // its bytes.
    if (!bit_widths_.empty() && pos + output.size() <= BLOCK &&
        direct_reads_ + output.size() <= DIRECT_READ_BUDGET) {
      const uint8_t width = bit_widths_[0];
      if (width > 32 || kestrix_bitpacker::packed_block_len(width) > positions_.size()) {
        return fail("block past the end of the term's bytes");
      }
      direct_reads_ += output.size();
      for (uint32_t& value : output) {
        const uint32_t delta = kestrix_bitpacker::unpack_value(positions_, width, pos++);
        if constexpr (SUM) {
          value = acc += delta;
        } else {
          value = delta;
        }
      }
      return true;
    }
    if (!load_block()) return false;
  }
  while (!output.empty()) {
    if (pos >= block_len_) {
      // Only a full block continues into the next one.
      if (block_len_ < BLOCK) return fail("read past the end of the stream");
      if (!advance_anchor() || !load_block()) return false;
      pos = 0;
      continue;
    }
    const size_t n = std::min(block_len_ - pos, output.size());
    if constexpr (SUM) {
      acc = running_sum(block_.data() + pos, n, acc, output.data());
    } else {
      std::copy_n(block_.begin() + static_cast<ptrdiff_t>(pos), n, output.begin());
    }
    output = output.subspan(n);
    pos += n;
  }
  return true;
}

// read_positions's slow path, called from the header.
template bool PositionReader::read_impl<true>(uint64_t, uint32_t, std::span<uint32_t>);

}  // namespace kestrix::positions
