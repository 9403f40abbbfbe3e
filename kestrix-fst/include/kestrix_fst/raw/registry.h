// The registry: a fixed-size cache of nodes already written, so that a node
// equal to one of them is not written twice (suffixes are shared). Its size
// bounds the builder's memory whatever the number of keys. Owned by one
// builder; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrix_fst/raw/builder_node.h"

namespace kestrix_fst::raw {

inline constexpr size_t REGISTRY_ROWS = 10000;
inline constexpr size_t REGISTRY_CELLS_PER_ROW = 2;

struct RegistryCell {
  uint64_t addr = UNSET_ADDR;  // UNSET_ADDR: the cell is empty
  BuilderNode node;
};

class Registry {
 public:
  enum class EntryKind { Found, NotFound, Rejected };
  // Found: addr is the node's address. NotFound: cell holds a copy of the
  // node and waits for its address. Rejected: the node is not cached.
  struct Entry {
    EntryKind kind;
    uint64_t addr = UNSET_ADDR;
    RegistryCell* cell = nullptr;
  };

  // rows x cells_per_row cells; a registry without cells rejects every node.
  Registry(size_t rows = REGISTRY_ROWS, size_t cells_per_row = REGISTRY_CELLS_PER_ROW);

  // Looks the node up; the cells of its row are kept most recently used first.
  // The cell handed out stays valid until the next call.
  Entry entry(const BuilderNode& node);

  static uint64_t hash(const BuilderNode& node);

 private:
  size_t rows_;
  size_t cells_per_row_;
  // Rows get their cells when first used, so a small transducer costs little:
  // row r lives at cells_[(row_start_[r] - 1) * cells_per_row_, ...), and
  // row_start_[r] is 0 while the row is unused.
  std::vector<uint32_t> row_start_;
  std::vector<RegistryCell> cells_;
};

}  // namespace kestrix_fst::raw
