// Opens random bytes as a document store (the bytes before the file footer)
// and reads it every way the engine does: lookups, the layer-0 walk and the
// raw walk with and without an alive set. Nothing may crash or read outside
// the input; a document found by lookup and by the walk has the same bytes.
// links: kestrix
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "kestrix/fastfield/alive_bitset.h"
#include "kestrix/store/reader.h"

namespace {

using kestrix::DocId;
using kestrix::fastfield::AliveBitSet;
using kestrix::store::Checkpoint;
using kestrix::store::CheckpointStream;
using kestrix::store::RawDocStream;
using kestrix::store::StoreReader;
using kestrix_common::FileSlice;
using kestrix_common::SharedBytes;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t MAX_DOCS = 4096;

// The documents of the raw walk, by id, until an error or MAX_DOCS.
std::map<DocId, std::vector<uint8_t>> walk(const StoreReader& reader,
                                           std::optional<AliveBitSet> alive) {
  std::map<DocId, std::vector<uint8_t>> docs;
  RawDocStream stream = reader.iter_raw(std::move(alive));
  std::optional<DocId> previous;
  while (docs.size() < MAX_DOCS && stream.advance()) {
    check(!previous.has_value() || *previous < stream.doc());
    previous = stream.doc();
    const auto bytes = stream.bytes().as_span();
    docs.emplace(stream.doc(), std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  return docs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto opened = StoreReader::open(FileSlice(SharedBytes::copy_of(std::span(data, size))), 2);
  if (opened.is_err()) return 0;
  const StoreReader& reader = *opened;

  std::vector<Checkpoint> layer0;
  DocId num_docs = 0;
  CheckpointStream checkpoints = reader.skip_index().checkpoints();
  while (layer0.size() < MAX_DOCS && checkpoints.advance()) {
    check(layer0.empty() || checkpoints.checkpoint().follows(layer0.back()));
    layer0.push_back(checkpoints.checkpoint());
    num_docs = layer0.back().doc_end;
  }
  (void)checkpoints.status();

  // A lookup that lands on the walk's own checkpoint reads the walk's bytes
  // (damaged upper layers may point a lookup elsewhere).
  const std::map<DocId, std::vector<uint8_t>> all = walk(reader, std::nullopt);
  size_t block = 0;
  for (DocId doc = 0; doc < 64; ++doc) {
    auto bytes = reader.document_bytes(doc);
    while (block < layer0.size() && layer0[block].doc_end <= doc) ++block;
    if (bytes.is_err() || block == layer0.size()) continue;
    check(layer0[block].doc_start <= doc);
    auto it = all.find(doc);
    if (it != all.end() && reader.skip_index().find_checkpoint(doc) == layer0[block]) {
      check(std::vector<uint8_t>(bytes->as_span().begin(), bytes->as_span().end()) == it->second);
    }
  }
  (void)reader.document_bytes(num_docs);
  (void)reader.document_bytes(UINT32_MAX);

  // Every other document deleted, then a set far larger than the store.
  for (uint32_t max_doc : {num_docs, UINT32_MAX}) {
    kestrix_common::BitSet alive_bits =
        kestrix_common::BitSet::with_max_value(std::min<uint32_t>(max_doc, 1u << 16));
    for (uint32_t d = 0; d < alive_bits.max_value(); d += 2) alive_bits.insert(d);
    const std::map<DocId, std::vector<uint8_t>> alive =
        walk(reader, AliveBitSet::from_bitset(alive_bits));
    for (const auto& [doc, bytes] : alive) check(doc % 2 == 0);
  }
  return 0;
}
