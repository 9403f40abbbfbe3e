/*
 * Picks the seed of a randomized test, then records and prints it so that a failing run can be
 * repeated.
 */
#include "kx/testkit/seed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kx::testkit {

uint64_t test_seed(uint64_t fallback) {
  uint64_t seed = fallback;
  if (const char* env = std::getenv("KX_SEED"); env != nullptr && *env != '\0') {
    // Base 0 accepts decimal, 0x hex and leading-0 octal, so 010 gives 8; text without a number
    // gives 0.
    seed = std::strtoull(env, nullptr, 0);
  }
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  std::printf("seed: %llu (replay with KX_SEED=%llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  return seed;
}

std::mt19937_64 seeded_rng(uint64_t fallback) { return std::mt19937_64(test_seed(fallback)); }

}  // namespace kx::testkit
