// Block address store of the version-3 index: docs/formats/sstable.md.
#include "kestrix_sstable/block_addr_store.h"

#include <bit>

#include "kestrix_bitpacker/bit_packer.h"
#include "kestrix_bitpacker/bit_unpacker.h"
#include "kestrix_common/bytes.h"

namespace kestrix_sstable {

// The single error for a malformed store: open returns it directly and also hands the function
// itself to KX_TRY to stand in for a failed read.
kx::IoError corruption() { return kx::IoError(kx::IoErrorKind::InvalidData, "SSTable corruption"); }

namespace {

using kestrix_common::append_le;
using kestrix_common::load_le;

// The unpackers of a meta's two residual widths; none for a width above
// MAX_RESIDUAL_WIDTH, which one 8-byte load cannot read at an arbitrary bit.
struct Unpackers {
  kestrix_bitpacker::BitUnpacker range;
  kestrix_bitpacker::BitUnpacker ordinal;
};
// The widths are checked before create, so a damaged meta byte ends in none and never reaches
// value().
std::optional<Unpackers> unpackers(uint8_t range_bits, uint8_t ordinal_bits) {
  if (range_bits > MAX_RESIDUAL_WIDTH || ordinal_bits > MAX_RESIDUAL_WIDTH) return std::nullopt;
  // Every width up to 56 is accepted.
  return Unpackers{kestrix_bitpacker::BitUnpacker::create(range_bits).value(),
                   kestrix_bitpacker::BitUnpacker::create(ordinal_bits).value()};
}

// 2^(width-1): the offset that makes residuals of a width unsigned.
uint64_t half(uint8_t width) { return width == 0 ? 0 : uint64_t{1} << (width - 1); }

// A line through the origin and the width that holds every point's signed distance from it, at
// least 1 even for an exact fit.
struct FittedLine {
  uint32_t slope = 0;
  uint8_t num_bits = 1;
};

// Points (i, v) with i >= 1, in increasing i.
FittedLine fit_line(const std::vector<std::pair<uint64_t, uint64_t>>& points) {
  struct Candidate {
    uint32_t slope;
    uint64_t index;
    uint64_t value;
  };
  // The first point replaces both candidates whatever its quotient. With no points they stay as
  // they are, which gives d = 2, slope 0 and width 1; the ordinals of a store block with one
  // address take this path.
  Candidate min{0xFFFFFFFF, 1, 0};
  Candidate max{0, 1, 0};
  for (const auto& [i, v] : points) {
    const auto s = static_cast<uint32_t>(v / i);
    if (s <= min.slope) min = {s, i, v};
    if (s >= max.slope) max = {s, i, v};
  }
  // The slope is the sum of the values of the flattest and the steepest point over the sum of
  // their indexes, rounded to nearest. Points (1,10), (2,25), (3,30) have quotients 10, 12, 10; a
  // tie takes the later point, so (3,30) and (2,25) give (55 + 2) / 5 = 11.
  const uint64_t d = min.index + max.index;
  const auto slope = static_cast<uint32_t>((min.value + max.value + d / 2) / d);
  uint64_t deviation = 0;
  for (const auto& [i, v] : points) {
    // For a point below the line the subtraction wraps and the cast makes it negative; negating in
    // unsigned arithmetic below also covers the lowest int64_t.
    const auto diff = static_cast<int64_t>(v - uint64_t{slope} * i);
    const uint64_t abs =
        diff < 0 ? uint64_t{0} - static_cast<uint64_t>(diff) : static_cast<uint64_t>(diff);
    deviation = std::max(deviation, abs);
  }
  // The extra bit is for the sign: distances -1, 3 and -3 need 2 bits, so the width is 3. A length
  // above 56 becomes width 65, which the assertion in flush_block turns down.
  unsigned bit_len = 64 - static_cast<unsigned>(std::countl_zero(deviation));
  if (bit_len > 56) bit_len = 64;
  return FittedLine{slope, static_cast<uint8_t>(bit_len + 1)};
}

}  // namespace

// A fixed record of 36 bytes, with the ordinal width before the range width. Sizes and order must
// match the offsets in deserialize.
void BlockAddrBlockMetadata::serialize_into(std::vector<uint8_t>& out) const {
  append_le(offset, 8, out);
  append_le(ref_block_start, 8, out);
  append_le(ref_ordinal, 8, out);
  append_le(range_slope, 4, out);
  append_le(ordinal_slope, 4, out);
  out.push_back(num_bits_ordinal);
  out.push_back(num_bits_range);
  append_le(block_len, 2, out);
}

// Reads 36 bytes unconditionally, so the caller must have them. Widths and block_len are taken as
// stored and are checked only when an entry is decoded.
BlockAddrBlockMetadata BlockAddrBlockMetadata::deserialize(const uint8_t* b) {
  BlockAddrBlockMetadata m;
  m.offset = load_le<uint64_t>(b);
  m.ref_block_start = load_le<uint64_t>(b + 8);
  m.ref_ordinal = load_le<uint64_t>(b + 16);
  m.range_slope = load_le<uint32_t>(b + 24);
  m.ordinal_slope = load_le<uint32_t>(b + 28);
  m.num_bits_ordinal = b[32];
  m.num_bits_range = b[33];
  m.block_len = load_le<uint16_t>(b + 34);
  return m;
}

// data begins at this store block's bits. Entry i >= 1 has its start residual at bit (i - 1) *
// stride and its ordinal residual right after; entry 0 comes from the reference fields. The end is
// the start of the next entry, at bit i * stride. With widths 3 and 2, entry 2 has its start at
// bit 5, its ordinal at 8 and its end at 10, so 13 bits, or 2 bytes, are needed.
std::optional<BlockAddr> BlockAddrBlockMetadata::deserialize_block_addr(
    std::span<const uint8_t> data, size_t entry) const {
  const uint8_t rb = num_bits_range;
  const uint8_t ob = num_bits_ordinal;
  const std::optional<Unpackers> bits = unpackers(rb, ob);
  if (!bits) return std::nullopt;
  // block_len is the highest entry, not the count, so an equal entry is valid.
  if (entry > block_len) return std::nullopt;
  const uint64_t stride = uint64_t{rb} + ob;
  const uint64_t needed_bits = entry * stride + rb;
  if (data.size() < (needed_bits + 7) / 8) return std::nullopt;
  const uint64_t a = entry;
  BlockAddr addr;
  if (a == 0) {
    addr.byte_range.start = ref_block_start;
    addr.first_ordinal = ref_ordinal;
  } else {
    const uint64_t q = (a - 1) * stride;
    addr.byte_range.start =
        ref_block_start + a * range_slope + bits->range.get_at_bit(q, data) - half(rb);
    addr.first_ordinal =
        ref_ordinal + a * ordinal_slope + bits->ordinal.get_at_bit(q + rb, data) - half(ob);
  }
  addr.byte_range.end =
      ref_block_start + (a + 1) * range_slope + bits->range.get_at_bit(a * stride, data) - half(rb);
  return addr;
}

// Decodes the ordinal alone for the binary search. Past entry 0 it demands as many bytes as
// deserialize_block_addr, so an entry whose end is cut off counts as damaged here too.
std::optional<uint64_t> BlockAddrBlockMetadata::ordinal_of(std::span<const uint8_t> data,
                                                           size_t entry) const {
  if (entry == 0) return ref_ordinal;
  const uint8_t rb = num_bits_range;
  const uint8_t ob = num_bits_ordinal;
  const std::optional<Unpackers> bits = unpackers(rb, ob);
  if (!bits) return std::nullopt;
  if (entry > block_len) return std::nullopt;
  const uint64_t stride = uint64_t{rb} + ob;
  if (data.size() < (entry * stride + rb + 7) / 8) return std::nullopt;
  const uint64_t q = (entry - 1) * stride;
  return ref_ordinal + entry * ordinal_slope + bits->ordinal.get_at_bit(q + rb, data) - half(ob);
}

// Lookups find the store block by division, so one is closed here only when full; serialize closes
// the last, possibly shorter one.
void BlockAddrStoreWriter::push(const BlockAddr& addr) {
  buffer_.push_back(addr);
  if (buffer_.size() == ADDRS_PER_STORE_BLOCK) flush_block();
}

void BlockAddrStoreWriter::flush_block() {
  const size_t n = buffer_.size();
  if (n == 0) return;
  const uint64_t ref_start = buffer_[0].byte_range.start;
  const uint64_t ref_ordinal = buffer_[0].first_ordinal;
  std::vector<std::pair<uint64_t, uint64_t>> range_points;
  std::vector<std::pair<uint64_t, uint64_t>> ordinal_points;
  range_points.reserve(n);
  ordinal_points.reserve(n);
  // Only the starts and the final end are kept, so each address must end where the next one
  // starts. Ranges 0..10, 10..25 and 25..30 give the points (1,10), (2,25), (3,30), and there is
  // one ordinal point fewer.
  for (size_t i = 1; i <= n; ++i) {
    const uint64_t start = i < n ? buffer_[i].byte_range.start : buffer_[n - 1].byte_range.end;
    range_points.emplace_back(i, start - ref_start);
    if (i < n) ordinal_points.emplace_back(i, buffer_[i].first_ordinal - ref_ordinal);
  }
  const FittedLine range_line = fit_line(range_points);
  const FittedLine ordinal_line = fit_line(ordinal_points);
  // Offsets and ordinals of real tables stay far below 2^55.
  KX_ASSERT_MSG(
      range_line.num_bits <= MAX_RESIDUAL_WIDTH && ordinal_line.num_bits <= MAX_RESIDUAL_WIDTH,
      "block address residuals too wide to pack");

  BlockAddrBlockMetadata meta;
  // Taken before this block's bits are appended, so it is the byte position where they begin.
  meta.offset = packed_.size();
  meta.ref_block_start = ref_start;
  meta.ref_ordinal = ref_ordinal;
  meta.range_slope = range_line.slope;
  meta.ordinal_slope = ordinal_line.slope;
  meta.num_bits_ordinal = ordinal_line.num_bits;
  meta.num_bits_range = range_line.num_bits;
  meta.block_len = static_cast<uint16_t>(n - 1);
  meta.serialize_into(metas_);

  // Adding half makes each signed distance non-negative: with slope 11 and width 3, half is 4 and
  // -1, 3, -3 are packed as 3, 7, 1. Decoding subtracts it again.
  const auto residual = [](uint64_t v, uint32_t slope, uint64_t i, uint8_t width) {
    return v - uint64_t{slope} * i + half(width);
  };
  kestrix_common::VecWriter sink(packed_);
  kestrix_bitpacker::BitPacker packer;
  // Writes into a vector never fail.
  for (size_t i = 1; i <= n; ++i) {
    const uint64_t rv = range_points[i - 1].second;
    KX_ASSERT(packer
                  .write(residual(rv, range_line.slope, i, range_line.num_bits),
                         range_line.num_bits, sink)
                  .is_ok());
    // The last point is the end of the final address and has no ordinal to go with it.
    if (i < n) {
      const uint64_t ov = ordinal_points[i - 1].second;
      KX_ASSERT(packer
                    .write(residual(ov, ordinal_line.slope, i, ordinal_line.num_bits),
                           ordinal_line.num_bits, sink)
                    .is_ok());
    }
  }
  // Pushes out the pending bits, because the next store block's offset counts whole bytes.
  KX_ASSERT(packer.flush(sink).is_ok());
  buffer_.clear();
}

// The pending block is closed first because it adds to both metas_ and packed_. With no address
// pushed the length written is 0, which open refuses.
kx::IoResult<void> BlockAddrStoreWriter::serialize(kestrix_common::Write& out) {
  flush_block();
  std::vector<uint8_t> len;
  append_le(metas_.size(), 8, len);
  KX_TRY(out.write_all(std::span<const uint8_t>(len)));
  KX_TRY(out.write_all(std::span<const uint8_t>(metas_)));
  return out.write_all(std::span<const uint8_t>(packed_));
}

// Checks only the length of the metas. A bad offset, width or cut bit stream shows later, as no
// answer for the entry looked up.
kx::IoResult<BlockAddrStore> BlockAddrStore::open(kestrix_common::SharedBytes bytes) {
  KX_TRY(const uint64_t metas_len, kestrix_common::read_le<uint64_t>(bytes.as_span(), 0),
         corruption);
  if (metas_len == 0 || metas_len % BLOCK_META_SIZE != 0) return kx::Err(corruption());
  KX_TRY(kestrix_common::SharedBytes metas, kestrix_common::checked_slice(bytes, 8, metas_len),
         corruption);
  return BlockAddrStore(std::move(metas), bytes.slice_from(8 + metas_len));
}

// The span runs on into the bits of later store blocks, so block_len, not the span's size, limits
// the entries.
std::optional<std::span<const uint8_t>> BlockAddrStore::packed_of(
    const BlockAddrBlockMetadata& m) const {
  auto data = kestrix_common::checked_slice_from(packed_.as_span(), m.offset);
  if (data.is_err()) return std::nullopt;
  return data.value();
}

std::optional<BlockAddr> BlockAddrStore::get(uint64_t block) const {
  const uint64_t store_block = block / ADDRS_PER_STORE_BLOCK;
  if (store_block >= num_store_blocks()) return std::nullopt;
  const BlockAddrBlockMetadata m = meta(store_block);
  const auto data = packed_of(m);
  if (!data) return std::nullopt;
  // In a short last store block, an entry past its end is turned down by the block_len check.
  return m.deserialize_block_addr(*data, block % ADDRS_PER_STORE_BLOCK);
}

// Finds the last block whose first ordinal is at most ord, which needs ordinals in increasing
// order. An ord below the first gives 0 and one beyond the table gives the last block, so the
// result alone does not show that ord exists.
uint64_t BlockAddrStore::binary_search_ord(uint64_t ord) const {
  // The first store block whose reference ordinal is above ord.
  size_t lo = 0;
  size_t hi = num_store_blocks();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (meta(mid).ref_ordinal <= ord) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return 0;
  const size_t store_block = lo - 1;
  const BlockAddrBlockMetadata m = meta(store_block);
  const uint64_t base = store_block * ADDRS_PER_STORE_BLOCK;
  if (m.ref_ordinal == ord) return base;
  const auto data = packed_of(m);
  if (!data) return base;
  // The number of entries 1..n-1 whose first ordinal is at most ord; damaged
  // entries count as above it.
  size_t elo = 1;
  // With first ordinals 0, 100, 250 and ord 120, the search covers entries 1 and 2: 250 is above,
  // 100 is not, elo ends at 2 and the answer is base + 1.
  size_t ehi = size_t{m.block_len} + 1;
  while (elo < ehi) {
    const size_t mid = elo + (ehi - elo) / 2;
    const auto o = m.ordinal_of(*data, mid);
    if (o && *o <= ord) {
      elo = mid + 1;
    } else {
      ehi = mid;
    }
  }
  return base + (elo - 1);
}

}  // namespace kestrix_sstable
