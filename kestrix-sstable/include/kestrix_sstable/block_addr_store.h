// The block address store of the version-3 index: the byte ranges and first
// ordinals of a table's blocks, in store blocks of 128 addresses, each packed
// as residuals against a fitted line. Decoded on demand; the reader is
// immutable and thread-safe. Layout: docs/formats/sstable.md.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kestrix_sstable/block_addr.h"
#include "kx/io_error.h"

namespace kestrix_sstable {

// The error of a table whose index, addresses or blocks do not hold together:
// "SSTable corruption" (InvalidData). The second form drops the error it
// replaces, for KX_TRY's conversion.
kx::IoError corruption();
inline kx::IoError corruption(const auto& /*replaced*/) { return corruption(); }

inline constexpr size_t ADDRS_PER_STORE_BLOCK = 128;
inline constexpr size_t BLOCK_META_SIZE = 36;
// Residual widths above this cannot be read with one 8-byte load.
inline constexpr uint8_t MAX_RESIDUAL_WIDTH = 56;

struct BlockAddrBlockMetadata {
  uint64_t offset = 0;           // of the packed data within the packed addresses
  uint64_t ref_block_start = 0;  // byte start of the store block's first block
  uint64_t ref_ordinal = 0;      // first ordinal of the store block's first block
  uint32_t range_slope = 0;
  uint32_t ordinal_slope = 0;
  uint8_t num_bits_ordinal = 0;
  uint8_t num_bits_range = 0;
  uint16_t block_len = 0;  // number of addresses minus 1

  void serialize_into(std::vector<uint8_t>& out) const;
  // Reads BLOCK_META_SIZE bytes.
  static BlockAddrBlockMetadata deserialize(const uint8_t* bytes);

  // Entry `entry` of the store block whose packed data starts at `data`;
  // none past the store block, for a width that cannot be read, or for data
  // too short for the entry.
  std::optional<BlockAddr> deserialize_block_addr(std::span<const uint8_t> data,
                                                  size_t entry) const;
  // The first ordinal of an entry (1 or more) of the store block; none as above.
  std::optional<uint64_t> ordinal_of(std::span<const uint8_t> data, size_t entry) const;
};

class BlockAddrStoreWriter {
 public:
  BlockAddrStoreWriter() { buffer_.reserve(ADDRS_PER_STORE_BLOCK); }

  // Collects the next block's address; closes a store block every 128.
  void push(const BlockAddr& addr);
  // Writes u64 metas length, the metas and the packed data; closes the last,
  // partial store block first.
  kx::IoResult<void> serialize(kestrix_common::Write& out);

 private:
  void flush_block();

  std::vector<BlockAddr> buffer_;
  std::vector<uint8_t> metas_;
  std::vector<uint8_t> packed_;
};

class BlockAddrStore {
 public:
  // Over the store bytes (u64 metas length, metas, packed data); refused when
  // the lengths do not fit the bytes or there is no store block.
  static kx::IoResult<BlockAddrStore> open(kestrix_common::SharedBytes bytes);

  size_t num_store_blocks() const { return metas_.len() / BLOCK_META_SIZE; }
  // The address of block b; none past the store or for damaged packed data.
  std::optional<BlockAddr> get(uint64_t block) const;
  // The number of the last block whose first ordinal is at most ord (reading
  // the store as sorted; damaged data gives some block number, never a read
  // out of bounds).
  uint64_t binary_search_ord(uint64_t ord) const;

 private:
  BlockAddrStore(kestrix_common::SharedBytes metas, kestrix_common::SharedBytes packed)
      : metas_(std::move(metas)), packed_(std::move(packed)) {}

  BlockAddrBlockMetadata meta(size_t store_block) const {
    return BlockAddrBlockMetadata::deserialize(metas_.data() + store_block * BLOCK_META_SIZE);
  }
  // The packed data of a store block, from its offset to the end; none when
  // the offset lies past the packed addresses.
  std::optional<std::span<const uint8_t>> packed_of(const BlockAddrBlockMetadata& meta) const;

  kestrix_common::SharedBytes metas_;
  kestrix_common::SharedBytes packed_;
};

}  // namespace kestrix_sstable
