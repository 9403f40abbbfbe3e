// Builds a transducer from keys and values cut out of the input, then checks
// every lookup and streams against a std::map. Input: a run of records, each
// a length byte (key length = byte % 24), the key bytes and a selector byte
// for the value's size, then the value bytes.
// links: kestrix_fst kestrix_common kx_support
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kestrix_common/io.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_fst/inner_map.h"

namespace {

using kestrix_fst::raw::Fst;
using Items = std::vector<std::pair<std::string, uint64_t>>;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class S>
Items collect(S stream) {
  Items out;
  while (stream.advance()) {
    out.emplace_back(std::string(stream.key().begin(), stream.key().end()), stream.value());
  }
  check(stream.status().is_ok());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, uint64_t> entries;
  std::vector<std::string> probes{""};
  size_t i = 0;
  while (i < size) {
    const size_t len_byte = data[i++];
    const size_t len = std::min<size_t>(len_byte % 24, size - i);
    std::string key(reinterpret_cast<const char*>(data + i), len);
    i += len;
    uint64_t value = 0;
    if (i < size) {
      const size_t width_byte = data[i++];
      const size_t width = std::min<size_t>(width_byte % 9, size - i);
      for (size_t b = 0; b < width; ++b) value |= uint64_t{data[i++]} << (8 * b);
    }
    probes.push_back(key);
    entries[std::move(key)] = value;
  }

  std::vector<uint8_t> bytes;
  auto builder =
      kestrix_fst::MapBuilder<kestrix_common::VecWriter>::create(kestrix_common::VecWriter(bytes));
  check(builder.is_ok());
  const std::string* previous = nullptr;
  for (const auto& [key, value] : entries) {
    check(builder->insert(key, value).is_ok());
    if (previous != nullptr) {
      // Out of order and duplicate keys are refused and change nothing.
      check(builder->insert(*previous, 1).is_err());
      check(builder->insert(key, 1).is_err());
    }
    previous = &key;
  }
  check(std::move(builder).value().finish().is_ok());

  auto fst = Fst::open(kestrix_common::SharedBytes(std::move(bytes)));
  check(fst.is_ok());
  check(fst->key_count() == entries.size());
  const auto lookup = [&](const std::string& key) -> std::optional<uint64_t> {
    const auto it = entries.find(key);
    return it == entries.end() ? std::nullopt : std::optional(it->second);
  };
  for (const std::string& p : probes) {
    check(fst->get(p) == lookup(p));
    check(fst->get(p + '\x7F') == lookup(p + '\x7F'));
    if (!p.empty()) check(fst->get(p.substr(0, p.size() - 1)) == lookup(p.substr(0, p.size() - 1)));
  }
  check(collect(fst->stream()) == Items(entries.begin(), entries.end()));

  // Bounds from pairs of probes, included on one side and excluded on the other.
  for (size_t p = 0; p + 1 < probes.size() && p < 8; ++p) {
    const std::string& lo = probes[p];
    const std::string& hi = probes[p + 1];
    Items want;
    for (const auto& [key, value] : entries) {
      if (key >= lo && key < hi) want.emplace_back(key, value);
    }
    check(collect(fst->range().ge(lo).lt(hi).into_stream()) == want);
    Items want2;
    for (const auto& [key, value] : entries) {
      if (key > lo && key <= hi && key.find('a') != std::string::npos)
        want2.emplace_back(key, value);
    }
    check(collect(fst->search(kestrix_fst::Subsequence("a")).gt(lo).le(hi).into_stream()) == want2);
  }
  return 0;
}
