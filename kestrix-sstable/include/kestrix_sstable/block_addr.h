// The address of one block of a sorted string table: the byte range of the
// framed block and the ordinal of its first key. Plain values.
#pragma once

#include <cstdint>
#include <string>

namespace kestrix_sstable {

// The rank of a key in its table, from 0 in key order.
using TermOrdinal = uint64_t;

// A half-open byte range [start, end) of u64 offsets.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;

  uint64_t len() const { return end - start; }
  bool operator==(const ByteRange&) const = default;
  std::string debug() const;  // 3..7
};

struct BlockAddr {
  ByteRange byte_range;
  TermOrdinal first_ordinal = 0;

  bool operator==(const BlockAddr&) const = default;
  std::string debug() const;  // BlockAddr { byte_range: 0..10, first_ordinal: 0 }
};

}  // namespace kestrix_sstable
