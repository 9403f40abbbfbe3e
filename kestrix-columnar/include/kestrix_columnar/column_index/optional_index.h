// The optional index: the set of rows of a column that hold a value, in
// blocks of 65,536 rows stored sparse (offsets) or dense (bit words with
// ranks), with membership, rank and select. Opened in place from the column's
// bytes (only the block metadata is decoded); immutable and safe to share
// between threads; a select cursor belongs to one thread. Layout:
// docs/formats/optional_index.md.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrix_columnar/column_values/iterable.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kx/io_error.h"

namespace kestrix_columnar::column_index {

// A row of a columnar file (a document of its segment).
using RowId = uint32_t;

inline constexpr uint32_t ELEMENTS_PER_BLOCK = 65536;
// A block with this many values or more is dense (not 4096).
inline constexpr uint32_t DENSE_BLOCK_THRESHOLD = 5120;
inline constexpr uint32_t DENSE_NUM_ENTRIES = 1024;
inline constexpr size_t DENSE_ENTRY_NUM_BYTES = 10;
inline constexpr size_t DENSE_BLOCK_NUM_BYTES = DENSE_NUM_ENTRIES * DENSE_ENTRY_NUM_BYTES;

// ceil(num_rows / 65536) in 32-bit arithmetic.
constexpr uint32_t num_blocks_of(uint32_t num_rows) {
  return (num_rows >> 16) + ((num_rows & 0xFFFF) != 0 ? 1 : 0);
}

enum class OptionalBlockKind : uint16_t { Dense, Sparse };

// One block of the row space. An empty block is sparse with 0 values and
// the rank before and start offset of the next stored block.
struct OptionalBlockMeta {
  OptionalBlockKind kind = OptionalBlockKind::Sparse;
  uint16_t num_vals = 0;      // offsets of a sparse block (unused when dense)
  uint32_t rank_before = 0;   // rows with a value in all earlier blocks
  uint32_t start_offset = 0;  // of the block's bytes within the block data

  bool operator==(const OptionalBlockMeta&) const = default;
};

class OptionalIndex;

// Serves select for a non-decreasing sequence of ranks over one index, in
// amortised constant time per rank. Reads the index it was made from, which
// must outlive it.
class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex& index) : index_(&index) {}

  // The row of the rank-th row with a value (0-based). Requires rank below
  // num_non_null_rows() and no rank below the one before; a rank past the
  // end (damaged values) gives some row, never a read outside the bytes.
  RowId select(uint32_t rank);

 private:
  void move_to_block_of(uint32_t rank);

  const OptionalIndex* index_;
  OptionalBlockKind kind_ = OptionalBlockKind::Sparse;
  std::span<const uint8_t> block_bytes_;  // dense: 10240 bytes; sparse: 2 per offset
  uint16_t num_vals_ = 0;                 // sparse
  uint16_t dense_entry_ = 0;
  // Dense: the current entry's bits from the last rank served on, and that
  // rank within the block.
  bool entry_loaded_ = false;
  uint16_t entry_bits_rank_ = 0;
  uint64_t entry_bits_ = 0;
  uint32_t next_block_rank_ = 0;  // 0xFFFFFFFF in the last block
  RowId block_first_row_ = 0;
  uint32_t rank_before_ = 0;
  uint32_t block_id_ = 0;
};

class OptionalIndex {
 public:
  // Opens the serialised form: shares the bytes, decodes the metadata and
  // checks it (block ids strictly increasing and within the row space, no
  // block with more values than rows, every block inside the block data).
  // Damage is InvalidData; a VInt cut short is "Reach end of buffer while
  // reading VInt".
  [[nodiscard]] static kx::IoResult<OptionalIndex> open(kestrix_common::SharedBytes bytes);

  // Whether the row has a value; false for a row in a block past the last.
  bool contains(RowId row) const;
  // Rows below `row` with a value; num_non_null_rows() from num_rows() on.
  uint32_t rank(RowId row) const;
  // The rank of the row when it has a value.
  std::optional<uint32_t> rank_if_exists(RowId row) const;
  OptionalIndexSelectCursor select_cursor() const { return OptionalIndexSelectCursor(*this); }
  // A one-off select (a fresh cursor's first).
  RowId select(uint32_t rank) const { return select_cursor().select(rank); }

  uint32_t num_rows() const { return num_rows_; }
  uint32_t num_non_null_rows() const { return num_non_null_rows_; }
  const std::vector<OptionalBlockMeta>& block_metas() const { return *blocks_; }

  // The rows with a value, ascending.
  std::vector<RowId> rows() const;

 private:
  friend class OptionalIndexSelectCursor;
  OptionalIndex(kestrix_common::SharedBytes block_data,
                std::shared_ptr<const std::vector<OptionalBlockMeta>> blocks, uint32_t num_rows,
                uint32_t num_non_null_rows)
      : block_data_(std::move(block_data)),
        blocks_(std::move(blocks)),
        num_rows_(num_rows),
        num_non_null_rows_(num_non_null_rows) {}

  // The bytes of a block: 10240 when dense, 2 per offset when sparse.
  std::span<const uint8_t> block_bytes(const OptionalBlockMeta& meta) const;

  kestrix_common::SharedBytes block_data_;
  std::shared_ptr<const std::vector<OptionalBlockMeta>> blocks_;
  uint32_t num_rows_;
  uint32_t num_non_null_rows_;
};

template <class S>
concept Set = requires(const S& set, RowId row) {
  { set.contains(row) } -> std::same_as<bool>;
  { set.rank(row) } -> std::same_as<uint32_t>;
  { set.rank_if_exists(row) } -> std::same_as<std::optional<uint32_t>>;
  set.select_cursor();
};

template <class C>
concept SelectCursor = requires(C& cursor, uint32_t rank) {
  { cursor.select(rank) } -> std::same_as<RowId>;
};

static_assert(Set<OptionalIndex>);
static_assert(SelectCursor<OptionalIndexSelectCursor>);

// Writes the serialised form of the ascending rows (strictly ascending, all
// below num_rows; not checked) and returns the bytes written. Errors of the
// sink pass through.
[[nodiscard]] kx::IoResult<uint64_t> serialize_optional_index(
    const column_values::Iterable<RowId>& rows, uint32_t num_rows, kestrix_common::Write& out);

// Writes one dense block (10240 bytes) from the ascending offsets of its rows.
[[nodiscard]] kx::IoResult<void> serialize_dense_codec(std::span<const uint16_t> offsets,
                                                       kestrix_common::Write& out);

}  // namespace kestrix_columnar::column_index
