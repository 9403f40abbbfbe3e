// Helpers shared by the transducer's tests: build into memory, open, collect.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kestrix_common/io.h"
#include "kestrix_fst/inner_map.h"
#include "kx/assert.h"

namespace kestrix_fst::testutil {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The transducer of the keys (in increasing order) with their values.
template <class Container>
Bytes build(const Container& entries) {
  Bytes out;
  auto builder = MapBuilder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(out));
  KX_ASSERT(builder.is_ok());
  for (const auto& [key, value] : entries) {
    KX_ASSERT(builder->insert(as_span(key), value).is_ok());
  }
  KX_ASSERT(std::move(builder).value().finish().is_ok());
  return out;
}

inline raw::Fst open(const Bytes& bytes) {
  auto fst = raw::Fst::open(kestrix_common::SharedBytes(bytes));
  KX_ASSERT(fst.is_ok());
  return std::move(fst).value();
}

inline raw::Fst build_fst(const std::map<std::string, uint64_t>& entries) {
  return open(build(entries));
}

// Everything a stream yields.
template <class S>
std::vector<std::pair<std::string, uint64_t>> collect(S stream) {
  std::vector<std::pair<std::string, uint64_t>> out;
  while (auto item = stream.next()) {
    out.emplace_back(std::string(item->first.begin(), item->first.end()), item->second);
  }
  return out;
}

}  // namespace kestrix_fst::testutil
