// Reads one segment's document store (".store", docs/formats/store.md): finds
// a document's block through the skip index, decompresses it through a small
// least-recently-used cache and returns the document's bytes as a view into
// the block. Immutable after open except for the cache, whose lock is held only
// for a lookup or an insertion; any number of threads may read at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/fastfield/alive_bitset.h"
#include "kestrix/store/compressors.h"
#include "kestrix/store/skip_index.h"
#include "kestrix_common/file_slice.h"
#include "kx/io_error.h"

namespace kestrix::store {

// The version this system writes; version 1 stores (dates in microseconds)
// are read too.
inline constexpr uint32_t DOC_STORE_VERSION = 2;
// The store footer: version, skip index offset, compressor id, 15 reserved bytes.
inline constexpr size_t DOC_STORE_FOOTER_LEN = 28;

// The byte range [start, end) of one document within its block.
struct DocRange {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const DocRange&) const = default;
};

// The range of the document at `position` of a decompressed block. A position
// at or past the block's document count is the InternalError "Attempted to
// read doc from wrong block"; a block too short for its count or offsets, or
// offsets outside the document area, is DataCorruption.
KestrixResult<DocRange> block_read_index(std::span<const uint8_t> block, uint32_t position);

class BlockCache;
class RawDocStream;

// How often blocks came from the cache and from the file.
struct BlockCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
};

class StoreReader {
 public:
  // Opens the store's bytes (without the file footer) with room for
  // `cache_num_blocks` decompressed blocks (no cache for 0). Reads the skip
  // index into memory; blocks are read when asked for.
  static kx::IoResult<StoreReader> open(kestrix_common::FileSlice store_file,
                                        size_t cache_num_blocks);

  // The bytes of a document, sharing its decompressed block. A document the
  // store does not hold is the InvalidArgument "Failed to lookup Doc #<doc>.".
  KestrixResult<kestrix_common::SharedBytes> document_bytes(DocId doc) const;
  // The decompressed block of a layer-0 checkpoint.
  kx::IoResult<kestrix_common::SharedBytes> read_block(const Checkpoint& checkpoint) const;
  // The bytes of every document that `alive` keeps (all without it), in
  // document order, each block read once. The stream refers to this reader:
  // valid as long as the reader lives.
  RawDocStream iter_raw(std::optional<fastfield::AliveBitSet> alive = std::nullopt) const;
  // Blocks fill the block region exactly: layer-0 checkpoints that end at
  // `last` (none: no checkpoint) and leave bytes behind are damage, whose
  // documents a walk or a stacking would lose.
  kx::IoResult<void> check_blocks_covered(const std::optional<Checkpoint>& last) const;

  Decompressor decompressor() const { return decompressor_; }
  // The footer's version, which the stored document decoder needs.
  uint32_t version() const { return version_; }
  // Every block, as the writer stacks them: the file before the skip index.
  const kestrix_common::FileSlice& block_data() const { return data_; }
  const SkipIndex& skip_index() const { return *skip_index_; }
  BlockCacheStats cache_stats() const;

 private:
  StoreReader(Decompressor decompressor, uint32_t version, kestrix_common::FileSlice data,
              std::shared_ptr<const SkipIndex> skip_index, std::shared_ptr<BlockCache> cache);

  Decompressor decompressor_;
  uint32_t version_;
  kestrix_common::FileSlice data_;
  std::shared_ptr<const SkipIndex> skip_index_;
  std::shared_ptr<BlockCache> cache_;  // never null; with capacity 0 it only counts
};

// The stream of StoreReader::iter_raw.
class RawDocStream {
 public:
  // Moves to the next alive document; false at the end or on an error.
  bool advance();
  DocId doc() const { return doc_; }
  // The document's bytes; valid after advance() returned true.
  const kestrix_common::SharedBytes& bytes() const { return bytes_; }
  // Ok at the end; otherwise what stopped the walk: damaged checkpoints, the
  // I/O error "error when reading block in doc store" with the kind of the
  // failed read, or the error of block_read_index.
  [[nodiscard]] const KestrixResult<void>& status() const { return status_; }

 private:
  friend class StoreReader;
  RawDocStream(const StoreReader& reader, std::optional<fastfield::AliveBitSet> alive)
      : reader_(&reader),
        alive_(std::move(alive)),
        checkpoints_(reader.skip_index().checkpoints()) {}
  // advance() without its status: true at a document, false at the end.
  KestrixResult<bool> next();

  const StoreReader* reader_;
  std::optional<fastfield::AliveBitSet> alive_;
  CheckpointStream checkpoints_;
  std::optional<Checkpoint> current_;                 // the checkpoint of the current block
  std::optional<kestrix_common::SharedBytes> block_;  // read on its first alive document
  DocId doc_ = 0;
  DocId next_doc_ = 0;
  kestrix_common::SharedBytes bytes_;
  KestrixResult<void> status_;
};

}  // namespace kestrix::store
