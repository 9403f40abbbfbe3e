// Reads the blocks of a sorted string table one after the other: the framing
// (u32 length, flag byte, payload), decompressing zstd payloads. Layout:
// docs/formats/sstable.md. One thread; the bytes read are shared and
// immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kestrix_common/file_slice.h"
#include "kx/io_error.h"

namespace kestrix_sstable {

class BlockReader {
 public:
  // Over the bytes of the blocks (an end marker or the end of the bytes ends
  // them).
  explicit BlockReader(kestrix_common::SharedBytes data);

  // Loads the next block's payload; false at the end of the blocks.
  kx::IoResult<bool> read_block();

  // The current payload from the read position on; valid until the next
  // read_block() or until the reader is destroyed.
  std::span<const uint8_t> buffer_from_offset() const { return block_.subspan(offset_); }
  // Steps the read position forward; n is at most buffer_from_offset().size().
  void advance(size_t n) { offset_ += n; }
  bool is_at_end_of_block() const { return offset_ >= block_.size(); }

 private:
  kx::IoResult<void> decompress(std::span<const uint8_t> frame);

  // Decompressed payloads, left uninitialised: zstd writes what is read.
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_capacity_ = 0;
  // The current payload: a view into buffer_ or, for a stored block, into data_.
  std::span<const uint8_t> block_;
  kestrix_common::SharedBytes data_;  // the bytes still to read
  size_t offset_ = 0;
};

}  // namespace kestrix_sstable
