/*
 * Picks a starting bucket count, a power of two from 1024 to 524,288, that grows with the budget.
 */
#include "kestrix/postings/indexing_context.h"

namespace kestrix::postings {

size_t initial_table_size(uint64_t per_thread_memory_budget) {
  size_t buckets = 1024;
  for (unsigned k = 10; k <= 18; ++k) {
    if (48 * (uint64_t{1} << k) + 3 <= per_thread_memory_budget) buckets = size_t{2} << k;
  }
  return buckets;
}

}  // namespace kestrix::postings
