// The number of set bits of a run of 64-bit words, by the processor's
// population count instruction where it has one (asked once, at the first
// call), by the portable count otherwise: the build targets the baseline
// x86-64, which lacks the instruction. Any thread.
#pragma once

#include <cstdint>
#include <span>

namespace kestrix_common {

uint64_t count_ones(std::span<const uint64_t> words);

// The two ways, for tests and benchmarks: the portable count always works;
// the instruction only where has_popcount_instruction().
uint64_t count_ones_portable(std::span<const uint64_t> words);
uint64_t count_ones_with_instruction(std::span<const uint64_t> words);
bool has_popcount_instruction();

}  // namespace kestrix_common
