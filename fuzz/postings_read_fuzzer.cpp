// Opens random bytes as one term's postings and positions, with a random
// document frequency and record options, and reads them every way the
// engine does: the document walk with frequencies and positions, seeks, and
// the block walk. Nothing may crash, loop or read outside the input; what
// comes out is strictly increasing below END_OF_DOCS, at most doc_freq
// documents, and a cursor that stops early either reached the end or
// reports damage.
// links: kestrix
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "kestrix/positions/reader.h"
#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix_common/bytes.h"

namespace {

using kestrix::DocId;
using kestrix::END_OF_DOCS;
using kestrix::postings::BlockSegmentPostings;
using kestrix::postings::SegmentPostings;
using kestrix::schema::IndexRecordOption;
using kestrix_common::SharedBytes;

void check(bool ok) {
  if (!ok) std::abort();
}

IndexRecordOption option(uint8_t byte) { return static_cast<IndexRecordOption>(byte % 3); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  // Header: doc freq (u16, scaled), field option, requested option, the
  // length of the postings part; then postings bytes, positions bytes.
  const uint32_t doc_freq = kestrix_common::load_le<uint16_t>(data) % 2000;
  const IndexRecordOption field_option = option(data[2]);
  const IndexRecordOption requested = kestrix::schema::downgrade(option(data[3]), field_option);
  const size_t postings_len = kestrix_common::load_le<uint32_t>(data + 4) % (size - 8 + 1);
  const std::span<const uint8_t> rest(data + 8, size - 8);
  const SharedBytes postings = SharedBytes::copy_of(rest.first(postings_len));
  const SharedBytes positions = SharedBytes::copy_of(rest.subspan(postings_len));

  // Document walk, with positions when asked for.
  auto block = BlockSegmentPostings::open(doc_freq, postings, field_option, requested);
  if (block.is_err()) return 0;
  std::optional<kestrix::positions::PositionReader> reader;
  if (kestrix::schema::has_positions(requested)) {
    auto r = kestrix::positions::PositionReader::open(positions);
    if (r.is_ok()) reader.emplace(std::move(r).value());
  }
  SegmentPostings walk(*block, std::move(reader));
  std::vector<DocId> docs;
  std::vector<uint32_t> out;
  for (DocId doc = walk.doc(); doc != END_OF_DOCS; doc = walk.advance()) {
    check(docs.empty() || doc > docs.back());
    check(doc < END_OF_DOCS);
    docs.push_back(doc);
    check(docs.size() <= doc_freq);
    out.clear();
    walk.append_positions_with_offset(3, out);
    (void)walk.term_freq();
  }
  check(walk.advance() == END_OF_DOCS);
  check(docs.size() == doc_freq || walk.status().is_err());

  // Seeks agree with the walk as far as the walk got.
  SegmentPostings seeker(*block);
  size_t i = 0;
  for (size_t k = 0; k < rest.size() && k < 64; ++k) {
    const auto target = static_cast<DocId>(
        std::min<uint64_t>(uint64_t{seeker.doc()} + rest[k] * (1u + rest[k] % 7u), END_OF_DOCS));
    while (i < docs.size() && docs[i] < target) ++i;
    const DocId got = seeker.seek(target);
    if (got == END_OF_DOCS) break;
    check(got >= target);
    if (seeker.status().is_ok() && i < docs.size()) check(got == docs[i]);
  }
  check(seeker.seek(END_OF_DOCS) == END_OF_DOCS);

  // Block walk: the same documents, block by block (beyond where the walk
  // stopped on damaged positions, which blocks do not read).
  const bool walk_complete = walk.status().is_ok();
  size_t n = 0;
  while (!block->docs().empty()) {
    for (DocId doc : block->docs()) {
      check(n < docs.size() ? docs[n] == doc : !walk_complete);
      ++n;
    }
    block->advance();
  }
  check(n >= docs.size() && (n == docs.size() || !walk_complete));
  return 0;
}
