// The optional index. Rows are cut into blocks of 65,536; a block with fewer
// than 5,120 values stores its offsets (u16 each), a fuller one 1,024 entries
// of a 64-bit word and the rank before it (10,240 bytes, cheaper from 5,120
// values on). The metadata, one u32 per stored block and a u16 count, sits at
// the end: opening reads it backwards and expands it into one entry per block
// of the row space, each with the rank before it and its byte offset, so rank
// and contains touch one block, and a select cursor walks blocks and dense
// entries forward only. Layout: docs/formats/optional_index.md.
#include "kestrix_columnar/column_index/optional_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include "kestrix_common/binary.h"
#include "kestrix_common/bytes.h"

namespace kestrix_columnar::column_index {

namespace {

using kestrix_common::load_le;
using kestrix_common::SharedBytes;

kx::IoError invalid(std::string message) {
  return kx::IoError(kx::IoErrorKind::InvalidData, std::move(message));
}

uint16_t sparse_offset(std::span<const uint8_t> bytes, size_t i) {
  return load_le<uint16_t>(bytes.data() + 2 * i);
}

struct DenseEntry {
  uint64_t bits;
  uint16_t rank;
};

DenseEntry dense_entry(std::span<const uint8_t> bytes, size_t w) {
  const uint8_t* p = bytes.data() + w * DENSE_ENTRY_NUM_BYTES;
  return {load_le<uint64_t>(p), load_le<uint16_t>(p + 8)};
}

// The rank of `offset` in a dense block: rows with a value before the block,
// before the entry, and below the offset within the entry.
uint32_t dense_rank(std::span<const uint8_t> bytes, uint16_t offset, uint32_t rank_before) {
  const DenseEntry e = dense_entry(bytes, offset / 64);
  const uint64_t below = e.bits & ((uint64_t{1} << (offset % 64)) - 1);
  return rank_before + e.rank + static_cast<uint32_t>(std::popcount(below));
}

// The index of the first stored offset >= offset, and whether it equals it.
std::pair<size_t, bool> sparse_lower_bound(std::span<const uint8_t> bytes, size_t num_vals,
                                           uint16_t offset) {
  size_t lo = 0;
  size_t hi = num_vals;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (sparse_offset(bytes, mid) < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, lo < num_vals && sparse_offset(bytes, lo) == offset};
}

size_t block_num_bytes(OptionalBlockKind kind, uint32_t num_vals) {
  return kind == OptionalBlockKind::Dense ? DENSE_BLOCK_NUM_BYTES : 2 * size_t{num_vals};
}

// Buffers the offsets of one block and writes it when the next block starts.
class BlockWriter {
 public:
  explicit BlockWriter(kestrix_common::Write& out) : out_(&out) {}

  kx::IoResult<void> push(RowId row) {
    const auto block = static_cast<uint16_t>(row >> 16);
    if (!offsets_.empty() && block != block_id_) KX_TRY(flush());
    block_id_ = block;
    offsets_.push_back(static_cast<uint16_t>(row & 0xFFFF));
    return {};
  }

  kx::IoResult<void> flush() {
    if (offsets_.empty()) return {};
    if (offsets_.size() >= DENSE_BLOCK_THRESHOLD) {
      KX_TRY(serialize_dense_codec(offsets_, *out_));
    } else {
      std::vector<uint8_t> bytes(2 * offsets_.size());
      for (size_t i = 0; i < offsets_.size(); ++i) {
        kestrix_common::store_le(offsets_[i], bytes.data() + 2 * i);
      }
      KX_TRY(out_->write_all(bytes));
    }
    const auto num_vals = static_cast<uint32_t>(offsets_.size());
    KX_ASSERT_MSG(num_vals > 0, "assertion failed: self.num_non_null_rows > 0");
    metadata_.push_back(((num_vals - 1) << 16) | block_id_);
    offsets_.clear();
    return {};
  }

  kx::IoResult<void> write_metadata() {
    std::vector<uint8_t> bytes(4 * metadata_.size() + 2);
    for (size_t i = 0; i < metadata_.size(); ++i) {
      kestrix_common::store_le(metadata_[i], bytes.data() + 4 * i);
    }
    // At most 65,536 blocks; a full row space of 65,536 stored blocks wraps
    // to 0 like the format's 16-bit count.
    kestrix_common::store_le(static_cast<uint16_t>(metadata_.size()),
                             bytes.data() + 4 * metadata_.size());
    return out_->write_all(bytes);
  }

 private:
  kestrix_common::Write* out_;
  std::vector<uint16_t> offsets_;
  uint16_t block_id_ = 0;
  std::vector<uint32_t> metadata_;
};

}  // namespace

kx::IoResult<void> serialize_dense_codec(std::span<const uint16_t> offsets,
                                         kestrix_common::Write& out) {
  std::array<uint8_t, DENSE_BLOCK_NUM_BYTES> bytes{};
  std::array<uint64_t, DENSE_NUM_ENTRIES> words{};
  for (uint16_t o : offsets) words[o / 64] |= uint64_t{1} << (o % 64);
  // Every entry carries the rank before it: entries after the last set bit
  // hold the block's total, so the ranks never decrease.
  uint16_t rank = 0;
  for (size_t w = 0; w < DENSE_NUM_ENTRIES; ++w) {
    uint8_t* p = bytes.data() + w * DENSE_ENTRY_NUM_BYTES;
    kestrix_common::store_le(words[w], p);
    kestrix_common::store_le(rank, p + 8);
    rank = static_cast<uint16_t>(rank + std::popcount(words[w]));
  }
  return out.write_all(bytes);
}

kx::IoResult<uint64_t> serialize_optional_index(const column_values::Iterable<RowId>& rows,
                                                uint32_t num_rows, kestrix_common::Write& out) {
  kestrix_common::CountingWriter<kestrix_common::Write*> counting(&out);
  KX_TRY(kestrix_common::VInt{num_rows}.serialize(counting));
  BlockWriter blocks(counting);
  const std::unique_ptr<column_values::ValueIterator<RowId>> it = rows.boxed_iter();
  while (const std::optional<RowId> row = it->next()) KX_TRY(blocks.push(*row));
  KX_TRY(blocks.flush());
  KX_TRY(blocks.write_metadata());
  return counting.written_bytes();
}

kx::IoResult<OptionalIndex> OptionalIndex::open(SharedBytes bytes) {
  const std::span<const uint8_t> all = bytes.as_span();
  if (all.size() < 2) return kx::Err(invalid("optional index shorter than its block count"));
  const size_t count_pos = all.size() - 2;
  const uint16_t num_stored = load_le<uint16_t>(all.data() + count_pos);
  kestrix_common::ByteReader reader = all.first(count_pos);
  KX_TRY(kestrix_common::VInt vint, kestrix_common::VInt::deserialize(reader));
  const size_t vint_len = count_pos - reader.size();
  const size_t meta_len = 4 * size_t{num_stored};
  if (meta_len > count_pos - vint_len) {
    return kx::Err(invalid("optional index block metadata runs into its row count"));
  }
  const size_t meta_pos = count_pos - meta_len;
  const auto num_rows = static_cast<uint32_t>(vint.value);
  const uint32_t num_blocks = num_blocks_of(num_rows);
  const size_t data_len = meta_pos - vint_len;

  auto blocks = std::make_shared<std::vector<OptionalBlockMeta>>();
  blocks->reserve(num_blocks);
  uint32_t rank = 0;
  uint64_t offset = 0;
  for (size_t i = 0; i < num_stored; ++i) {
    const uint32_t m = load_le<uint32_t>(all.data() + meta_pos + 4 * i);
    const uint32_t block_id = m & 0xFFFF;
    const uint32_t num_vals = (m >> 16) + 1;
    if (block_id < blocks->size() || block_id >= num_blocks) {
      return kx::Err(invalid("optional index block ids out of order or past the rows"));
    }
    const uint32_t block_rows =
        std::min<uint32_t>(ELEMENTS_PER_BLOCK, num_rows - block_id * ELEMENTS_PER_BLOCK);
    if (num_vals > block_rows) {
      return kx::Err(invalid("optional index block holds more values than rows"));
    }
    const OptionalBlockKind kind =
        num_vals >= DENSE_BLOCK_THRESHOLD ? OptionalBlockKind::Dense : OptionalBlockKind::Sparse;
    const size_t size = block_num_bytes(kind, num_vals);
    if (!kestrix_common::fits(offset, size, data_len)) {
      return kx::Err(invalid("optional index block lies outside the block data"));
    }
    if (kind == OptionalBlockKind::Sparse) {
      // Stored rows strictly increase within the block's rows, so that
      // select gives rows in order and below num_rows. Blocks do not
      // overlap: the whole check reads each byte of the block data once.
      const std::span<const uint8_t> sparse = all.subspan(vint_len + offset, size);
      uint32_t next_allowed = 0;
      for (size_t v = 0; v < num_vals; ++v) {
        const uint16_t row = sparse_offset(sparse, v);
        if (row < next_allowed || row >= block_rows) {
          return kx::Err(invalid("optional index sparse block rows out of order or past the rows"));
        }
        next_allowed = uint32_t{row} + 1;
      }
    }
    while (blocks->size() < block_id) {
      blocks->push_back({OptionalBlockKind::Sparse, 0, rank, static_cast<uint32_t>(offset)});
    }
    blocks->push_back({kind, static_cast<uint16_t>(num_vals), rank, static_cast<uint32_t>(offset)});
    rank += num_vals;
    offset += size;
  }
  while (blocks->size() < num_blocks) {
    blocks->push_back({OptionalBlockKind::Sparse, 0, rank, static_cast<uint32_t>(offset)});
  }
  return OptionalIndex(bytes.slice(vint_len, meta_pos), std::move(blocks), num_rows, rank);
}

std::span<const uint8_t> OptionalIndex::block_bytes(const OptionalBlockMeta& meta) const {
  return block_data_.as_span().subspan(meta.start_offset,
                                       block_num_bytes(meta.kind, meta.num_vals));
}

bool OptionalIndex::contains(RowId row) const {
  const uint32_t block = row >> 16;
  if (block >= blocks_->size()) return false;
  const OptionalBlockMeta& meta = (*blocks_)[block];
  const auto offset = static_cast<uint16_t>(row & 0xFFFF);
  const std::span<const uint8_t> bytes = block_bytes(meta);
  if (meta.kind == OptionalBlockKind::Dense) {
    return (dense_entry(bytes, offset / 64).bits >> (offset % 64) & 1) != 0;
  }
  return sparse_lower_bound(bytes, meta.num_vals, offset).second;
}

uint32_t OptionalIndex::rank(RowId row) const {
  if (row >= num_rows_) return num_non_null_rows_;
  const OptionalBlockMeta& meta = (*blocks_)[row >> 16];
  const auto offset = static_cast<uint16_t>(row & 0xFFFF);
  const std::span<const uint8_t> bytes = block_bytes(meta);
  if (meta.kind == OptionalBlockKind::Dense) {
    // A damaged entry rank could point past the values (and past the start
    // offsets that a multivalued index reads with it): held to the total.
    return std::min(dense_rank(bytes, offset, meta.rank_before), num_non_null_rows_);
  }
  return meta.rank_before +
         static_cast<uint32_t>(sparse_lower_bound(bytes, meta.num_vals, offset).first);
}

std::optional<uint32_t> OptionalIndex::rank_if_exists(RowId row) const {
  const uint32_t block = row >> 16;
  if (block >= blocks_->size()) return std::nullopt;
  const OptionalBlockMeta& meta = (*blocks_)[block];
  const auto offset = static_cast<uint16_t>(row & 0xFFFF);
  const std::span<const uint8_t> bytes = block_bytes(meta);
  if (meta.kind == OptionalBlockKind::Dense) {
    if ((dense_entry(bytes, offset / 64).bits >> (offset % 64) & 1) == 0) return std::nullopt;
    const uint32_t r = dense_rank(bytes, offset, meta.rank_before);
    if (r >= num_non_null_rows_) return std::nullopt;  // a damaged entry rank
    return r;
  }
  const auto [i, found] = sparse_lower_bound(bytes, meta.num_vals, offset);
  if (!found) return std::nullopt;
  return meta.rank_before + static_cast<uint32_t>(i);
}

std::vector<RowId> OptionalIndex::rows() const {
  std::vector<RowId> out;
  out.reserve(num_non_null_rows_);
  OptionalIndexSelectCursor cursor = select_cursor();
  for (uint32_t r = 0; r < num_non_null_rows_; ++r) out.push_back(cursor.select(r));
  return out;
}

void OptionalIndexSelectCursor::move_to_block_of(uint32_t rank) {
  const std::vector<OptionalBlockMeta>& blocks = *index_->blocks_;
  if (blocks.empty()) {
    // No row at all: nothing to select (damaged values); stay put.
    kind_ = OptionalBlockKind::Sparse;
    block_bytes_ = {};
    num_vals_ = 0;
    next_block_rank_ = 0xFFFFFFFF;
    return;
  }
  // The last block whose rank before is <= rank: empty blocks, which share
  // the next stored block's rank before, are passed over.
  uint32_t b = block_id_;
  while (b + 1 < blocks.size() && blocks[b + 1].rank_before <= rank) ++b;
  const OptionalBlockMeta& meta = blocks[b];
  block_id_ = b;
  block_first_row_ = b << 16;
  rank_before_ = meta.rank_before;
  next_block_rank_ = b + 1 < blocks.size() ? blocks[b + 1].rank_before : 0xFFFFFFFF;
  kind_ = meta.kind;
  num_vals_ = meta.num_vals;
  block_bytes_ = index_->block_bytes(meta);
  dense_entry_ = 0;
  entry_loaded_ = false;
}

RowId OptionalIndexSelectCursor::select(uint32_t rank) {
  if (rank >= next_block_rank_) move_to_block_of(rank);
  const auto r = static_cast<uint16_t>(rank - rank_before_);
  if (kind_ == OptionalBlockKind::Sparse) {
    if (num_vals_ == 0) return block_first_row_;
    return block_first_row_ + sparse_offset(block_bytes_, std::min<size_t>(r, num_vals_ - 1u));
  }
  // The last entry from the current one whose rank is <= r; the entries'
  // ranks never decrease on valid data.
  const uint16_t entry_before = dense_entry_;
  while (dense_entry_ + 1u < DENSE_NUM_ENTRIES &&
         dense_entry(block_bytes_, dense_entry_ + 1u).rank <= r) {
    ++dense_entry_;
  }
  // Within the entry the bits below the last rank served are cleared
  // already: a run of ranks clears each bit once.
  if (dense_entry_ != entry_before || !entry_loaded_ || r < entry_bits_rank_) {
    const DenseEntry e = dense_entry(block_bytes_, dense_entry_);
    entry_bits_ = e.bits;
    entry_bits_rank_ = e.rank;
    entry_loaded_ = true;
  }
  for (uint32_t skip = static_cast<uint16_t>(r - entry_bits_rank_); skip > 0 && entry_bits_ != 0;
       --skip) {
    entry_bits_ &= entry_bits_ - 1;
  }
  entry_bits_rank_ = r;
  // A damaged entry may lack the bit: its last row stands in.
  const uint32_t bit = entry_bits_ != 0 ? static_cast<uint32_t>(std::countr_zero(entry_bits_)) : 63;
  return block_first_row_ + 64 * uint32_t{dense_entry_} + bit;
}

}  // namespace kestrix_columnar::column_index
