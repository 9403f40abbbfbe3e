// Sorted string tables: immutable maps from byte-string keys, written once in
// strictly increasing order, to values. Keys are grouped in blocks that store
// each key as a delta against the previous key of the block; large blocks are
// zstd-compressed; a block index finds the block of a key or an ordinal.
// Byte layout: docs/formats/sstable.md. This header holds the format
// constants and the two flavours, keys only and keys with byte ranges.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrix_sstable/value.h"

namespace kestrix_sstable {

// A block is closed once its key section exceeds this many bytes (values
// are not counted).
inline constexpr size_t KEY_BLOCK_THRESHOLD = 4000;
// Payloads of at most this many bytes are stored as they are; larger ones are
// offered to zstd.
inline constexpr size_t COMPRESSION_THRESHOLD = 2048;
inline constexpr int COMPRESSION_LEVEL = 3;
// Header byte of a key entry whose shared and added lengths follow as LEB128.
inline constexpr uint8_t LONG_FORM_MARKER = 0x01;
// Version written in the trailer; readers also accept version 2.
inline constexpr uint32_t FORMAT_VERSION = 3;
// Size of the trailer that the writer appends (version 3).
inline constexpr size_t TRAILER_LEN = 28;
// The part of the trailer that every version shares: index offset, key
// count, version.
inline constexpr size_t FOOTER_LEN = 20;

// The largest decompressed payload a reader accepts from a compressed block.
// A block holds a little over KEY_BLOCK_THRESHOLD bytes of keys, the values of
// at most about 2000 keys (10 bytes each at most) and one last key that may
// be long; 16 MiB is far above any block the writer closes. A compressed
// block whose frame states a larger size is refused as corrupt before
// anything is allocated, and the writer stores a payload above this bound
// uncompressed, so that every table it writes stays readable.
inline constexpr size_t MAX_DECOMPRESSED_BLOCK_LEN = size_t{16} << 20;
// What a reader reserves for a frame that does not state its size.
inline constexpr size_t UNKNOWN_FRAME_SIZE_RESERVE = size_t{1} << 20;

// Keys only: the dictionary of a str or bytes column, where a key's ordinal
// is what the column stores.
struct VoidSSTable {
  using Value = NoValue;
  using ValueWriter = VoidValueWriter;
  using ValueReader = VoidValueReader;
};

// Each key has a byte range: the column dictionary of a columnar file.
struct RangeSSTable {
  using Value = ByteRange;
  using ValueWriter = RangeValueWriter;
  using ValueReader = RangeValueReader;
};

}  // namespace kestrix_sstable
