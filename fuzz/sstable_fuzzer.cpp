// Opens arbitrary bytes as a sorted string table of either flavour and reads
// all of it: a full stream, a bounded and filtered stream, key and ordinal
// lookups. Every failure must come back as an error value.
// links: kestrix_sstable
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kestrix_common/file_slice.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_sstable/dictionary.h"

namespace {

using kestrix_sstable::Dictionary;
using kestrix_sstable::KeyBound;

// Keys taken from the input itself, so that lookups hit blocks that exist.
std::span<const uint8_t> probe(std::span<const uint8_t> data, size_t seed) {
  if (data.empty()) return data;
  const size_t start = seed % data.size();
  const size_t len = std::min<size_t>(data.size() - start, 1 + seed % 13);
  return data.subspan(start, len);
}

template <class SST>
void exercise(std::span<const uint8_t> data) {
  const kestrix_common::FileSlice slice(kestrix_common::SharedBytes::copy_of(data));
  auto dict = Dictionary<SST>::open(slice);
  if (dict.is_err()) return;

  if (auto all = dict->stream(); all.is_ok()) {
    uint64_t n = 0;
    while (all->advance()) {
      (void)all->key();
      (void)all->value();
      (void)all->term_ord();
      ++n;
    }
    (void)all->status();
  }

  const auto lo = probe(data, 7);
  const auto hi = probe(data, 1234567);
  auto search = dict->search(kestrix_fst::Subsequence("ab"));
  search.ge(lo).lt(hi).limit(data.size() % 50);
  if (auto filtered = search.into_stream(); filtered.is_ok()) {
    while (filtered->advance()) {
    }
    (void)filtered->status();
  }

  (void)dict->term_ord_or_next(lo);
  (void)dict->term_ord_or_next(hi);
  (void)dict->term_bounds_to_ord(KeyBound::excluded(lo), KeyBound::included(hi));
  std::vector<uint8_t> key;
  const uint64_t count = dict->key_count();
  for (const uint64_t ord : {uint64_t{0}, count / 2, count == 0 ? 0 : count - 1}) {
    (void)dict->ord_to_term(ord, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  exercise<kestrix_sstable::VoidSSTable>(bytes);
  exercise<kestrix_sstable::RangeSSTable>(bytes);
  return 0;
}
