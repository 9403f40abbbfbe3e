// Seeds for randomised tests: fixed by default, overridden by the environment
// variable KX_SEED, and always printed so that a failing run can be replayed.
#pragma once

#include <cstdint>
#include <random>

namespace kx::testkit {

// The seed for this test: KX_SEED when set, otherwise the given default. The
// seed is recorded in the test's output (and its XML report).
uint64_t test_seed(uint64_t fallback = 0x5EEDC0FFEE);

// A generator seeded with test_seed().
std::mt19937_64 seeded_rng(uint64_t fallback = 0x5EEDC0FFEE);

}  // namespace kx::testkit
