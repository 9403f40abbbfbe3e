// The document store's layered skip index: one checkpoint per block in
// layer 0, one per checkpoint block of 8 in each layer above, the top layer
// stored first (docs/formats/store.md). The builder lives in the store
// writer's compressor; the reader keeps the index bytes in memory and is
// immutable, so any number of threads may search it at once. A lookup decodes
// one short walk per layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kx/io_error.h"

namespace kestrix::store {

// Documents [doc_start, doc_end) and their stored bytes [byte_start, byte_end):
// in layer 0 a block's place in the file, in layer k + 1 the place of a
// checkpoint block within layer k.
struct Checkpoint {
  DocId doc_start = 0;
  DocId doc_end = 0;
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;

  // Starts where `previous` ends, in documents and in bytes.
  bool follows(const Checkpoint& previous) const {
    return previous.doc_end == doc_start && previous.byte_end == byte_start;
  }
  bool operator==(const Checkpoint&) const = default;
};

// Up to 8 contiguous checkpoints, stored as a count, the first document, the
// first byte offset and per checkpoint its document and byte lengths.
class CheckpointBlock {
 public:
  static constexpr size_t CAPACITY = 8;

  const std::vector<Checkpoint>& checkpoints() const { return checkpoints_; }
  bool is_empty() const { return checkpoints_.empty(); }
  size_t len() const { return checkpoints_.size(); }
  void push(const Checkpoint& checkpoint) { checkpoints_.push_back(checkpoint); }
  void clear() { checkpoints_.clear(); }

  // Requires at least one checkpoint, each following the one before.
  void serialize(std::vector<uint8_t>& out) const;
  // Decodes one block from the front of `data` and advances it past the block.
  // Empty input fails with kind UnexpectedEof (no message); a cut or malformed
  // VInt, or lengths whose sums overflow, with kind InvalidData.
  kx::IoResult<void> deserialize(kestrix_common::ByteReader& data);

 private:
  std::vector<Checkpoint> checkpoints_;
};

// Walks the checkpoints of one layer from a byte offset of it. Each one must
// follow the one before; a block that cannot be decoded, holds no checkpoint
// or breaks that chain ends the walk with an error in status().
class LayerCursor {
 public:
  // The layer's bytes from the offset on; the cursor shares them.
  explicit LayerCursor(kestrix_common::SharedBytes bytes) : remaining_(std::move(bytes)) {}

  // Moves to the next checkpoint; false at the end of the layer or on damage.
  bool advance();
  // Valid after advance() returned true, until the next call.
  const Checkpoint& checkpoint() const { return block_.checkpoints()[position_ - 1]; }
  // What ended the walk: ok at the end of the layer, the damage otherwise.
  [[nodiscard]] const kx::IoResult<void>& status() const { return status_; }

 private:
  kx::IoResult<bool> next();

  kestrix_common::SharedBytes remaining_;
  CheckpointBlock block_;
  size_t position_ = 0;  // the next checkpoint of block_
  std::optional<Checkpoint> previous_;
  kx::IoResult<void> status_;
};

// The layer-0 walk over a whole store: every block's checkpoint in order, the
// first starting at document 0 and byte 0. Damage is an error of status().
class CheckpointStream {
 public:
  bool advance();
  const Checkpoint& checkpoint() const { return cursor_.checkpoint(); }
  [[nodiscard]] const kx::IoResult<void>& status() const {
    return status_.is_err() ? status_ : cursor_.status();
  }

 private:
  friend class SkipIndex;
  explicit CheckpointStream(kestrix_common::SharedBytes layer0) : cursor_(std::move(layer0)) {}

  LayerCursor cursor_;
  bool started_ = false;
  kx::IoResult<void> status_;
};

class SkipIndex {
 public:
  // Reads the layer table: a layer count, the cumulative ends of the layers
  // and their bytes, the top layer first. A table cut short fails with the
  // VInt reader's "Reach end of buffer while reading VInt"; a count larger
  // than the bytes left, or ends that go down or past the bytes, with kind
  // InvalidData.
  static kx::IoResult<SkipIndex> open(kestrix_common::SharedBytes bytes);

  // The layer-0 checkpoint whose block holds the document; none for a
  // document at or past the store's end, and none where the index is damaged.
  std::optional<Checkpoint> find_checkpoint(DocId target) const;
  // Layer 0 from its first checkpoint; nothing for a store without layers.
  CheckpointStream checkpoints() const;
  size_t num_layers() const { return layers_.size(); }
  // The bytes of each layer, the top layer first.
  const std::vector<kestrix_common::SharedBytes>& layers() const { return layers_; }

 private:
  explicit SkipIndex(std::vector<kestrix_common::SharedBytes> layers)
      : layers_(std::move(layers)) {}

  std::vector<kestrix_common::SharedBytes> layers_;  // the top layer first
};

// Builds the layers as block checkpoints arrive, in document order.
class SkipIndexBuilder {
 public:
  // Requires the checkpoint to follow the one inserted before it.
  void insert(const Checkpoint& checkpoint);
  // Writes the layer table and the layers, closing every pending block.
  kx::IoResult<void> write(kestrix_common::Write& out) &&;

 private:
  struct LayerBuilder {
    std::vector<uint8_t> buffer;
    CheckpointBlock pending;

    // Closes the pending block: the checkpoint that covers it in the layer above.
    Checkpoint flush_block();
    // Adds a checkpoint; returns the one for the layer above once 8 are pending.
    std::optional<Checkpoint> insert(const Checkpoint& checkpoint);
  };

  std::vector<LayerBuilder> layers_;  // layer 0 first
};

}  // namespace kestrix::store
