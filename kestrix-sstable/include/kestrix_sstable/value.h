// The value sections of the table's blocks, one writer and one reader per
// flavour: none for keys-only tables, consecutive byte ranges for range
// tables, and the block addresses of a version-2 index (read only). The byte
// layouts are in docs/formats/sstable.md. A writer or reader belongs to one
// thread and holds the values of one block at a time.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "kestrix_sstable/block_addr.h"
#include "kx/io_error.h"

namespace kestrix_sstable {

// The value of a keys-only table.
using NoValue = std::monostate;

class VoidValueWriter {
 public:
  void write(const NoValue&) {}
  void serialize_block(std::vector<uint8_t>&) const {}
  void clear() {}
};

class VoidValueReader {
 public:
  using Value = NoValue;
  // Consumes nothing.
  kx::IoResult<size_t> load(std::span<const uint8_t>) { return size_t{0}; }
  bool has_value(size_t) const { return true; }
  NoValue value(size_t) const { return {}; }
};

// The ranges of one block follow each other: each begins where the previous
// one ends.
class RangeValueWriter {
 public:
  // Records the value of the key just inserted. A range that does not start
  // where the previous range of the block ended is a programming error.
  void write(const ByteRange& range);
  // Appends the count of boundaries and the boundaries as deltas.
  void serialize_block(std::vector<uint8_t>& out) const;
  void clear() { boundaries_.clear(); }

 private:
  std::vector<uint64_t> boundaries_;
};

class RangeValueReader {
 public:
  using Value = ByteRange;
  // Parses the value section at the start of a block payload and returns the
  // number of bytes it took; a section cut short is refused as invalid data.
  kx::IoResult<size_t> load(std::span<const uint8_t> payload);
  bool has_value(size_t i) const { return i + 1 < boundaries_.size(); }
  // Requires has_value(i).
  ByteRange value(size_t i) const { return {boundaries_[i], boundaries_[i + 1]}; }

 private:
  std::vector<uint64_t> boundaries_;
};

// The values of a version-2 index block: the address of each data block.
class IndexValueReader {
 public:
  using Value = BlockAddr;
  kx::IoResult<size_t> load(std::span<const uint8_t> payload);
  bool has_value(size_t i) const { return i < addrs_.size(); }
  const BlockAddr& value(size_t i) const { return addrs_[i]; }

 private:
  std::vector<BlockAddr> addrs_;
};

}  // namespace kestrix_sstable
