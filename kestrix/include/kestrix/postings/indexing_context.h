// The in-memory state of one segment being indexed: the term table of all
// its fields (term bytes to posting recorder), the arena of the recorders'
// posting lists, and the dense ids of its JSON paths. Owned by the segment
// writer of one indexing thread; its memory is counted in whole pages and
// buckets so that the writer can decide when to flush.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrix/postings/path_to_unordered_id.h"
#include "kestrix_stacker/arena_hashmap.h"
#include "kestrix_stacker/memory_arena.h"

namespace kestrix::postings {

struct IndexingContext {
  // A term table of table_size buckets (rounded down to a power of two) and
  // one page in each arena.
  explicit IndexingContext(size_t table_size)
      : term_table(kestrix_stacker::ArenaHashMap::with_capacity(table_size)) {}

  // Both arenas' pages and the table's buckets; the JSON path ids are not
  // counted.
  size_t memory_usage() const { return term_table.memory_usage() + postings_arena.memory_usage(); }

  // Keys: term bytes (field number first); values: posting recorders, both
  // in the table's own arena.
  kestrix_stacker::ArenaHashMap term_table;
  // The blocks of the recorders' posting lists.
  kestrix_stacker::MemoryArena postings_arena;
  PathToUnorderedId path_to_unordered_id;
};

// The initial bucket count of the term table for a per-thread memory budget:
// 2^(k+1) for the largest k in 10..18 with 48 * 2^k + 3 <= budget, else
// 1,024 (budgets below 24,579 bytes are refused before this is asked).
size_t initial_table_size(uint64_t per_thread_memory_budget);

}  // namespace kestrix::postings
