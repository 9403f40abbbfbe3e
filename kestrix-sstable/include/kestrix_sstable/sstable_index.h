// The block index of a sorted string table: which block holds a key (or
// would hold it), which block holds an ordinal, and each block's address.
// Version 3 maps a short separator key per block to the block number through
// a transducer and packs the addresses in a BlockAddrStore; version 2 (read
// only) lists the separators and addresses in table blocks; a table of fewer
// than two blocks has no index and is read as one block. Layout:
// docs/formats/sstable.md. A loaded index is immutable and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kestrix_sstable/block_addr.h"
#include "kestrix_sstable/block_addr_store.h"
#include "kx/io_error.h"

namespace kestrix_sstable {

// Collects one entry per closed block while a table is written.
class SSTableIndexBuilder {
 public:
  // Appends a block entry with a copy of its last key.
  void add_block(std::span<const uint8_t> last_key, ByteRange byte_range,
                 TermOrdinal first_ordinal);
  // Replaces the last entry's key L by a key K with L <= K < next_key, as
  // short as the bytes allow. Stops the program when L is not below next_key.
  void shorten_last_block_key_given_next_key(std::span<const uint8_t> next_key);
  size_t num_blocks() const { return blocks_.size(); }
  // Writes the version-3 index and answers the transducer's byte length.
  kx::IoResult<uint64_t> serialize(kestrix_common::Write& out) const;

 private:
  struct Entry {
    std::vector<uint8_t> last_key_or_greater;
    BlockAddr addr;
  };
  std::vector<Entry> blocks_;
};

// The shortened separator key (exposed for tests): L itself when it is a
// prefix of next, else L cut after the first byte past the common prefix
// that can be raised, raised by one.
void shorten_key(std::vector<uint8_t>& last, std::span<const uint8_t> next);

namespace sstable_index_v2 {

struct BlockMeta {
  std::vector<uint8_t> last_key_or_greater;
  BlockAddr block_addr;
};

class SSTableIndex {
 public:
  // Reads every block of the index section; fails when one cannot be read or
  // a key has no value.
  static kx::IoResult<SSTableIndex> load(kestrix_common::SharedBytes bytes);

  std::optional<uint64_t> locate_with_key(std::span<const uint8_t> key) const;
  uint64_t locate_with_ord(TermOrdinal ord) const;
  std::optional<BlockAddr> get_block(uint64_t block) const;
  size_t num_blocks() const { return blocks_.size(); }

 private:
  std::vector<BlockMeta> blocks_;
};

}  // namespace sstable_index_v2

class SSTableIndexV3 {
 public:
  // Over the index section without the trailer's transducer length T; the
  // first T bytes are the transducer, the rest the address store. Fails when
  // either cannot be opened.
  static kx::IoResult<SSTableIndexV3> load(kestrix_common::SharedBytes bytes, uint64_t fst_len);
  SSTableIndexV3(SSTableIndexV3&&) noexcept;
  SSTableIndexV3& operator=(SSTableIndexV3&&) noexcept;
  ~SSTableIndexV3();

  // The output of the first separator at or above the key; none past the last.
  kx::IoResult<std::optional<uint64_t>> locate_with_key(std::span<const uint8_t> key) const;
  uint64_t locate_with_ord(TermOrdinal ord) const { return store_.binary_search_ord(ord); }
  std::optional<BlockAddr> get_block(uint64_t block) const { return store_.get(block); }

 private:
  struct Fst;
  SSTableIndexV3(std::unique_ptr<const Fst> fst, BlockAddrStore store);

  std::unique_ptr<const Fst> fst_;
  BlockAddrStore store_;
};

// The index of a table written without one: one block over all the blocks'
// bytes, first ordinal 0.
struct SingleBlock {
  BlockAddr block_addr;
};

class SSTableIndex {
 public:
  explicit SSTableIndex(SingleBlock index) : inner_(std::move(index)) {}
  explicit SSTableIndex(sstable_index_v2::SSTableIndex index) : inner_(std::move(index)) {}
  explicit SSTableIndex(SSTableIndexV3 index) : inner_(std::move(index)) {}

  // The first block whose separator key is at or above the key; none when
  // the key is above every separator (always block 0 for a single block).
  kx::IoResult<std::optional<uint64_t>> locate_with_key(std::span<const uint8_t> key) const;
  // The last block whose first ordinal is at most ord.
  uint64_t locate_with_ord(TermOrdinal ord) const;
  // None when there is no such block (a single block answers every number).
  std::optional<BlockAddr> get_block(uint64_t block) const;
  kx::IoResult<std::optional<BlockAddr>> get_block_with_key(std::span<const uint8_t> key) const;
  bool is_single_block() const { return std::holds_alternative<SingleBlock>(inner_); }

 private:
  std::variant<SingleBlock, sstable_index_v2::SSTableIndex, SSTableIndexV3> inner_;
};

}  // namespace kestrix_sstable
