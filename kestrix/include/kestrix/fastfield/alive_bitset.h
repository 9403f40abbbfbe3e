// The documents of a segment that are still alive, read from the body of the
// segment's delete file (".del"; docs/formats/delete_file.md). Immutable once
// opened and shared by the segment reader's users on any number of threads;
// opening counts the members once and copies no bytes.
#pragma once

#include <cstdint>

#include "kestrix/doc_id.h"
#include "kestrix_common/bitset.h"
#include "kestrix_common/file_slice.h"
#include "kx/io_error.h"

namespace kestrix::fastfield {

class AliveBitSet {
 public:
  // Opens a delete file body (the file footer already removed). A body shorter
  // than 4 bytes, or whose words are not whole 8-byte words, is refused as
  // InvalidData.
  static kx::IoResult<AliveBitSet> open(kestrix_common::SharedBytes bytes);
  // The stored form of a set built in memory (deletes applied, tests).
  static AliveBitSet from_bitset(const kestrix_common::BitSet& alive);
  // The set of documents 0 to max_doc - 1 without the deleted ones.
  static AliveBitSet for_test_from_deleted_docs(std::span<const DocId> deleted, uint32_t max_doc);

  bool is_alive(DocId doc) const { return bitset_.contains(doc); }
  bool is_deleted(DocId doc) const { return !is_alive(doc); }
  uint64_t num_alive_docs() const { return bitset_.len(); }
  const kestrix_common::ReadOnlyBitSet& bitset() const { return bitset_; }

  // The documents alive in both sets (a custom alive set over the segment's).
  // Requires sets of the same segment.
  AliveBitSet intersect(const AliveBitSet& other) const {
    return AliveBitSet(bitset_.intersect(other.bitset_));
  }

 private:
  explicit AliveBitSet(kestrix_common::ReadOnlyBitSet bitset) : bitset_(std::move(bitset)) {}

  kestrix_common::ReadOnlyBitSet bitset_;
};

}  // namespace kestrix::fastfield
