// Helpers shared by the term dictionary's tests: contiguous term infos,
// dictionaries built into memory from a std::map, and the items of streams.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrix/termdict/termdict.h"
#include "kestrix_common/io.h"
#include "kestrix_fst/raw/fst_testing.h"
#include "kx/assert.h"

namespace kestrix::postings {
inline void PrintTo(const TermInfo& info, std::ostream* os) { *os << info.debug(); }
}  // namespace kestrix::postings

namespace kestrix::termdict::testutil {

using Bytes = std::vector<uint8_t>;
using Entries = std::map<Bytes, TermInfo>;
// A streamed term: key, ordinal, term info.
using Item = std::tuple<Bytes, TermOrdinal, TermInfo>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives each key of the map a term info that follows the previous one, with
// random lengths below 2^max_len_bits.
inline void fill_term_infos(Entries& entries, std::mt19937_64& rng, int max_len_bits = 16) {
  uint64_t p = 0, q = 0;
  for (auto& [key, info] : entries) {
    const uint64_t pl = rng() % (uint64_t{1} << (rng() % (max_len_bits + 1)));
    const uint64_t ql = rng() % 3 == 0 ? 0 : rng() % (uint64_t{1} << (rng() % (max_len_bits + 1)));
    info = TermInfo{static_cast<uint32_t>(rng() >> (32 + rng() % 32)), {p, p + pl}, {q, q + ql}};
    p += pl;
    q += ql;
  }
}

// The keys (in increasing order) with consecutive small term infos.
inline Entries entries_of(std::initializer_list<std::string_view> keys) {
  Entries entries;
  uint64_t p = 0;
  for (std::string_view key : keys) {
    entries[bytes_of(key)] = TermInfo{static_cast<uint32_t>(key.size() + 1), {p, p + 3}, {0, 0}};
    p += 3;
  }
  return entries;
}

// A dictionary file (with its type word) holding the entries.
inline Bytes build_dict(const Entries& entries) {
  Bytes out;
  auto builder =
      TermDictionaryBuilder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(out));
  KX_ASSERT(builder.is_ok());
  for (const auto& [key, info] : entries) {
    KX_ASSERT(builder->insert_key(key).is_ok());
    KX_ASSERT(builder->insert_value(info).is_ok());
  }
  KX_ASSERT(std::move(builder).value().finish().is_ok());
  return out;
}

inline TermDictionary open_dict(const Bytes& bytes) {
  auto dict = TermDictionary::open(kestrix_common::FileSlice(kestrix_common::SharedBytes(bytes)));
  KX_ASSERT(dict.is_ok());
  return std::move(dict).value();
}

// A transducer whose nodes share their children (the transducer's tests
// build the same shape).
using kestrix_fst::raw::testutil::shared_children_fst;

// A dictionary file (with its type word) of the transducer bytes and a store
// of num_terms small consecutive term infos.
inline Bytes dict_of_fst(const Bytes& fst, uint64_t num_terms) {
  fst_termdict::TermInfoStoreWriter writer;
  for (uint64_t t = 0; t < num_terms; ++t) {
    KX_ASSERT(writer.write_term_info(TermInfo{1, {t, t + 1}, {0, 0}}).is_ok());
  }
  Bytes store;
  kestrix_common::VecWriter store_out(store);
  KX_ASSERT(writer.serialize(store_out).is_ok());
  Bytes out = fst;
  out.insert(out.end(), store.begin(), store.end());
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(store.size(), 8);
  put(1, 4);  // format version
  put(1, 4);  // dictionary type Fst
  return out;
}

// Every item of a stream; the stream must end without error.
template <class S>
std::vector<Item> collect(S&& stream) {
  std::vector<Item> out;
  while (stream.advance()) {
    out.emplace_back(Bytes(stream.key().begin(), stream.key().end()), stream.term_ord(),
                     stream.value());
  }
  KX_ASSERT(stream.status().is_ok());
  return out;
}

// The items of the entries for which keep(key) holds, with their ranks.
template <class Keep>
std::vector<Item> reference_items(const Entries& entries, Keep keep) {
  std::vector<Item> out;
  TermOrdinal ord = 0;
  for (const auto& [key, info] : entries) {
    if (keep(key)) out.emplace_back(key, ord, info);
    ++ord;
  }
  return out;
}

}  // namespace kestrix::termdict::testutil
