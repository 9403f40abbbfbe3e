// Writes one segment's document store (".store", docs/formats/store.md):
// serialized documents are gathered into blocks of about the block size, and
// each closed block is compressed and appended, on the calling thread or on a
// "docstore-compressor-thread" fed through a channel of 3 blocks. Closing
// appends the skip index, the store footer and the file footer. A writer is
// used by one thread at a time and must be closed: one destroyed unclosed
// leaves an unfinished file (its compressor thread is stopped and joined).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrix/directory/write_ptr.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/schema.h"
#include "kestrix/store/compressors.h"
#include "kestrix/store/reader.h"
#include "kx/io_error.h"

namespace kestrix::store {

inline constexpr size_t DEFAULT_BLOCK_SIZE = 16384;

class BlockCompressor;

class StoreWriter {
 public:
  // A writer over the store file. With `dedicated_thread` it starts the
  // compressor thread; the OS refusing a thread is returned as an I/O error.
  static kx::IoResult<StoreWriter> create(directory::WritePtr output, Compressor compressor,
                                          size_t block_size, bool dedicated_thread);
  StoreWriter(StoreWriter&&) noexcept;
  StoreWriter& operator=(StoreWriter&&) noexcept;
  ~StoreWriter();

  // Appends the document's stored fields (the stored document encoder). After
  // a failure the writer may only be destroyed.
  kx::IoResult<void> add_document(const schema::document::CompactDoc& doc,
                                  const schema::Schema& schema);
  // Appends one document that is already serialized.
  kx::IoResult<void> add_document_bytes(std::span<const uint8_t> bytes);
  // Appends every block of another version-2 store with the writer's
  // compressor unchanged, its documents following the ones added so far.
  // Other stores are refused (kind InvalidInput): their blocks would be
  // misread. Damaged checkpoints of the stacked store are an error.
  kx::IoResult<void> stack_store(StoreReader reader);
  // Closes the current block, if it holds a document.
  kx::IoResult<void> send_current_block_to_compressor();
  // Finishes the file: the last block, the skip index, the store footer and
  // the file footer. With the compressor thread, also the thread's outcome.
  kx::IoResult<void> close() &&;

  Compressor compressor() const { return compressor_; }
  // The capacity of the current block plus that of its start offsets.
  size_t memory_usage() const { return current_block_.capacity() + 4 * doc_pos_.capacity(); }

 private:
  StoreWriter(Compressor compressor, size_t block_size, std::unique_ptr<BlockCompressor> blocks);
  kx::IoResult<void> finish_document(size_t start);

  Compressor compressor_;
  size_t block_size_;
  std::vector<uint32_t> doc_pos_;       // the start of each document of the current block
  std::vector<uint8_t> current_block_;  // its documents, back to back
  std::unique_ptr<BlockCompressor> blocks_;
};

// How the index merger appends one segment's store to the merged one.
enum class StoreMergeMethod {
  Stack,     // the blocks unchanged (StoreWriter::stack_store)
  CopyRaw,   // each alive document's bytes (iter_raw, add_document_bytes)
  Reencode,  // each alive document decoded with the store's version and written anew
};

// The merger's choice: a version-2 store without deletions, of at least 6
// blocks and with the writer's compressor is stacked; other version-2 stores
// are copied document by document; older stores, whose dates are in another
// unit, are decoded and written anew.
StoreMergeMethod store_merge_method(const StoreReader& reader, bool has_deletes,
                                    Compressor writer_compressor);

// Appends the documents of `reader` that `alive` keeps (all without it) by the
// method above; a segment with deletions passes its alive set.
KestrixResult<void> append_store(StoreWriter& writer, StoreReader reader,
                                 const std::optional<fastfield::AliveBitSet>& alive);

}  // namespace kestrix::store
