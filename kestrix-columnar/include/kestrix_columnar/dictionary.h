// The dictionary of one bytes or str column while it is written: each
// distinct value (cut to 65,535 bytes) gets an unordered id in first-seen
// order, its key kept in the columnar writer's shared arena. Sorting into
// term ordinals happens when the columnar file is written. One owner thread.
#pragma once

#include <cstdint>
#include <span>

#include "kestrix_stacker/arena_hashmap.h"

namespace kestrix_columnar {

class ColumnDictionaryBuilder {
 public:
  // The id of the value: the number of distinct values before it when new.
  uint32_t get_or_allocate_id(std::span<const uint8_t> value, kestrix_stacker::MemoryArena& arena) {
    const auto next = static_cast<uint32_t>(dict_.len());
    return dict_.mutate_or_create<uint32_t>(
        value, arena, [next](std::optional<uint32_t> id) { return id.value_or(next); });
  }

  size_t len() const { return dict_.len(); }
  size_t num_buckets() const { return dict_.num_buckets(); }
  // Buckets only: the keys are counted with the arena's pages.
  size_t memory_usage() const { return dict_.memory_usage(); }
  const kestrix_stacker::SharedArenaHashMap& map() const { return dict_; }

 private:
  kestrix_stacker::SharedArenaHashMap dict_ = kestrix_stacker::SharedArenaHashMap::with_capacity(4);
};

}  // namespace kestrix_columnar
