/*
 * Checks the arena hash map through its return values, bucket counts and the bytes it leaves in
 * its arena, and checks the hash and the byte comparison by themselves. Counting goes through
 * bump, whose result tells a created entry (1) from one found again (2 or more). Small cases pin
 * growth, key truncation and the entry layout with exact numbers; a long random run then holds
 * lookups, updates and iteration against std::unordered_map.
 */
#include "kestrix_stacker/arena_hashmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kx/testkit/seed.h"

namespace kestrix_stacker {
namespace {

// A view, not a copy: the characters must outlive the span. A literal's terminating zero is not
// part of it, so "" gives an empty key.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Counts the key's occurrences.
uint32_t bump(ArenaHashMap& map, std::span<const uint8_t> key) {
  return map.mutate_or_create<uint32_t>(key,
                                        [](std::optional<uint32_t> v) { return v ? *v + 1 : 1u; });
}

TEST(MurmurHash2Test, KnownHashes) {
  EXPECT_EQ(murmurhash2(bytes_of("abc")), 0x7B292B52u);
  // Low ten bits of the hash of abc: 0x352, which is 850, and the first probe adds 1.
  EXPECT_EQ(murmurhash2(bytes_of("")), 0xD883A4E0u);
  // abc is probed first at bucket 851 of 1,024.
  EXPECT_EQ((murmurhash2(bytes_of("abc")) + 1) & 1023u, 851u);
}

TEST(ArenaHashMapTest, DefaultTableDoublesOnTheThirdCallEvenForAnUpdate) {
  ArenaHashMap map;
  EXPECT_EQ(map.num_buckets(), 4u);
  EXPECT_EQ(bump(map, bytes_of("a")), 1u);
  EXPECT_EQ(bump(map, bytes_of("b")), 1u);
  EXPECT_EQ(map.num_buckets(), 4u);
  EXPECT_EQ(bump(map, bytes_of("a")), 2u);  // an update, yet the table grows first
  EXPECT_EQ(map.num_buckets(), 8u);
  EXPECT_EQ(map.len(), 2u);
  // 8 buckets of 8 bytes and one whole arena page: 64 + 1,048,576 bytes.
  EXPECT_EQ(map.memory_usage(), 8 * 8 + PAGE_SIZE);
}

TEST(ArenaHashMapTest, UpdaterSeesAbsentThenTheStoredValue) {
  ArenaHashMap map;
  std::vector<std::optional<uint64_t>> seen;
  auto call = [&](uint64_t store) {
    return map.mutate_or_create<uint64_t>(bytes_of("key"), [&](std::optional<uint64_t> v) {
      seen.push_back(v);
      return store;
    });
  };
  EXPECT_EQ(call(7), 7u);
  EXPECT_EQ(call(9), 9u);
  // Two elements also mean that the updater ran once per call; the first got nullopt, not a zero
  // value.
  EXPECT_EQ(seen, (std::vector<std::optional<uint64_t>>{std::nullopt, 7u}));
  EXPECT_EQ(map.len(), 1u);
  // The entry: 16-bit length 3, the key, the value.
  const auto [key, value_addr] = *map.iter().begin();
  EXPECT_EQ(std::string(key.begin(), key.end()), "key");
  // The value follows the key without padding, so the length starts 2 + 3 bytes before it.
  EXPECT_EQ(map.arena().copy_out<uint16_t>(value_addr - 5), 3u);
  EXPECT_EQ(map.arena().copy_out<uint64_t>(value_addr), 9u);
}

TEST(ArenaHashMapTest, KeysAreCutTo65535Bytes) {
  ArenaHashMap map;
  std::string long_key(70000, 'x');
  EXPECT_EQ(bump(map, bytes_of(long_key)), 1u);
  // Index 65535 is the first byte dropped, so this key and the exact 65,535-byte one below must
  // both hit the first entry.
  long_key[65535] = 'y';  // differs only past the cut
  EXPECT_EQ(bump(map, bytes_of(long_key)), 2u);
  EXPECT_EQ(bump(map, bytes_of(std::string_view(long_key).substr(0, 65535))), 3u);
  EXPECT_EQ(map.len(), 1u);
  const auto [key, value_addr] = *map.iter().begin();
  EXPECT_EQ(key.size(), 65535u);
  EXPECT_EQ(map.arena().copy_out<uint32_t>(value_addr), 3u);
}

TEST(ArenaHashMapTest, WithCapacityRoundsDownToAPowerOfTwo) {
  EXPECT_EQ(ArenaHashMap::with_capacity(1).num_buckets(), 1u);
  EXPECT_EQ(ArenaHashMap::with_capacity(1000).num_buckets(), 512u);
  EXPECT_EQ(ArenaHashMap::with_capacity(1024).num_buckets(), 1024u);
  // A table of one bucket takes one key, then grows to 8 on the next call.
  ArenaHashMap one = ArenaHashMap::with_capacity(1);
  EXPECT_EQ(bump(one, bytes_of("")), 1u);
  EXPECT_EQ(one.num_buckets(), 1u);
  EXPECT_EQ(bump(one, bytes_of("")), 2u);
  EXPECT_EQ(one.num_buckets(), 8u);
}

TEST(ArenaHashMapTest, AgreesWithUnorderedMap) {
  // Short keys over a small alphabet (many repeats, many equal hashes
  // among near-equal keys) and some long ones; several pages of entries.
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  ArenaHashMap map;
  std::unordered_map<std::string, uint32_t> reference;
  for (int i = 0; i < 200000; ++i) {
    std::string key;
    // About one key in 50 has 17 to 316 bytes, the others 0 to 6. Only 19,531 different keys of up
    // to 6 letters exist, so 200,000 rounds repeat many.
    const size_t len = rng() % 50 == 0 ? 17 + rng() % 300 : rng() % 7;
    for (size_t j = 0; j < len; ++j) key.push_back(static_cast<char>('a' + rng() % 5));
    // The lookup by hash sees what the writes stored; the cache hints
    // change nothing.
    const uint32_t hash = ArenaHashMap::hash_key(bytes_of(key));
    map.prefetch_bucket(hash);
    map.prefetch_entry(hash, 2 + key.size() + sizeof(uint32_t));
    const std::optional<uint32_t> found = map.find_hashed<uint32_t>(bytes_of(key), hash);
    const auto known = reference.find(key);
    // known has to be read before the next line: ++reference[key] may insert and rehash, which
    // invalidates the iterator.
    ASSERT_EQ(found, known == reference.end() ? std::nullopt : std::optional(known->second));
    ASSERT_EQ(bump(map, bytes_of(key)), ++reference[key]) << key;
    // Holds after every call because the table grows before it would pass half full: 2 keys in 4
    // buckets are allowed, a third finds 8.
    ASSERT_LE(map.len() * 2, map.num_buckets());
  }
  EXPECT_EQ(map.len(), reference.size());
  size_t visited = 0;
  for (const auto& [key, value_addr] : map.iter()) {
    const auto it = reference.find(std::string(key.begin(), key.end()));
    ASSERT_NE(it, reference.end());
    EXPECT_EQ(map.arena().copy_out<uint32_t>(value_addr), it->second);
    ++visited;
  }
  // The checks in the loop cannot notice an entry that iteration skipped; the count does.
  EXPECT_EQ(visited, reference.size());
  EXPECT_EQ(map.memory_usage(), map.num_buckets() * 8 + map.arena().num_pages() * PAGE_SIZE);
}

TEST(FastShortSliceCompareTest, EveryLengthAndEveryDifferingByte) {
  // Lengths 0 to 70 reach each branch: single bytes below 4, two 4-byte loads below 8, two 8-byte
  // loads up to 16, then 16-byte steps. At 20 the step covers bytes 0 to 15 and the tail 4 to 19.
  for (size_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> a(n);
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> b = a;
    EXPECT_TRUE(fast_short_slice_compare(a, b));
    for (size_t i = 0; i < n; ++i) {
      b[i] ^= 0x10;
      EXPECT_FALSE(fast_short_slice_compare(a, b)) << i;
      // Flipping the same bit again restores b, so each round differs in exactly one byte.
      b[i] ^= 0x10;
    }
    // All n shared bytes are equal here; only the length check can tell the two apart.
    b.push_back(0);
    EXPECT_FALSE(fast_short_slice_compare(a, b));
  }
}

}  // namespace
}  // namespace kestrix_stacker
