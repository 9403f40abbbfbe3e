// Opens any bytes as a transducer and reads it every way a user can: lookups,
// bounded and automaton streams, a union. Damaged input must give an error
// or answers, never a crash, an out-of-bounds read or a hang.
// links: kestrix_fst kestrix_common kx_support
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrix_common/file_slice.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_fst/inner_map.h"

namespace {

using kestrix_fst::raw::Fst;

// Pulls at most `limit` keys.
template <class S>
void drain(S& stream, size_t limit) {
  for (size_t n = 0; n < limit && stream.next().has_value(); ++n) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copy into a buffer of its own, so that reads past the end are caught.
  auto fst = Fst::open(kestrix_common::SharedBytes::copy_of({data, size}));
  if (fst.is_err()) return 0;

  // Probes: the empty key and short runs of the input's own bytes.
  std::vector<std::string> probes{""};
  for (size_t i = 0; i + 1 < size && probes.size() < 16; i += 7) {
    probes.emplace_back(reinterpret_cast<const char*>(data + i),
                        std::min<size_t>(size - i, 1 + i % 5));
  }
  for (const std::string& p : probes) {
    (void)fst->get(p);
    (void)fst->get_checked(Fst::as_bytes(p));
  }
  (void)fst->empty_final_output();

  auto all = fst->stream();
  drain(all, 4096);
  auto bounded = fst->range().ge(probes[probes.size() / 2]).lt(probes.back()).into_stream();
  drain(bounded, 1024);
  auto excluded = fst->range().gt(probes.back()).le(probes[probes.size() / 2]).into_stream();
  drain(excluded, 1024);
  auto sub = fst->search(kestrix_fst::Subsequence("ta")).into_stream();
  drain(sub, 1024);
  auto exact = fst->search(kestrix_fst::Str(probes.back())).gt("").into_stream();
  drain(exact, 16);

  std::vector<kestrix_fst::Stream<>> streams;
  streams.push_back(fst->stream());
  streams.push_back(fst->range().ge(probes.back()).into_stream());
  kestrix_fst::raw::StreamUnion<kestrix_fst::Stream<>> merged(std::move(streams));
  drain(merged, 1024);
  return 0;
}
