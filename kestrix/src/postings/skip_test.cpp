// SkipReader::seek_far against seek, its plain walk: after every target of
// a run the two readers stand on the same entry with the same offsets, on
// skip entries of each layout, intact and damaged.
#include "kestrix/postings/skip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/schema/index_record_option.h"

namespace kestrix::postings {
namespace {

using schema::IndexRecordOption;

// Entries of `blocks` full blocks in the layout, last documents ascending
// by at least 128 and by more now and then, widths and sums varying.
std::vector<uint8_t> skip_entries(IndexRecordOption kind, size_t blocks) {
  std::vector<uint8_t> out;
  DocId last = 0;
  for (size_t b = 0; b < blocks; ++b) {
    last += (b == 0 ? 127 : 128) + static_cast<DocId>((b * 37) % 5 == 0 ? b * 11 : 0);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(last >> (8 * i)));
    out.push_back(static_cast<uint8_t>(((b * 7) % 33) | (b % 2 == 0 ? 0x40 : 0)));
    if (kind == IndexRecordOption::Basic) continue;
    out.push_back(static_cast<uint8_t>((b * 5) % 33));
    if (kind == IndexRecordOption::WithFreqsAndPositions) {
      const auto sum = static_cast<uint32_t>(128 + b * 1000 + (b % 3) * 70000);
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    }
    out.push_back(static_cast<uint8_t>(b % 200));
    out.push_back(static_cast<uint8_t>(b % 256));
  }
  return out;
}

size_t entry_len(IndexRecordOption kind) {
  switch (kind) {
    case IndexRecordOption::Basic: return 5;
    case IndexRecordOption::WithFreqs: return 8;
    case IndexRecordOption::WithFreqsAndPositions: return 12;
  }
  return 5;
}

// Everything a caller reads of the reader, written out to compare.
std::string state(const SkipReader& r) {
  const BlockInfo& i = r.block_info();
  std::string s = std::to_string(r.last_doc_in_block()) + " " +
                  std::to_string(r.last_doc_in_previous_block()) + " " +
                  std::to_string(r.remaining_docs()) + " " + std::to_string(r.byte_offset()) + " " +
                  std::to_string(r.position_offset()) + " | " + std::to_string(i.is_packed) + " " +
                  std::to_string(i.tail_num_docs) + " " + std::to_string(i.doc_num_bits) + " " +
                  std::to_string(i.strict_delta) + " " + std::to_string(i.tf_num_bits) + " " +
                  std::to_string(i.tf_sum) + " " + std::to_string(i.block_wand_fieldnorm_id) + " " +
                  std::to_string(i.block_wand_term_freq);
  if (r.error().has_value()) s += " | " + r.error()->to_string();
  return s;
}

TEST(SkipReaderTest, SeekFarStandsWhereSeekStands) {
  constexpr size_t BLOCKS = 300;
  const std::vector<std::vector<DocId>> runs = {
      {1, 2, 126, 127, 128},                    // inside the first block, then the next
      {50'000},                                 // one far jump
      {300, 301, 2'000, 2'001, 9'000, 40'000},  // near and far
      {END_OF_DOCS - 1, END_OF_DOCS},           // past every entry, into the tail
      {END_OF_DOCS},
  };
  // What each damage does to the entries' bytes (entry 150 of each layout).
  struct Damage {
    const char* name;
    void (*apply)(std::vector<uint8_t>& bytes, size_t len);
  };
  const Damage damages[] = {
      {"intact", [](std::vector<uint8_t>&, size_t) {}},
      {"out of order",
       [](std::vector<uint8_t>& b, size_t len) {
         for (size_t i = 0; i < 4; ++i) b[150 * len + i] = 0;
       }},
      {"doc width above 32", [](std::vector<uint8_t>& b, size_t len) { b[150 * len + 4] = 40; }},
      {"tf width above 32",
       [](std::vector<uint8_t>& b, size_t len) {
         if (len > 5) b[150 * len + 5] = 33;
       }},
      {"cut short", [](std::vector<uint8_t>& b, size_t len) { b.resize(150 * len + 3); }},
  };
  for (const IndexRecordOption kind : {IndexRecordOption::Basic, IndexRecordOption::WithFreqs,
                                       IndexRecordOption::WithFreqsAndPositions}) {
    for (const Damage& damage : damages) {
      std::vector<uint8_t> bytes = skip_entries(kind, BLOCKS);
      damage.apply(bytes, entry_len(kind));
      for (const std::vector<DocId>& run : runs) {
        const uint32_t doc_freq = BLOCKS * 128 + 77;
        SkipReader plain(bytes, doc_freq, kind);
        SkipReader far(bytes, doc_freq, kind);
        for (const DocId target : run) {
          SCOPED_TRACE(std::string(damage.name) + ", layout " +
                       std::to_string(static_cast<int>(kind)) + ", target " +
                       std::to_string(target));
          EXPECT_EQ(far.seek_far(target), plain.seek(target));
          EXPECT_EQ(state(far), state(plain));
        }
      }
    }
  }
}

TEST(SkipReaderTest, SeekFarOnATermOfOneBlockOrNone) {
  for (const uint32_t doc_freq : {0u, 100u, 128u, 200u}) {
    const std::vector<uint8_t> bytes =
        skip_entries(IndexRecordOption::WithFreqsAndPositions, doc_freq / 128);
    SkipReader plain(bytes, doc_freq, IndexRecordOption::WithFreqsAndPositions);
    SkipReader far(bytes, doc_freq, IndexRecordOption::WithFreqsAndPositions);
    for (const DocId target : {DocId{5}, DocId{500}, END_OF_DOCS}) {
      EXPECT_EQ(far.seek_far(target), plain.seek(target));
      EXPECT_EQ(state(far), state(plain));
    }
  }
}

}  // namespace
}  // namespace kestrix::postings
