// Opens random bytes as one term's postings and positions, through a random
// TermInfo (document frequency and byte ranges, which may be wrong) and
// record options, and reads them every way the engine does: the document walk with frequencies and
// positions, seeks, and the block walk. Nothing may crash, loop or read outside the input; what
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
  if (size < 16) return 0;
  // Header: doc freq (u16, scaled), field option, requested option, the
  // length of the postings part, and the term's two ranges within the parts
  // (start and length, u16 each; they may run past their part). Then the
  // postings part, then the positions part.
  const uint32_t doc_freq = kestrix_common::load_le<uint16_t>(data) % 2000;
  const IndexRecordOption field_option = option(data[2]);
  const IndexRecordOption requested = option(data[3]);
  const size_t postings_len = kestrix_common::load_le<uint32_t>(data + 4) % (size - 16 + 1);
  const std::span<const uint8_t> rest(data + 16, size - 16);
  const kestrix_common::FileSlice postings(SharedBytes::copy_of(rest.first(postings_len)));
  const kestrix_common::FileSlice positions(SharedBytes::copy_of(rest.subspan(postings_len)));
  auto range = [&](const uint8_t* p, uint64_t part_len) {
    const uint64_t start = kestrix_common::load_le<uint16_t>(p) % (part_len + 2);
    const uint64_t len = kestrix_common::load_le<uint16_t>(p + 2);
    return kestrix::postings::ByteRange{start, len == 0xFFFF ? part_len : start + len};
  };
  const kestrix::postings::TermInfo info{doc_freq, range(data + 8, postings.len()),
                                         range(data + 12, positions.len())};

  // Document walk, with positions when asked for.
  auto opened = kestrix::postings::read_postings_from_terminfo(postings, positions, field_option,
                                                               info, requested);
  if (opened.is_err()) return 0;
  SegmentPostings& walk = opened.value();
  auto block = kestrix::postings::read_block_postings_from_terminfo(
      postings, field_option, info, kestrix::schema::downgrade(requested, field_option));
  check(block.is_ok());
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
