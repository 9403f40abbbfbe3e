// Helpers shared by the sorted string table's tests: write tables into
// memory, open them, collect streams, and build bytes by hand.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrix_common/file_slice.h"
#include "kestrix_common/io.h"
#include "kestrix_sstable/dictionary.h"
#include "kestrix_sstable/writer.h"
#include "kx/assert.h"

namespace kestrix_sstable::testing {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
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

inline void put_le(Bytes& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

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
  while (true) {
    KX_TRY(bool more, stream.advance());
    if (!more) return out;
    out.emplace_back(as_string(stream.key()), stream.term_ord());
  }
}

}  // namespace kestrix_sstable::testing
