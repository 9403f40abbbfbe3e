// Reader side of docs/formats/bitpacked.md.
#include "kestrix_bitpacker/bit_unpacker.h"

#include <algorithm>
#include <numeric>

#include "block_unpack_impl.h"

namespace kestrix_bitpacker {

namespace {

constexpr uint64_t MAX_U32 = 0xFFFF'FFFF;

kx::IoError out_of_bounds() {
  return kx::IoError(kx::IoErrorKind::InvalidData, "Requested index is out of bounds.");
}

}  // namespace

kx::IoResult<BitUnpacker> BitUnpacker::create(uint32_t num_bits) {
  if (num_bits > 56 && num_bits != 64) {
    return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData,
                               "assertion failed: num_bits <= 7 * 8 || num_bits == 64"));
  }
  const uint64_t mask = num_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << num_bits) - 1;
  return BitUnpacker(static_cast<uint8_t>(num_bits), mask);
}

uint64_t BitUnpacker::get_slow_path(uint64_t addr, unsigned shift,
                                    std::span<const uint8_t> data) const {
  uint8_t bytes[8] = {};
  // addr may lie at or past the end for an index outside the contract: then
  // nothing is copied and the value reads as 0.
  if (addr < data.size()) {
    const size_t n = std::min<uint64_t>(8, data.size() - addr);
    std::memcpy(bytes, data.data() + addr, n);
  }
  return (kestrix_common::load_le<uint64_t>(bytes) >> shift) & mask_;
}

kx::IoResult<void> BitUnpacker::get_ids_for_value_range(uint64_t low, uint64_t high, uint32_t first,
                                                        uint32_t end, std::span<const uint8_t> data,
                                                        std::vector<uint32_t>& positions) const {
  positions.clear();
  if (num_bits_ <= 32 && low > MAX_U32) return {};  // no value of 32 bits can match
  // Checked before any allocation, so that the vector never outgrows what the
  // data can hold (width 0 aside, where the caller's range is the bound).
  const uint64_t needed_bytes = (uint64_t{num_bits_} * end + 7) / 8;
  if (needed_bytes > data.size()) return kx::Err(out_of_bounds());
  if (end <= first || high < low) return {};
  if (num_bits_ > 32) {
    get_ids_wide(low, high, first, end, data, positions);
  } else {
    get_ids_narrow(static_cast<uint32_t>(low), static_cast<uint32_t>(std::min(high, MAX_U32)),
                   first, end, data, positions);
  }
  return {};
}

void BitUnpacker::get_ids_wide(uint64_t low, uint64_t high, uint32_t first, uint32_t end,
                               std::span<const uint8_t> data,
                               std::vector<uint32_t>& positions) const {
  // The bounds check bounds end - first by the data, so the vector may be
  // sized for every index; the kept entries are written without a branch.
  positions.resize(end - first);
  uint32_t* out = positions.data();
  const uint64_t span = high - low;
  size_t kept = 0;
  for (uint32_t index = first; index < end; ++index) {
    const uint64_t value = get(index, data);
    out[kept] = index;
    kept += value - low <= span ? 1 : 0;
  }
  positions.resize(kept);
}

void BitUnpacker::get_ids_narrow(uint32_t low, uint32_t high, uint32_t first, uint32_t end,
                                 std::span<const uint8_t> data,
                                 std::vector<uint32_t>& positions) const {
  const size_t count = end - first;
  if (num_bits_ == 0) {
    // Every value is 0.
    if (low == 0) {
      positions.resize(count);
      std::iota(positions.begin(), positions.end(), first);
    }
    return;
  }
  positions.resize(count);
  uint32_t* values = positions.data();

  // Decode: individually up to the first index that is a multiple of 8 (whose
  // bits start on a byte), then blocks of 32 values, then the rest.
  const uint64_t aligned = (uint64_t{first} + 7) & ~uint64_t{7};
  uint64_t index = first;
  if (aligned + 32 <= end) {
    for (; index < aligned; ++index)
      values[index - first] = static_cast<uint32_t>(get(index, data));
    const size_t num_blocks = (end - aligned) / 32;
    const uint8_t* block_start = data.data() + aligned * num_bits_ / 8;
    unpack32_blocks_for(num_bits_)(block_start, num_blocks, values + (aligned - first));
    index = aligned + uint64_t{32} * num_blocks;
  }
  for (; index < end; ++index) values[index - first] = static_cast<uint32_t>(get(index, data));

  // Filter in place: the kept entry k' <= k overwrites a value already read.
  const uint32_t span = high - low;
  size_t kept = 0;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t value = values[k];
    values[kept] = first + static_cast<uint32_t>(k);
    kept += static_cast<uint32_t>(value - low) <= span ? 1 : 0;
  }
  positions.resize(kept);
}

}  // namespace kestrix_bitpacker
