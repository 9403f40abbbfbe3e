/*
 * Checks the table size on both sides of several budget thresholds, and which allocations the
 * reported memory usage includes.
 */
#include "kestrix/postings/indexing_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>

namespace kestrix::postings {
namespace {

// The thresholds are 48 * 2^k + 3: 49,155 at k = 10 gives 2048 buckets, and 12,582,915 at k = 18
// is the last step, so 2^40 bytes gain nothing more.
TEST(IndexingContextTest, InitialTableSizeByBudget) {
  struct Case {
    uint64_t budget;
    size_t buckets;
  };
  const Case cases[] = {
      {24579, 1024},
      {49154, 1024},
      {49155, 2048},
      {98306, 2048},
      {98307, 4096},
      {786434, 16384},
      {786435, 32768},
      {12582914, 262144},
      {12582915, 524288},
      {50000000, 524288},
      {uint64_t{1} << 40, 524288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(initial_table_size(c.budget), c.buckets);
  }
}

TEST(IndexingContextTest, MemoryUsageCountsPagesAndBuckets) {
  IndexingContext ctx(1024);
  EXPECT_EQ(ctx.memory_usage(), 2 * kestrix_stacker::PAGE_SIZE + 1024 * 8);
  const uint8_t key[] = {0, 0, 0, 1, 's', 'a'};
  (void)ctx.term_table.mutate_or_create<uint64_t>(std::span<const uint8_t>(key),
                                                  [](std::optional<uint64_t>) { return 1u; });
  (void)ctx.postings_arena.allocate(16);
  (void)ctx.postings_arena.allocate(kestrix_stacker::PAGE_SIZE);  // a second page
  ctx.path_to_unordered_id.insert_new_path("not counted");
  // The key and the 16 bytes fit in pages already counted, so just the page-sized allocation adds
  // to the total.
  EXPECT_EQ(ctx.memory_usage(), 3 * kestrix_stacker::PAGE_SIZE + 1024 * 8);
}

}  // namespace
}  // namespace kestrix::postings
