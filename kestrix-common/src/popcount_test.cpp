// Both ways of counting set bits against a bit-by-bit count.
#include "kestrix_common/popcount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace kestrix_common {
namespace {

// The reference count, which shares no code with the functions under test.
uint64_t bit_by_bit(const std::vector<uint64_t>& words) {
  uint64_t count = 0;
  for (const uint64_t word : words) {
    for (int bit = 0; bit < 64; ++bit) count += (word >> bit) & 1;
  }
  return count;
}

TEST(PopcountTest, EveryWayCountsAsBitByBit) {
  std::mt19937_64 rng(7);
  // Edge cases: no words, no bits, all 64 bits, and the lowest and highest bit in separate words,
  // which count 2.
  std::vector<std::vector<uint64_t>> cases = {{}, {0}, {~uint64_t{0}}, {1, uint64_t{1} << 63}};
  for (size_t n : {1, 7, 64, 1000}) {
    std::vector<uint64_t> words(n);
    // Each bit survives the AND with chance 1/4, so a word has about 16 bits set.
    for (uint64_t& word : words) word = rng() & rng();  // sparse and dense words
    cases.push_back(words);
  }
  for (const std::vector<uint64_t>& words : cases) {
    const uint64_t want = bit_by_bit(words);
    EXPECT_EQ(count_ones_portable(words), want);
    EXPECT_EQ(count_ones(words), want);
    // Without this guard the direct call could stop the test on an illegal instruction.
    if (has_popcount_instruction()) {
      EXPECT_EQ(count_ones_with_instruction(words), want);
    }
  }
}

}  // namespace
}  // namespace kestrix_common
