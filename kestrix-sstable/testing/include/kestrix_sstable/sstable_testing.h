// Helpers shared by the sorted string table's tests: write tables into
// memory, open them, collect streams, and build bytes by hand.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrix_common/bytes.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kestrix_sstable/dictionary.h"
#include "kestrix_sstable/writer.h"
#include "kx/assert.h"

namespace kestrix_sstable::testutil {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> as_span(const std::string& s) {
  return kestrix_common::as_bytes(s);
}
inline std::span<const uint8_t> as_span(const Bytes& b) { return b; }

inline std::string as_string(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A keys-only table of the keys (in increasing order).
template <class Container>
Bytes void_table(const Container& keys) {
  Bytes out;
  Writer<VoidSSTable, kestrix_common::VecWriter> writer{kestrix_common::VecWriter(out)};
  for (const auto& key : keys) KX_ASSERT(writer.insert(as_span(key)).is_ok());
  KX_ASSERT(std::move(writer).finish().is_ok());
  return out;
}

// A range table of (key, range) pairs in key order.
template <class Container>
Bytes range_table(const Container& entries) {
  Bytes out;
  Writer<RangeSSTable, kestrix_common::VecWriter> writer{kestrix_common::VecWriter(out)};
  for (const auto& [key, range] : entries) KX_ASSERT(writer.insert(as_span(key), range).is_ok());
  KX_ASSERT(std::move(writer).finish().is_ok());
  return out;
}

inline kestrix_common::FileSlice slice_of(const Bytes& bytes) {
  return kestrix_common::FileSlice(kestrix_common::SharedBytes(bytes));
}

template <class SST>
Dictionary<SST> open(const Bytes& bytes) {
  auto dict = Dictionary<SST>::open(slice_of(bytes));
  KX_ASSERT_MSG(dict.is_ok(), "test table does not open");
  return std::move(dict).value();
}

inline void put_le(Bytes& out, uint64_t v, size_t n) { kestrix_common::append_le(v, n, out); }

// A framed block stored as is: u32 payload length + 1, flag 0, payload.
inline Bytes stored_block(const Bytes& payload) {
  Bytes out;
  put_le(out, payload.size() + 1, 4);
  out.push_back(0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Everything a stream yields: (key, ordinal) pairs, or the error text.
template <class S>
kx::IoResult<std::vector<std::pair<std::string, uint64_t>>> collect(S& stream) {
  std::vector<std::pair<std::string, uint64_t>> out;
  while (stream.advance()) out.emplace_back(as_string(stream.key()), stream.term_ord());
  KX_TRY(stream.status());
  return out;
}

}  // namespace kestrix_sstable::testutil

namespace kestrix_sstable::testutil {

// The same table with a version-2 index: the data blocks of a version-3
// table, then the index as table blocks whose keys are the blocks' last keys
// and whose values are the blocks' addresses, split into two index blocks
// after `split` entries (the second one's first key shares bytes with the
// first one's last key), then the 20-byte trailer of version 2.
inline Bytes to_v2(const Bytes& v3_table, size_t split) {
  const Dictionary<VoidSSTable> dict = open<VoidSSTable>(v3_table);
  const SSTableIndex& index = dict.core().index();
  std::vector<BlockAddr> addrs;
  for (uint64_t b = 0;; ++b) {
    const auto addr = index.get_block(b);
    if (!addr || (index.is_single_block() && b > 0)) break;
    addrs.push_back(*addr);
  }
  std::vector<Bytes> last_keys;
  for (size_t b = 0; b < addrs.size(); ++b) {
    const uint64_t last_ord =
        b + 1 < addrs.size() ? addrs[b + 1].first_ordinal - 1 : dict.key_count() - 1;
    Bytes key;
    KX_ASSERT(dict.ord_to_term(last_ord, key).is_ok());
    last_keys.push_back(key);
  }
  const uint64_t index_offset = addrs.back().byte_range.end + 4;
  Bytes out(v3_table.begin(), v3_table.begin() + index_offset);
  Bytes prev;
  const auto index_block = [&](size_t from, size_t to) {
    Bytes payload;
    vint::serialize_into_vec(to - from, payload);
    vint::serialize_into_vec(addrs[from].byte_range.start, payload);
    uint64_t ord = 0;
    for (size_t b = from; b < to; ++b) {
      vint::serialize_into_vec(addrs[b].byte_range.len(), payload);
      vint::serialize_into_vec(addrs[b].first_ordinal - ord, payload);
      ord = addrs[b].first_ordinal;
    }
    for (size_t b = from; b < to; ++b) {
      const Bytes& key = last_keys[b];
      size_t keep = 0;
      while (keep < prev.size() && keep < key.size() && prev[keep] == key[keep]) ++keep;
      detail::append_key_header(keep, key.size() - keep, payload);
      payload.insert(payload.end(), key.begin() + keep, key.end());
      prev = key;
    }
    const Bytes block = stored_block(payload);
    out.insert(out.end(), block.begin(), block.end());
  };
  index_block(0, split);
  index_block(split, addrs.size());
  put_le(out, index_offset, 8);
  put_le(out, dict.key_count(), 8);
  put_le(out, 2, 4);
  return out;
}

}  // namespace kestrix_sstable::testutil
