// Opens any bytes as a transducer and reads it every way a user can: lookups,
// bounded and automaton streams, a union, and its decoded form where the
// bytes give one. Damaged input must give an error
// or answers, never a crash, an out-of-bounds read or a hang. An input that
// starts with "S!" describes instead a transducer whose nodes share their
// children (2^levels paths in a few bytes), with a stated key count and a
// few bytes changed; its streams run to their end, which must come soon.
// links: kestrix_fst kestrix_fst_testing kestrix_common kx_support
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrix_common/byte_order.h"
#include "kestrix_common/file_slice.h"
#include "kestrix_fst/automaton.h"
#include "kestrix_fst/inner_map.h"
#include "kestrix_fst/raw/fst_testing.h"

namespace {

using kestrix_fst::raw::Fst;

// Pulls at most `limit` keys.
template <class S>
void drain(S& stream, size_t limit) {
  for (size_t n = 0; n < limit && stream.advance(); ++n) {
  }
}
template <class S>
void drain(kestrix_fst::raw::StreamUnion<S>& merged, size_t limit) {
  for (size_t n = 0; n < limit && merged.next().has_value(); ++n) {
  }
}

// Pulls every key; the stream's own bound must end it.
template <class S>
void drain_all(S& stream) {
  while (stream.advance()) {
  }
  (void)stream.status();
}

// From "S!", levels (1 byte), key count (2 bytes), padding (1 byte), then
// pairs (offset, byte) written over the built bytes: a chain of Many nodes
// whose transitions all lead to the node below.
std::vector<uint8_t> shared_children(const uint8_t* data, size_t size) {
  const int levels = 1 + data[2] % 48;
  const uint64_t key_count = data[3] | uint64_t{data[4]} << 8;
  std::vector<uint8_t> out =
      kestrix_fst::raw::testutil::shared_children_fst(levels, key_count, data[5]);
  for (size_t i = 6; i + 1 < size; i += 2) out[data[i] % out.size()] = data[i + 1];
  return out;
}

void run_to_the_end(const Fst& fst) {
  auto all = fst.stream();
  drain_all(all);
  auto range = fst.range().ge("ab").lt("bb").into_stream();
  drain_all(range);
  auto nothing = fst.search(kestrix_fst::Subsequence("c")).into_stream();
  drain_all(nothing);
  auto prefix = fst.search(kestrix_fst::Str("ab")).into_stream();
  drain_all(prefix);
  // Decoded, as far as the counts allow, the streams without bounds read it.
  if (fst.decoded() != nullptr) {
    auto decoded = fst.stream();
    drain_all(decoded);
    auto decoded_nothing = fst.search(kestrix_fst::Subsequence("c")).into_stream();
    drain_all(decoded_nothing);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 6 && data[0] == 'S' && data[1] == '!') {
    auto crafted = Fst::open(kestrix_common::SharedBytes(shared_children(data, size)));
    if (crafted.is_ok()) run_to_the_end(*crafted);
    return 0;
  }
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
    (void)fst->get_checked(kestrix_common::as_bytes(p));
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

  if (fst->decoded() != nullptr) {
    auto decoded = fst->stream();
    drain(decoded, 4096);
    auto decoded_sub = fst->search(kestrix_fst::Subsequence("ta")).into_stream();
    drain(decoded_sub, 1024);
  }
  return 0;
}
