// Postings made from the input (doc gaps, frequencies, positions), written
// through the postings serializer in memory for each record option, must
// read back equal: documents, frequencies and positions by advance, and the
// documents found by seek.
// links: kestrix kestrix_testing
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kestrix/postings/postings_testing.h"
#include "kestrix/postings/segment_postings.h"

namespace {

using kestrix::DocId;
using kestrix::END_OF_DOCS;
using kestrix::postings::testutil::TestTerm;
using kestrix::schema::IndexRecordOption;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Three bytes per document: a gap (12 bits, a large jump when its top
  // bit is set), a frequency and a position step.
  TestTerm term{"t", {}, {}, {}, true};
  uint64_t doc = 0;
  size_t num_positions = 0;
  for (size_t i = 0; i + 3 <= size && term.docs.size() < 3000; i += 3) {
    const uint32_t gap = data[i] | (uint32_t{data[i + 1]} & 0x0F) << 8;
    doc += (data[i + 1] & 0x80) != 0 ? uint64_t{gap} << 12 : gap;
    if (!term.docs.empty()) doc += 1;  // strictly increasing
    if (doc >= END_OF_DOCS) break;
    term.docs.push_back(static_cast<DocId>(doc));
    // Large frequencies now and then, positions held to some 20,000 in all.
    uint32_t tf = 1 + ((data[i + 2] & 0x80) != 0 ? data[i + 2] * 3u : data[i + 2] % 4u);
    if (num_positions > 20000) tf = 1;
    num_positions += tf;
    term.tfs.push_back(tf);
    std::vector<uint32_t> positions;
    uint32_t position = data[i];
    for (uint32_t k = 0; k < tf; ++k) {
      positions.push_back(position);
      position += 1 + (data[i + 2] >> (k % 8)) % 5;
    }
    term.positions.push_back(positions);
  }
  for (IndexRecordOption option : {IndexRecordOption::Basic, IndexRecordOption::WithFreqs,
                                   IndexRecordOption::WithFreqsAndPositions}) {
    TestTerm t = term;
    if (!kestrix::schema::has_positions(option)) t.positions.clear();
    const auto w = kestrix::postings::testutil::write_postings(option, {t});
    auto p = kestrix::postings::read_postings_from_terminfo(w.postings_data, w.positions_data,
                                                            option, w.term_infos[0], option);
    check(p.is_ok());
    std::vector<uint32_t> positions;
    for (size_t i = 0; i < t.docs.size(); ++i) {
      check(p->doc() == t.docs[i]);
      check(p->term_freq() == (kestrix::schema::has_freq(option) ? t.tfs[i] : 1));
      if (kestrix::schema::has_positions(option)) {
        positions.clear();
        p->append_positions_with_offset(0, positions);
        check(positions == t.positions[i]);
      }
      p->advance();
    }
    check(p->doc() == END_OF_DOCS && p->status().is_ok());
    auto s = kestrix::postings::read_postings_from_terminfo(w.postings_data, w.positions_data,
                                                            option, w.term_infos[0], option);
    check(s.is_ok());
    for (size_t i = 0; i < size && i < 50; ++i) {
      const auto target =
          static_cast<DocId>(std::min<uint64_t>(uint64_t{s->doc()} + data[i] * 97u, END_OF_DOCS));
      const auto it = std::lower_bound(t.docs.begin(), t.docs.end(), target);
      check(s->seek(target) == (it == t.docs.end() ? END_OF_DOCS : *it));
    }
  }
  return 0;
}
