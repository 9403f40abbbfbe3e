// Opens any bytes as a field's term dictionary (with and without the
// dictionary-type word) and reads it every way a search or a merge does:
// lookups by key and ordinal, bounded and automaton streams with their term
// infos, and a merge. Damaged input must give errors or answers, never a
// crash, an out-of-bounds read or a hang.
// links: kestrix kestrix_fst kestrix_bitpacker kestrix_common kx_support
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrix/termdict/termdict.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_fst/automaton.h"

namespace {

namespace td = kestrix::termdict;

// Advances at most `limit` times, reading what a caller reads.
template <class S>
void drain(S& stream, size_t limit) {
  for (size_t n = 0; n < limit && stream.advance(); ++n) {
    (void)stream.key();
    (void)stream.term_ord();
    (void)stream.value();
  }
  (void)stream.status();
}

template <class S>
void drain_opened(kx::IoResult<S> stream, size_t limit) {
  if (stream.is_ok()) drain(stream.value(), limit);
}

void exercise(const td::fst_termdict::TermDictionary& dict, const uint8_t* data, size_t size) {
  std::vector<std::string> probes{""};
  for (size_t i = 0; i + 1 < size && probes.size() < 16; i += 11) {
    probes.emplace_back(reinterpret_cast<const char*>(data + i),
                        std::min<size_t>(size - i, 1 + i % 6));
  }
  for (const std::string& p : probes) {
    (void)dict.term_ord(p);
    (void)dict.get(p);
  }
  const uint64_t n = dict.num_terms();
  for (const uint64_t ord :
       {uint64_t{0}, n / 2, n > 0 ? n - 1 : 0, n, uint64_t{255}, uint64_t{256}}) {
    (void)dict.term_info_from_ord(ord);
  }

  drain_opened(dict.stream(), 2048);
  drain_opened(dict.range().ge(probes[probes.size() / 2]).lt(probes.back()).into_stream(), 512);
  drain_opened(dict.range().gt(probes.back()).le(probes[probes.size() / 2]).into_stream(), 512);
  drain_opened(dict.search(kestrix_fst::Subsequence("e")).into_stream(), 512);
  drain_opened(dict.search(kestrix_fst::Str(probes.back())).into_stream(), 4);

  auto first = dict.stream();
  auto second = dict.range().ge(probes.back()).into_stream();
  if (first.is_ok() && second.is_ok()) {
    std::vector<td::TermStreamer<>> streams;
    streams.push_back(std::move(first).value());
    streams.push_back(std::move(second).value());
    td::TermMerger merger(std::move(streams));
    for (size_t i = 0; i < 1024 && merger.advance(); ++i) {
      for (const td::SegmentTermOrdinal& at : merger.matching_segments()) {
        (void)merger.term_info(at.segment_ord, at.term_ord);
      }
    }
    (void)merger.status();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A buffer of its own, so that reads past the end are caught.
  const kestrix_common::FileSlice slice(kestrix_common::SharedBytes::copy_of({data, size}));
  if (auto dict = td::TermDictionary::open(slice); dict.is_ok()) exercise(*dict, data, size);
  if (auto dict = td::fst_termdict::TermDictionary::open(slice); dict.is_ok()) {
    exercise(*dict, data, size);
  }
  return 0;
}
