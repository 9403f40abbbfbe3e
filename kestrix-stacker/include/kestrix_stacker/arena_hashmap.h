// The term table of a segment being indexed: an open-addressing hash table
// of byte-string keys (cut to 65,535 bytes) whose entries (length, key, one
// fixed-size value) live in a MemoryArena; each 8-byte bucket keeps the
// entry's address and the key's hash. Linear probing from h + 1, at most
// half full, doubling when needed. One owner thread; no allocation per key.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrix_stacker/fastcmp.h"
#include "kestrix_stacker/memory_arena.h"
#include "kestrix_stacker/zeroed_region.h"

namespace kestrix_stacker {

// Keys are cut to this many bytes; two keys that agree on them are one key.
inline constexpr size_t MAX_KEY_LEN = 65535;

// MurmurHash2, 32-bit variant, seed 0xC13F64AF, over the key as given (the
// caller cuts it first).
inline uint32_t murmurhash2(std::span<const uint8_t> key) {
  constexpr uint32_t M = 0x5BD1E995;
  const size_t n = key.size();
  uint32_t h = 0xC13F64AFu ^ static_cast<uint32_t>(n);
  const uint8_t* p = key.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t k = uint32_t{p[i]} | uint32_t{p[i + 1]} << 8 | uint32_t{p[i + 2]} << 16 |
                 uint32_t{p[i + 3]} << 24;
    k *= M;
    k ^= k >> 24;
    k *= M;
    h *= M;
    h ^= k;
  }
  const size_t rest = n - i;
  if (rest > 0) {
    uint32_t tail = 0;
    for (size_t j = 0; j < rest; ++j) tail |= uint32_t{p[i + j]} << (8 * j);
    h ^= tail;
    h *= M;
  }
  h ^= h >> 13;
  h *= M;
  h ^= h >> 15;
  return h;
}

// One bucket: the entry's address (NULL_ADDR when empty) and the key's hash.
struct KeyValue {
  ArenaAddr entry_addr = NULL_ADDR;
  uint32_t hash = 0;

  bool is_not_empty_ref() const { return entry_addr != NULL_ADDR; }
};
static_assert(sizeof(KeyValue) == 8);

// The bucket array: KeyValue{} at first; from 2 MiB on with huge pages.
class Buckets {
 public:
  explicit Buckets(size_t n) : region_(n * sizeof(KeyValue), true), size_(n) {
    std::uninitialized_fill_n(data(), n, KeyValue{});
  }
  KeyValue& operator[](size_t i) { return data()[i]; }
  const KeyValue& operator[](size_t i) const { return data()[i]; }
  size_t size() const { return size_; }
  void swap(Buckets& other) noexcept {
    std::swap(region_, other.region_);
    std::swap(size_, other.size_);
  }

 private:
  KeyValue* data() const { return reinterpret_cast<KeyValue*>(region_.data()); }

  ZeroedRegion region_;
  size_t size_;
};

// The table without its arena: every operation that touches entries is
// given the arena that holds them (always the same one).
class SharedArenaHashMap {
 public:
  // A table of the largest power of two <= capacity buckets (capacity >= 1).
  static SharedArenaHashMap with_capacity(size_t capacity) {
    KX_ASSERT(capacity >= 1);
    size_t buckets = 1;
    while (buckets * 2 <= capacity) buckets *= 2;
    return SharedArenaHashMap(buckets);
  }

  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  size_t num_buckets() const { return table_.size(); }
  size_t memory_usage() const { return table_.size() * sizeof(KeyValue); }

  // The only write: calls updater exactly once, with std::nullopt when the
  // key is new and with its value otherwise, stores what it returns as the
  // key's value and returns that too. V is a plain record of fixed size;
  // the updater may allocate in other arenas, not in this one. A table at
  // least half full doubles first, on every call.
  template <class V, class F>
  V mutate_or_create(std::span<const uint8_t> key, MemoryArena& arena, F&& updater) {
    return mutate_or_create_hashed<V>(key, hash_key(key), arena, std::forward<F>(updater));
  }

  // The hash the table files the key under (cut to MAX_KEY_LEN first).
  static uint32_t hash_key(std::span<const uint8_t> key) {
    if (key.size() > MAX_KEY_LEN) key = key.first(MAX_KEY_LEN);
    return murmurhash2(key);
  }

  // mutate_or_create with the key's hash_key given.
  template <class V, class F>
  V mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t hash, MemoryArena& arena,
                            F&& updater) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (len_ * 2 >= table_.size()) resize();
    if (key.size() > MAX_KEY_LEN) key = key.first(MAX_KEY_LEN);
    const auto n = static_cast<uint16_t>(key.size());
    for (uint32_t bucket = hash + 1;; ++bucket) {
      KeyValue& kv = table_[bucket & mask_];
      if (!kv.is_not_empty_ref()) {
        V value = updater(std::optional<V>());
        const ArenaAddr entry = arena.allocate(2 + n + sizeof(V));
        uint8_t* p = arena.ptr_mut(entry);
        std::memcpy(p, &n, 2);
        if (n > 0) std::memcpy(p + 2, key.data(), n);
        std::memcpy(p + 2 + n, &value, sizeof(V));
        kv = KeyValue{entry, hash};
        ++len_;
        return value;
      }
      if (kv.hash == hash) {
        const uint8_t* p = arena.ptr(kv.entry_addr);
        uint16_t stored_len;
        std::memcpy(&stored_len, p, 2);
        if (fast_short_slice_compare(std::span<const uint8_t>(p + 2, stored_len), key)) {
          const ArenaAddr value_addr = kv.entry_addr + 2 + stored_len;
          V value = updater(std::optional<V>(arena.copy_out<V>(value_addr)));
          arena.copy_in(value_addr, value);
          return value;
        }
      }
    }
  }

  // The value of the key (given with its hash_key), if it is in the table.
  // Changes nothing.
  template <class V>
  std::optional<V> find_hashed(std::span<const uint8_t> key, uint32_t hash,
                               const MemoryArena& arena) const {
    static_assert(std::is_trivially_copyable_v<V>);
    if (key.size() > MAX_KEY_LEN) key = key.first(MAX_KEY_LEN);
    for (uint32_t bucket = hash + 1;; ++bucket) {
      const KeyValue& kv = table_[bucket & mask_];
      if (!kv.is_not_empty_ref()) return std::nullopt;
      if (kv.hash == hash) {
        const uint8_t* p = arena.ptr(kv.entry_addr);
        uint16_t stored_len;
        std::memcpy(&stored_len, p, 2);
        if (fast_short_slice_compare(std::span<const uint8_t>(p + 2, stored_len), key)) {
          return arena.copy_out<V>(kv.entry_addr + 2 + stored_len);
        }
      }
    }
  }

  // Cache hints for a write to come, which change nothing: the first
  // bucket of a hash, and the entry that the first buckets holding the hash
  // point at (entry_len bytes: 2 + key length + value size).
  void prefetch_bucket(uint32_t hash) const { __builtin_prefetch(&table_[(hash + 1) & mask_]); }
  void prefetch_entry(uint32_t hash, size_t entry_len, const MemoryArena& arena) const {
    constexpr uint32_t MAX_PROBES = 4;
    for (uint32_t bucket = hash + 1; bucket != hash + 1 + MAX_PROBES; ++bucket) {
      const KeyValue& kv = table_[bucket & mask_];
      if (!kv.is_not_empty_ref()) return;
      if (kv.hash == hash) {
        const uint8_t* p = arena.ptr(kv.entry_addr);
        __builtin_prefetch(p, 1);
        __builtin_prefetch(p + entry_len - 1, 1);
        return;
      }
    }
  }

  // The occupied buckets in bucket order (no meaningful order), each as its
  // key and the address of its value. Views valid as long as the arena.
  class Iterator {
   public:
    using value_type = std::pair<std::span<const uint8_t>, ArenaAddr>;
    using difference_type = std::ptrdiff_t;

    Iterator(const SharedArenaHashMap* map, const MemoryArena* arena, size_t bucket)
        : map_(map), arena_(arena), bucket_(bucket) {
      skip_empty();
    }
    value_type operator*() const {
      const KeyValue& kv = map_->table_[bucket_];
      const uint8_t* p = arena_->ptr(kv.entry_addr);
      uint16_t n;
      std::memcpy(&n, p, 2);
      return {std::span<const uint8_t>(p + 2, n), kv.entry_addr + 2 + n};
    }
    Iterator& operator++() {
      ++bucket_;
      skip_empty();
      return *this;
    }
    bool operator==(const Iterator& other) const { return bucket_ == other.bucket_; }

   private:
    void skip_empty() {
      while (bucket_ < map_->table_.size() && !map_->table_[bucket_].is_not_empty_ref()) {
        ++bucket_;
      }
    }
    const SharedArenaHashMap* map_;
    const MemoryArena* arena_;
    size_t bucket_;
  };
  struct Range {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };
  Range iter(const MemoryArena& arena) const {
    return Range{Iterator(this, &arena, 0), Iterator(this, &arena, table_.size())};
  }

 private:
  explicit SharedArenaHashMap(size_t num_buckets)
      : table_(num_buckets), mask_(static_cast<uint32_t>(num_buckets - 1)) {}

  // Doubles the table (to 8 at least) and re-inserts every entry by its
  // stored hash; no key is read again.
  void resize() {
    size_t new_len = table_.size() * 2;
    if (new_len < 8) new_len = 8;
    Buckets old(new_len);
    old.swap(table_);
    mask_ = static_cast<uint32_t>(new_len - 1);
    for (size_t i = 0; i < old.size(); ++i) {
      const KeyValue& kv = old[i];
      if (!kv.is_not_empty_ref()) continue;
      for (uint32_t bucket = kv.hash + 1;; ++bucket) {
        KeyValue& slot = table_[bucket & mask_];
        if (!slot.is_not_empty_ref()) {
          slot = kv;
          break;
        }
      }
    }
  }

  Buckets table_;   // a power of two of buckets
  uint32_t mask_;   // buckets - 1
  size_t len_ = 0;  // occupied buckets
};

// A table together with the arena of its entries.
class ArenaHashMap {
 public:
  // 4 buckets and a one-page arena.
  ArenaHashMap() : ArenaHashMap(4) {}
  // A one-page arena and a table of with_capacity(capacity) buckets.
  static ArenaHashMap with_capacity(size_t capacity) { return ArenaHashMap(capacity); }

  template <class V, class F>
  V mutate_or_create(std::span<const uint8_t> key, F&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<F>(updater));
  }

  template <class V, class F>
  V mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t hash, F&& updater) {
    return map_.mutate_or_create_hashed<V>(key, hash, arena_, std::forward<F>(updater));
  }
  template <class V>
  std::optional<V> find_hashed(std::span<const uint8_t> key, uint32_t hash) const {
    return map_.find_hashed<V>(key, hash, arena_);
  }
  static uint32_t hash_key(std::span<const uint8_t> key) {
    return SharedArenaHashMap::hash_key(key);
  }
  void prefetch_bucket(uint32_t hash) const { map_.prefetch_bucket(hash); }
  void prefetch_entry(uint32_t hash, size_t entry_len) const {
    map_.prefetch_entry(hash, entry_len, arena_);
  }

  SharedArenaHashMap::Range iter() const { return map_.iter(arena_); }
  size_t len() const { return map_.len(); }
  bool is_empty() const { return map_.is_empty(); }
  size_t num_buckets() const { return map_.num_buckets(); }
  // Table bytes plus the arena's pages.
  size_t memory_usage() const { return map_.memory_usage() + arena_.memory_usage(); }

  // The arena of the entries, where the values are read (at the addresses
  // that iteration gives) and, for recorders, updated.
  const MemoryArena& arena() const { return arena_; }
  MemoryArena& arena() { return arena_; }

 private:
  explicit ArenaHashMap(size_t capacity) : map_(SharedArenaHashMap::with_capacity(capacity)) {}

  SharedArenaHashMap map_;
  MemoryArena arena_;
};

}  // namespace kestrix_stacker
