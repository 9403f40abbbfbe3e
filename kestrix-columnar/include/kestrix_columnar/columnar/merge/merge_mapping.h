// The row order of a columnar merge: which input row becomes which output
// row. Stacked puts the inputs one after another (no input has deleted rows);
// Shuffled names the input row of every output row and carries the alive
// sets of the inputs with deletions. Plain values, read by the index merge,
// the value merge and the dictionary merge of one column at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kestrix_common/bitset.h"

namespace kestrix_columnar::columnar::merge {

// An input row: the input's position among the merged readers and the row
// within it.
struct RowAddress {
  uint32_t segment_ord = 0;
  uint32_t row_id = 0;

  bool operator==(const RowAddress&) const = default;
};

class MergeRowOrder {
 public:
  // Entry i is the sum of the row counts of inputs 0 to i: input i holds the
  // output rows from entry i - 1 (0 for the first) up to entry i.
  struct Stacked {
    std::vector<uint32_t> cumulated_num_rows;
  };
  // One address per output row, in output order, and per input the set of
  // its alive rows when it has deletions (the bit set of its alive set:
  // kestrix's AliveBitSet::bitset()), absent when it has none.
  struct Shuffled {
    std::vector<RowAddress> new_row_addresses;
    std::vector<std::optional<kestrix_common::ReadOnlyBitSet>> alive_bitsets;
  };

  MergeRowOrder(Stacked stacked) : order_(std::move(stacked)) {}     // NOLINT
  MergeRowOrder(Shuffled shuffled) : order_(std::move(shuffled)) {}  // NOLINT

  // The stacked order of inputs with these row counts.
  static MergeRowOrder stacked_from_num_rows(const std::vector<uint32_t>& num_rows) {
    Stacked stacked;
    uint32_t total = 0;
    for (const uint32_t n : num_rows) stacked.cumulated_num_rows.push_back(total += n);
    return MergeRowOrder(std::move(stacked));
  }

  // Output rows: the last cumulated count (0 without inputs), or the number
  // of addresses.
  uint32_t num_rows() const {
    if (const Stacked* s = stacked()) {
      return s->cumulated_num_rows.empty() ? 0 : s->cumulated_num_rows.back();
    }
    return static_cast<uint32_t>(shuffled()->new_row_addresses.size());
  }

  const Stacked* stacked() const { return std::get_if<Stacked>(&order_); }
  const Shuffled* shuffled() const { return std::get_if<Shuffled>(&order_); }

 private:
  std::variant<Stacked, Shuffled> order_;
};

}  // namespace kestrix_columnar::columnar::merge
