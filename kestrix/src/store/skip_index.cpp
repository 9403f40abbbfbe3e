// The skip index of the document store. Layer 0 holds one checkpoint per
// block; whenever 8 checkpoints are pending in a layer they are written as one
// checkpoint block and a checkpoint covering that block (its documents, and
// its bytes within the layer) goes into the layer above. Closing writes every
// partial block and hands its checkpoint up, so the top layer ends as a
// single block. A lookup walks the top layer from its start, and each layer
// below from the byte where the checkpoint found above points, taking the
// first checkpoint that ends after the target: at most one block of 8 per
// layer is decoded beyond the ones skipped over.
#include "kestrix/store/skip_index.h"

#include <algorithm>
#include <limits>
#include <string>

#include "kestrix_common/binary.h"

namespace kestrix::store {
namespace {

using kestrix_common::ByteReader;
using kestrix_common::SharedBytes;
using kestrix_common::VInt;

kx::IoError corrupted(std::string text) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(text));
}

}  // namespace

void CheckpointBlock::serialize(std::vector<uint8_t>& out) const {
  KX_ASSERT(!checkpoints_.empty());
  kestrix_common::serialize_vint_into_vec(checkpoints_.size(), out);
  kestrix_common::serialize_vint_into_vec(checkpoints_.front().doc_start, out);
  kestrix_common::serialize_vint_into_vec(checkpoints_.front().byte_start, out);
  for (const Checkpoint& c : checkpoints_) {
    kestrix_common::serialize_vint_into_vec(c.doc_end - c.doc_start, out);
    kestrix_common::serialize_vint_into_vec(c.byte_end - c.byte_start, out);
  }
}

kx::IoResult<void> CheckpointBlock::deserialize(ByteReader& data) {
  if (data.empty()) return kx::Err(kx::IoError(kx::IoErrorKind::UnexpectedEof, ""));
  checkpoints_.clear();
  KX_TRY(uint32_t n, kestrix_common::read_u32_vint(data));
  if (n == 0) return {};
  KX_TRY(uint32_t doc, kestrix_common::read_u32_vint(data));
  KX_TRY(VInt start, VInt::deserialize(data));
  uint64_t offset = start.value;
  // A written block holds at most CAPACITY: room for them at once, rather
  // than a growth at every doubling (a damaged count grows past it).
  checkpoints_.reserve(std::min<size_t>(n, CAPACITY));
  for (uint32_t i = 0; i < n; ++i) {
    KX_TRY(uint32_t num_docs, kestrix_common::read_u32_vint(data));
    KX_TRY(uint32_t num_bytes, kestrix_common::read_u32_vint(data));
    if (num_docs > std::numeric_limits<DocId>::max() - doc ||
        num_bytes > std::numeric_limits<uint64_t>::max() - offset) {
      return kx::Err(corrupted("doc store checkpoint runs past the largest document or offset"));
    }
    const Checkpoint c{doc, doc + num_docs, offset, offset + num_bytes};
    checkpoints_.push_back(c);
    doc = c.doc_end;
    offset = c.byte_end;
  }
  return {};
}

bool LayerCursor::advance() {
  if (status_.is_err()) return false;
  kx::IoResult<bool> moved = next();
  if (moved.is_err()) {
    status_ = kx::Err(std::move(moved).error());
    return false;
  }
  return *moved;
}

kx::IoResult<bool> LayerCursor::next() {
  if (position_ == block_.len()) {
    if (remaining_.is_empty()) return false;
    ByteReader data = remaining_.as_span();
    KX_TRY(block_.deserialize(data));
    if (block_.is_empty())
      return kx::Err(corrupted("doc store checkpoint block without checkpoints"));
    remaining_ = remaining_.slice_from(remaining_.len() - data.size());
    position_ = 0;
  }
  const Checkpoint& checkpoint = block_.checkpoints()[position_];
  if (previous_.has_value() && !checkpoint.follows(*previous_)) {
    return kx::Err(corrupted("doc store checkpoints are not contiguous"));
  }
  previous_ = checkpoint;
  ++position_;
  return true;
}

bool CheckpointStream::advance() {
  if (!cursor_.advance()) return false;
  if (!started_) {
    started_ = true;
    const Checkpoint& first = cursor_.checkpoint();
    if (first.doc_start != 0 || first.byte_start != 0) {
      status_ = kx::Err(corrupted("doc store checkpoints do not start at document 0 and byte 0"));
      return false;
    }
  }
  return true;
}

kx::IoResult<SkipIndex> SkipIndex::open(SharedBytes bytes) {
  ByteReader data = bytes.as_span();
  KX_TRY(VInt num_layers, VInt::deserialize(data));
  // Each layer end takes at least one byte: a count beyond the bytes left is damage.
  if (num_layers.value > data.size()) {
    return kx::Err(corrupted("doc store skip index announces more layers than it has bytes"));
  }
  std::vector<uint64_t> ends;
  ends.reserve(static_cast<size_t>(num_layers.value));
  for (uint64_t i = 0; i < num_layers.value; ++i) {
    KX_TRY(VInt end, VInt::deserialize(data));
    ends.push_back(end.value);
  }
  const SharedBytes body = bytes.slice_from(bytes.len() - data.size());
  std::vector<SharedBytes> layers;
  layers.reserve(ends.size());
  uint64_t start = 0;
  for (uint64_t end : ends) {
    if (end < start || end > body.len()) {
      return kx::Err(corrupted("doc store skip index layer ends out of order or past its bytes"));
    }
    layers.push_back(body.slice(start, end));
    start = end;
  }
  return SkipIndex(std::move(layers));
}

std::optional<Checkpoint> SkipIndex::find_checkpoint(DocId target) const {
  if (layers_.empty()) return std::nullopt;
  uint64_t position = 0;
  std::optional<Checkpoint> found;
  for (const SharedBytes& layer : layers_) {
    if (position >= layer.len()) return std::nullopt;
    LayerCursor cursor(layer.slice_from(position));
    found.reset();
    while (cursor.advance()) {
      if (cursor.checkpoint().doc_end > target) {
        found = cursor.checkpoint();
        break;
      }
    }
    if (!found.has_value()) return std::nullopt;
    position = found->byte_start;
  }
  // Damaged checkpoints can skip over the target: it must lie inside.
  if (found->doc_start > target) return std::nullopt;
  return found;
}

CheckpointStream SkipIndex::checkpoints() const {
  return CheckpointStream(layers_.empty() ? SharedBytes() : layers_.back());
}

Checkpoint SkipIndexBuilder::LayerBuilder::flush_block() {
  const uint64_t before = buffer.size();
  pending.serialize(buffer);
  const Checkpoint up{pending.checkpoints().front().doc_start, pending.checkpoints().back().doc_end,
                      before, buffer.size()};
  pending.clear();
  return up;
}

std::optional<Checkpoint> SkipIndexBuilder::LayerBuilder::insert(const Checkpoint& checkpoint) {
  if (!pending.is_empty()) {
    KX_ASSERT_MSG(checkpoint.follows(pending.checkpoints().back()),
                  "assertion failed: checkpoint.follows(prev_checkpoint)");
  }
  pending.push(checkpoint);
  if (pending.len() < CheckpointBlock::CAPACITY) return std::nullopt;
  return flush_block();
}

void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  std::optional<Checkpoint> next = checkpoint;
  for (size_t layer = 0; next.has_value(); ++layer) {
    if (layer == layers_.size()) layers_.emplace_back();
    next = layers_[layer].insert(*next);
  }
}

kx::IoResult<void> SkipIndexBuilder::write(kestrix_common::Write& out) && {
  std::optional<Checkpoint> up;
  for (LayerBuilder& layer : layers_) {
    if (up.has_value()) {
      // Full blocks went up as they filled: at most 7 were pending, 8 now.
      if (!layer.pending.is_empty()) {
        KX_ASSERT_MSG(up->follows(layer.pending.checkpoints().back()),
                      "assertion failed: checkpoint.follows(prev_checkpoint)");
      }
      layer.pending.push(*up);
      up.reset();
    }
    if (!layer.pending.is_empty()) up = layer.flush_block();
  }
  std::vector<uint8_t> table;
  kestrix_common::serialize_vint_into_vec(layers_.size(), table);
  uint64_t total = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    total += it->buffer.size();
    kestrix_common::serialize_vint_into_vec(total, table);
  }
  KX_TRY(out.write_all(table));
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) KX_TRY(out.write_all(it->buffer));
  return {};
}

}  // namespace kestrix::store
