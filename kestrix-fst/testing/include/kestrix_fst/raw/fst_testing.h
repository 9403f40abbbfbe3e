// Helpers shared by the transducer's tests: build into memory, open, collect.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestrix_common/io.h"
#include "kestrix_fst/raw/build.h"
#include "kestrix_fst/raw/fst.h"
#include "kx/assert.h"

namespace kestrix_fst::raw::testutil {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The transducer of the keys (in increasing order) with their values.
template <class Container>
Bytes build(const Container& entries) {
  Bytes out;
  auto builder = Builder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(out));
  KX_ASSERT(builder.is_ok());
  for (const auto& [key, value] : entries) {
    KX_ASSERT(builder->insert(as_span(key), value).is_ok());
  }
  KX_ASSERT(std::move(builder).value().finish().is_ok());
  return out;
}

inline Fst open(const Bytes& bytes) {
  auto fst = Fst::open(kestrix_common::SharedBytes(bytes));
  KX_ASSERT(fst.is_ok());
  return std::move(fst).value();
}

inline Fst build_fst(const std::map<std::string, uint64_t>& entries) {
  return open(build(entries));
}

// A transducer whose nodes share their children: `levels` nodes of two
// transitions, 'a' and 'b', both to the node below (the lowest to the final
// node without transitions), after `padding` bytes that no node uses. It holds
// the 2^levels keys of a and b of that length, and the output of each is its
// rank (b at level k adds 2^k), but the trailer claims `key_count` keys.
inline Bytes shared_children_fst(int levels, uint64_t key_count, size_t padding = 0) {
  Bytes out(16, 0);
  out[0] = 2;  // version 2, type 0
  out.resize(16 + padding, 0);
  auto put = [&](uint64_t v, uint8_t n) {
    for (uint8_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  uint64_t below = 0;  // the final node without transitions
  for (int level = 0; level < levels; ++level) {
    const uint64_t b_output = uint64_t{1} << level;
    const uint64_t start = out.size();
    const uint64_t delta = below == 0 ? 0 : start - below;
    const uint8_t osize = pack_size(b_output);
    const uint8_t tsize = pack_size(delta);
    // From the node's first byte: outputs, deltas and inputs, each from the
    // last transition to the first, then the sizes and the state byte.
    put(b_output, osize);
    put(0, osize);
    put(delta, tsize);
    put(delta, tsize);
    out.push_back('b');
    out.push_back('a');
    out.push_back(static_cast<uint8_t>(tsize << 4 | osize));
    below = out.size();
    out.push_back(0x02);  // Many, not final, two transitions
  }
  put(key_count, 8);
  put(below, 8);
  return out;
}

// Everything a stream yields.
template <class S>
std::vector<std::pair<std::string, uint64_t>> collect(S stream) {
  std::vector<std::pair<std::string, uint64_t>> out;
  while (stream.advance()) {
    out.emplace_back(std::string(stream.key().begin(), stream.key().end()), stream.value());
  }
  return out;
}

}  // namespace kestrix_fst::raw::testutil
