/*
 * Remembers recently built nodes so that an equal one can be found by its address. A node's hash
 * picks a row, whose few cells are kept in order of use, and the hit or the replaced cell moves to
 * the front. Rows get their cells on first use.
 */
#include "kestrix_fst/raw/registry.h"

#include <algorithm>

namespace kestrix_fst::raw {

// Zero cells per row also means zero rows, so entry() rejects every node before it divides by
// either number.
Registry::Registry(size_t rows, size_t cells_per_row)
    : rows_(cells_per_row == 0 ? 0 : rows), cells_per_row_(cells_per_row), row_start_(rows_, 0) {}

// Mixes whole 64-bit values, not single bytes. A collision only makes nodes share a row, since
// entry() compares the nodes themselves.
uint64_t Registry::hash(const BuilderNode& node) {
  constexpr uint64_t FNV_PRIME = 0x100000001B3;
  uint64_t h = 0xCBF29CE484222325;
  h = (h ^ (node.is_final ? 1 : 0)) * FNV_PRIME;
  h = (h ^ node.final_output) * FNV_PRIME;
  for (const Transition& t : node.transitions) {
    h = (h ^ t.input) * FNV_PRIME;
    h = (h ^ t.output) * FNV_PRIME;
    h = (h ^ t.target) * FNV_PRIME;
  }
  return h;
}

Registry::Entry Registry::entry(const BuilderNode& node) {
  if (rows_ == 0) return {EntryKind::Rejected};
  const size_t row = hash(node) % rows_;
  if (row_start_[row] == 0) {
    cells_.resize(cells_.size() + cells_per_row_);
    // Stored as row number plus one, as 0 marks a row without cells. With 2 cells a row, the third
    // row allocated brings the size to 6 and stores 3, so its cells start at (3 - 1) * 2 = 4.
    row_start_[row] = static_cast<uint32_t>(cells_.size() / cells_per_row_);
  }
  RegistryCell* first = cells_.data() + (row_start_[row] - 1) * cells_per_row_;
  RegistryCell* last = first + cells_per_row_;
  for (RegistryCell* cell = first; cell != last; ++cell) {
    if (cell->addr != UNSET_ADDR && cell->node == node) {
      std::rotate(first, cell, cell + 1);
      return {EntryKind::Found, first->addr};
    }
  }
  // Replace the least recently used cell and move it to the front.
  std::rotate(first, last - 1, last);
  first->node = node;
  // While the address is unset, lookups pass over this cell. The pointer returned to it holds only
  // until a later call resizes cells_.
  first->addr = UNSET_ADDR;
  return {EntryKind::NotFound, UNSET_ADDR, first};
}

}  // namespace kestrix_fst::raw
