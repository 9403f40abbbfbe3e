/*
 * Counts the set bits of a span of words, with the popcnt instruction where a run-time check finds
 * it and portably otherwise; an empty span gives 0.
 */
#include "kestrix_common/popcount.h"

#include <bit>

namespace kestrix_common {

uint64_t count_ones_portable(std::span<const uint64_t> words) {
  uint64_t count = 0;
  for (const uint64_t word : words) count += static_cast<uint64_t>(std::popcount(word));
  return count;
}

#if defined(__x86_64__)

// The attribute allows popcnt in this function even if the build's baseline lacks it, so call it
// only once has_popcount_instruction() has returned true.
__attribute__((target("popcnt"))) uint64_t count_ones_with_instruction(
    std::span<const uint64_t> words) {
  uint64_t count = 0;
  for (const uint64_t word : words) count += static_cast<uint64_t>(__builtin_popcountll(word));
  return count;
}

bool has_popcount_instruction() {
  // The processor is asked on the first call only.
  static const bool has = __builtin_cpu_supports("popcnt");
  return has;
}

#else

uint64_t count_ones_with_instruction(std::span<const uint64_t> words) {
  return count_ones_portable(words);
}

bool has_popcount_instruction() { return false; }

#endif

uint64_t count_ones(std::span<const uint64_t> words) {
  return has_popcount_instruction() ? count_ones_with_instruction(words)
                                    : count_ones_portable(words);
}

}  // namespace kestrix_common
