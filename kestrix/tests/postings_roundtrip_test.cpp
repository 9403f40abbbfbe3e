// Postings written by the serializer (and by the posting writers through the
// flush) and read back by the readers, against the plain postings they were
// made of: doc ids by advance and by seek, block walks, frequencies and
// positions; one cursor reopened from term to term and the bits the cursor
// and a short term's bytes set; the edge cases of the block layout; damaged
// bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kestrix/directory/composite_file.h"
#include "kestrix/directory/faulty_directory_testing.h"
#include "kestrix/directory/mmap_directory.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/fieldnorm/serializer.h"
#include "kestrix/fieldnorm/writer.h"
#include "kestrix/positions/reader.h"
#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/postings/per_field_postings_writer.h"
#include "kestrix/postings/postings_testing.h"
#include "kestrix/postings/postings_writer.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/postings/serializer.h"
#include "kestrix/termdict/termdict.h"
#include "kestrix/tokenizer/tokenized_string.h"
#include "kestrix_bitpacker/block_packer.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/bytes.h"
#include "kx/testkit/matchers.h"
#include "kx/testkit/seed.h"
#include "kx/testkit/temp_dir.h"

namespace kestrix::postings {
namespace postings_roundtrip_test {
namespace {

using kx::testkit::IsOk;
using schema::IndexRecordOption;
using testutil::TestTerm;
using testutil::WrittenPostings;
using Bytes = std::vector<uint8_t>;

constexpr IndexRecordOption OPTIONS[] = {IndexRecordOption::Basic, IndexRecordOption::WithFreqs,
                                         IndexRecordOption::WithFreqsAndPositions};

SegmentPostings open(const WrittenPostings& w, size_t term, IndexRecordOption requested) {
  auto p = read_postings_from_terminfo(w.postings_data, w.positions_data, w.record_option,
                                       w.term_infos.at(term), requested);
  EXPECT_THAT(p, IsOk());
  return std::move(p).value();
}

// Every document, frequency and position by advance.
void expect_walk(SegmentPostings& p, const TestTerm& t, IndexRecordOption read_as) {
  const bool freqs = schema::has_freq(read_as) && t.record_term_freq;
  std::vector<uint32_t> positions;
  for (size_t i = 0; i < t.docs.size(); ++i) {
    ASSERT_EQ(p.doc(), t.docs[i]) << "document " << i;
    ASSERT_EQ(p.term_freq(), freqs ? t.tfs[i] : 1u) << "document " << i;
    if (schema::has_positions(read_as) && t.record_term_freq) {
      positions.clear();
      p.append_positions_with_offset(7, positions);
      std::vector<uint32_t> expected = t.positions[i];
      for (uint32_t& v : expected) v += 7;
      ASSERT_EQ(positions, expected) << "document " << i;
    }
    p.advance();
  }
  EXPECT_EQ(p.doc(), END_OF_DOCS);
  EXPECT_EQ(p.advance(), END_OF_DOCS);
  EXPECT_THAT(p.status(), IsOk());
}

TEST(PostingsRoundTripTest, RandomTermsReadBackByAdvanceSeekAndBlocks) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  constexpr uint32_t DOC_FREQS[] = {0, 1, 2, 127, 128, 129, 255, 256, 257, 383, 384, 1000, 4099};
  kx::testkit::TempDir temp;
  auto dir = directory::MmapDirectory::open(temp.path());
  ASSERT_THAT(dir, IsOk());
  for (IndexRecordOption option : OPTIONS) {
    SCOPED_TRACE(schema::debug_name(option));
    std::vector<TestTerm> terms;
    for (uint32_t doc_freq : DOC_FREQS) {
      const DocId max_doc = doc_freq + static_cast<DocId>(rng() % (doc_freq * 20 + 10));
      terms.push_back(testutil::random_term(rng, "t" + std::to_string(10000 + doc_freq), doc_freq,
                                            max_doc, schema::has_positions(option)));
      if (!schema::has_freq(option)) terms.back().tfs.assign(terms.back().docs.size(), 0);
    }
    const WrittenPostings w =
        testutil::write_postings(*dir, schema::json_name(option).data(), option, terms);
    for (size_t i = 0; i < terms.size(); ++i) {
      const TestTerm& t = terms[i];
      SCOPED_TRACE(t.docs.size());
      ASSERT_EQ(w.term_infos[i].doc_freq, t.docs.size());
      for (IndexRecordOption read_as : OPTIONS) {
        SCOPED_TRACE(schema::debug_name(read_as));
        SegmentPostings p = open(w, i, schema::downgrade(read_as, option));
        EXPECT_EQ(p.size_hint(), t.docs.size());
        expect_walk(p, t, schema::downgrade(read_as, option));
      }

      // Seek to increasing random targets, some equal to the current doc,
      // some a few documents ahead inside the loaded block.
      SegmentPostings p = open(w, i, option);
      DocId target = 0;
      for (int step = 0; step < 400; ++step) {
        const uint64_t range =
            rng() % 2 == 0 ? 40 : (!t.docs.empty() ? 3 * (t.docs.back() + 1) / 50 + 2 : 5);
        target += static_cast<DocId>(rng() % range);
        // A target before the current document leaves it in place.
        const auto it = std::lower_bound(t.docs.begin(), t.docs.end(), std::max(target, p.doc()));
        const DocId expected = it == t.docs.end() ? END_OF_DOCS : *it;
        ASSERT_EQ(p.seek(target), expected) << "target " << target;
        if (expected != END_OF_DOCS && schema::has_freq(option)) {
          ASSERT_EQ(p.term_freq(), t.tfs[static_cast<size_t>(it - t.docs.begin())]);
        }
        if (expected != END_OF_DOCS && schema::has_positions(option)) {
          std::vector<uint32_t> positions;
          p.append_positions_with_offset(0, positions);
          ASSERT_EQ(positions, t.positions[static_cast<size_t>(it - t.docs.begin())]);
        }
        if (rng() % 3 == 0) p.advance();
        if (p.doc() == END_OF_DOCS) break;
      }
      EXPECT_EQ(p.seek(END_OF_DOCS), END_OF_DOCS);
      EXPECT_THAT(p.status(), IsOk());

      // Block walk: every block's docs and freqs, ending with an empty one.
      auto blocks =
          read_block_postings_from_terminfo(w.postings_data, option, w.term_infos[i], option);
      ASSERT_THAT(blocks, IsOk());
      std::vector<DocId> docs;
      std::vector<uint32_t> tfs;
      while (!blocks->docs().empty()) {
        docs.insert(docs.end(), blocks->docs().begin(), blocks->docs().end());
        for (size_t k = 0; k < blocks->docs().size(); ++k) tfs.push_back(blocks->freq(k));
        blocks->advance();
      }
      EXPECT_EQ(docs, t.docs);
      if (schema::has_freq(option)) {
        EXPECT_EQ(tfs, t.tfs);
      }
      EXPECT_THAT(blocks->status(), IsOk());
    }
  }
}

// The doc ids of bits set over max_doc bits.
std::vector<DocId> docs_of(const std::vector<uint64_t>& words) {
  std::vector<DocId> docs;
  for (size_t i = 0; i < words.size(); ++i) {
    for (uint64_t w = words[i]; w != 0; w &= w - 1) {
      docs.push_back(static_cast<DocId>(i * 64 + static_cast<size_t>(std::countr_zero(w))));
    }
  }
  return docs;
}

// The doc ids whose bits a block cursor sets.
std::vector<DocId> inserted(BlockSegmentPostings& cursor, DocId max_doc) {
  std::vector<uint64_t> words((size_t{max_doc} + 63) / 64, 0);
  cursor.insert_docs(words);
  return docs_of(words);
}

// The same set straight from a short term's bytes; none when it fails.
std::optional<std::vector<DocId>> inserted_from_tail(uint32_t doc_freq,
                                                     std::span<const uint8_t> bytes,
                                                     DocId max_doc) {
  std::vector<uint64_t> words((size_t{max_doc} + 63) / 64, 0);
  if (!BlockSegmentPostings::insert_tail_term_docs(doc_freq, bytes, max_doc, words)) {
    return std::nullopt;
  }
  return docs_of(words);
}

// One cursor reopened from term to term, in a random order and with every
// read option, reads each term as a fresh cursor does: by blocks, and as the
// bits it inserts; a term of fewer than 128 documents inserts the same bits
// straight from its bytes.
TEST(PostingsRoundTripTest, AReopenedCursorAndTheBitInsertsReadWhatAFreshCursorReads) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  constexpr uint32_t DOC_FREQS[] = {0, 1, 2, 50, 127, 128, 129, 256, 300, 1000};
  for (IndexRecordOption option : OPTIONS) {
    SCOPED_TRACE(schema::debug_name(option));
    const DocId max_doc = 5000;
    std::vector<TestTerm> terms;
    for (uint32_t doc_freq : DOC_FREQS) {
      terms.push_back(testutil::random_term(rng, "t" + std::to_string(10000 + doc_freq), doc_freq,
                                            max_doc, schema::has_positions(option)));
      if (!schema::has_freq(option)) terms.back().tfs.assign(terms.back().docs.size(), 0);
    }
    const WrittenPostings w = testutil::write_postings(option, terms);
    BlockSegmentPostings cursor = BlockSegmentPostings::empty();
    for (int round = 0; round < 40; ++round) {
      const size_t i = rng() % terms.size();
      const IndexRecordOption read_as = schema::downgrade(OPTIONS[rng() % 3], option);
      SCOPED_TRACE(::testing::Message()
                   << terms[i].docs.size() << " docs, read as " << schema::debug_name(read_as));
      const TermInfo& info = w.term_infos[i];
      auto bytes =
          w.postings_data.read_bytes_slice(info.postings_range.start, info.postings_range.end);
      ASSERT_THAT(bytes, IsOk());
      ASSERT_THAT(cursor.reopen(info.doc_freq, *bytes, option, read_as, max_doc), IsOk());
      if (rng() % 2 == 0) {
        auto fresh = read_block_postings_from_terminfo(w.postings_data, option, info, read_as);
        ASSERT_THAT(fresh, IsOk());
        while (!fresh->docs().empty()) {
          ASSERT_THAT(cursor.docs(), testing::ElementsAreArray(fresh->docs()));
          for (size_t k = 0; k < fresh->docs().size(); ++k) {
            ASSERT_EQ(cursor.freq(k), fresh->freq(k));
          }
          fresh->advance();
          cursor.advance();
        }
        EXPECT_TRUE(cursor.docs().empty());
      } else {
        EXPECT_EQ(inserted(cursor, max_doc), terms[i].docs);
      }
      EXPECT_THAT(cursor.status(), IsOk());
      if (info.doc_freq < COMPRESSION_BLOCK_SIZE) {
        EXPECT_EQ(inserted_from_tail(info.doc_freq, bytes->as_span(), max_doc), terms[i].docs);
      }
    }
  }
}

TEST(PostingsRoundTripTest, SeekStaysPutAndSkipsBlocksWithoutLoadingThem) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  TestTerm t = testutil::random_term(rng, "t", 1000, 5000, false);
  const WrittenPostings w = testutil::write_postings(IndexRecordOption::WithFreqs, {t});
  SegmentPostings p = open(w, 0, IndexRecordOption::WithFreqs);
  p.advance();
  // A target at or before the current document does not move.
  EXPECT_EQ(p.seek(t.docs[0]), t.docs[1]);
  EXPECT_EQ(p.seek(t.docs[1]), t.docs[1]);
  // Inside the current block: the skip reader stays.
  EXPECT_EQ(p.seek(t.docs[100]), t.docs[100]);
  EXPECT_EQ(p.last_doc_in_block(), t.docs[127]);
  // Shallow seek moves the skip position only; seek then decodes.
  p.block_cursor_mut().set_block_max_score_cache(1.5f);
  p.shallow_seek(t.docs[600]);
  EXPECT_FALSE(p.block_cursor().block_is_loaded());
  EXPECT_FALSE(p.block_cursor().block_max_score_cache().has_value());
  EXPECT_EQ(p.last_doc_in_block(), t.docs[639]);
  EXPECT_EQ(p.seek(t.docs[600]), t.docs[600]);
  EXPECT_EQ(p.term_freq(), t.tfs[600]);
}

TEST(PostingsRoundTripTest, ExactlyTwoBlocksEndWithAnEmptyTail) {
  std::vector<TestTerm> terms = {{"t", {}, {}, {}, true}};
  for (DocId d = 0; d < 256; ++d) {
    terms[0].docs.push_back(3 * d);
    terms[0].tfs.push_back(1 + d % 5);
  }
  const WrittenPostings w = testutil::write_postings(IndexRecordOption::WithFreqs, terms);
  SegmentPostings p = open(w, 0, IndexRecordOption::WithFreqs);
  EXPECT_EQ(p.seek(765), 765u);
  EXPECT_EQ(p.advance(), END_OF_DOCS);
  EXPECT_EQ(p.advance(), END_OF_DOCS);
  auto blocks = read_block_postings_from_terminfo(w.postings_data, IndexRecordOption::WithFreqs,
                                                  w.term_infos[0], IndexRecordOption::WithFreqs);
  ASSERT_THAT(blocks, IsOk());
  size_t sizes[3];
  for (size_t& s : sizes) {
    s = blocks->docs().size();
    blocks->advance();
  }
  EXPECT_THAT(sizes, testing::ElementsAre(128, 128, 0));
}

TEST(PostingsRoundTripTest, BlockMaximaAreReadWithSaturatedFrequencies) {
  // All documents share one fieldnorm id, so the largest frequency is the
  // block's best: 300 is stored as 255 and read as 0xFFFFFFFF; 254 stays.
  std::vector<TestTerm> terms(2);
  for (size_t k = 0; k < 2; ++k) {
    terms[k].key = k == 0 ? "a" : "b";
    for (DocId d = 0; d < 128; ++d) {
      terms[k].docs.push_back(d);
      terms[k].tfs.push_back(d == 40 ? (k == 0 ? 300 : 254) : 2);
    }
  }
  const WrittenPostings w = testutil::write_postings(IndexRecordOption::WithFreqs, terms,
                                                     fieldnorm::FieldNormReader::constant(128, 9));
  const uint32_t expected[] = {0xFFFFFFFF, 254};
  for (size_t k = 0; k < 2; ++k) {
    SegmentPostings p = open(w, k, IndexRecordOption::WithFreqs);
    const BlockInfo& info = p.block_cursor().skip_reader().block_info();
    EXPECT_TRUE(info.is_packed);
    EXPECT_EQ(info.block_wand_fieldnorm_id, 9);
    EXPECT_EQ(info.block_wand_term_freq, expected[k]);
  }
}

TEST(PostingsRoundTripTest, TermsWithoutFrequenciesInAPositionsField) {
  // A JSON field's non-text terms: no frequencies and an empty position
  // stream; term_freq is 1 and no positions come out, with and without
  // full blocks.
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  std::vector<TestTerm> terms;
  for (uint32_t doc_freq : {100u, 300u}) {
    TestTerm t = testutil::random_term(rng, "n" + std::to_string(doc_freq), doc_freq, 1000, false);
    t.tfs.assign(t.docs.size(), 0);
    t.record_term_freq = false;
    terms.push_back(t);
  }
  const WrittenPostings w =
      testutil::write_postings(IndexRecordOption::WithFreqsAndPositions, terms);
  for (size_t k = 0; k < terms.size(); ++k) {
    SegmentPostings p = open(w, k, IndexRecordOption::WithFreqsAndPositions);
    std::vector<uint32_t> positions;
    for (DocId doc : terms[k].docs) {
      ASSERT_EQ(p.doc(), doc);
      ASSERT_EQ(p.term_freq(), 1u);
      p.append_positions_with_offset(0, positions);
      p.advance();
    }
    EXPECT_TRUE(positions.empty());
    EXPECT_EQ(p.doc(), END_OF_DOCS);
    EXPECT_THAT(p.status(), IsOk());
  }
}

TEST(PostingsRoundTripTest, OlderBlocksWithPlainDeltasDecode) {
  // One block of 128 documents 5, 8, 11, ... without the strict flag: the
  // first delta is the id itself, then 3s; frequencies stored as they are.
  std::array<uint32_t, 128> deltas;
  std::array<uint32_t, 128> tfs;
  for (size_t i = 0; i < 128; ++i) {
    deltas[i] = i == 0 ? 5 : 3;
    tfs[i] = 1 + i % 3;
  }
  Bytes doc_block(16 * 3), tf_block(16 * 2);
  kestrix_bitpacker::pack_block(deltas, 3, doc_block);
  kestrix_bitpacker::pack_block(tfs, 2, tf_block);
  const DocId last = 5 + 127 * 3;
  Bytes bytes = {0x88};
  kestrix_common::append_le(last, 4, bytes);
  bytes.insert(bytes.end(), {3, 2, 0, 0});  // width 3, strict flag clear; tf width 2
  bytes.insert(bytes.end(), doc_block.begin(), doc_block.end());
  bytes.insert(bytes.end(), tf_block.begin(), tf_block.end());
  auto p = BlockSegmentPostings::open(128, kestrix_common::SharedBytes(bytes),
                                      IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqs);
  ASSERT_THAT(p, IsOk());
  ASSERT_EQ(p->docs().size(), 128u);
  for (size_t i = 0; i < 128; ++i) {
    ASSERT_EQ(p->doc(i), 5 + 3 * i);
    ASSERT_EQ(p->freq(i), tfs[i]);
  }
  EXPECT_THAT(p->status(), IsOk());
}

TEST(PositionReaderTest, ReadsAcrossBlocksAndRestartsBelowTheAnchor) {
  // 300 deltas 0, 1, 2, ...: two packed blocks and a tail of 44.
  std::vector<uint32_t> stream(300);
  for (uint32_t i = 0; i < 300; ++i) stream[i] = i % 200;
  TestTerm t{"t", {0, 1, 2}, {100, 150, 50}, {}, true};
  size_t at = 0;
  for (uint32_t tf : t.tfs) {
    std::vector<uint32_t> absolute;
    uint32_t sum = 0;
    for (uint32_t k = 0; k < tf; ++k) absolute.push_back(sum += stream[at++]);
    t.positions.push_back(absolute);
  }
  const WrittenPostings w = testutil::write_postings(IndexRecordOption::WithFreqsAndPositions, {t});
  auto bytes = w.positions_data.read_bytes_slice(w.term_infos[0].positions_range.start,
                                                 w.term_infos[0].positions_range.end);
  ASSERT_THAT(bytes, IsOk());
  auto reader = positions::PositionReader::open(*bytes);
  ASSERT_THAT(reader, IsOk());
  struct Read {
    uint64_t index;
    size_t n;
  };
  // Forward across a block end and into the tail, back below the anchor,
  // forward again.
  for (const Read& r : {Read{100, 150}, Read{250, 50}, Read{3, 10}, Read{127, 2}, Read{0, 300}}) {
    SCOPED_TRACE(r.index);
    std::vector<uint32_t> out(r.n);
    ASSERT_TRUE(reader->read(r.index, out));
    EXPECT_EQ(out, std::vector<uint32_t>(stream.begin() + static_cast<ptrdiff_t>(r.index),
                                         stream.begin() + static_cast<ptrdiff_t>(r.index + r.n)));
  }
  std::vector<uint32_t> past(2);
  EXPECT_FALSE(reader->read(299, past));
  ASSERT_TRUE(reader->error().has_value());
  EXPECT_EQ(reader->error()->message(), "damaged positions: read past the end of the stream");
}

// A term's positions bytes made by hand: the blocks of the stream at their
// smallest widths, then the tail.
Bytes positions_bytes(const std::vector<uint32_t>& stream) {
  const size_t num_blocks = stream.size() / 128;
  Bytes widths;
  Bytes blocks;
  for (size_t b = 0; b < num_blocks; ++b) {
    std::span<const uint32_t, 128> block(stream.data() + 128 * b, 128);
    const unsigned width = kestrix_bitpacker::block_num_bits(block);
    widths.push_back(static_cast<uint8_t>(width));
    Bytes packed(kestrix_bitpacker::packed_block_len(width));
    kestrix_bitpacker::pack_block(block, width, packed);
    blocks.insert(blocks.end(), packed.begin(), packed.end());
  }
  Bytes bytes;
  kestrix_common::serialize_vint_into_vec(num_blocks, bytes);
  bytes.insert(bytes.end(), widths.begin(), widths.end());
  bytes.insert(bytes.end(), blocks.begin(), blocks.end());
  for (size_t i = num_blocks * 128; i < stream.size(); ++i) {
    kestrix_common::serialize_vint_into_vec(stream[i], bytes);
  }
  return bytes;
}

// Reads as a phrase scorer makes them: short runs at increasing indexes,
// often several in one block (read from the packed bytes until the block is
// decoded), sometimes far ahead (blocks passed by their widths) or back to
// the start, some after a prefetch; deltas and positions summed from a base
// both.
TEST(PositionReaderTest, ShortReadsMatchTheStreamWhicheverWayTheBlockIsRead) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  // 40 blocks of widths from 0 to 32 and a tail of 77.
  std::vector<uint32_t> stream(40 * 128 + 77);
  for (size_t i = 0; i < stream.size(); ++i) {
    const unsigned width = (i / 128) % 33;
    const uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
    stream[i] = static_cast<uint32_t>(rng()) & mask;
  }
  auto reader =
      positions::PositionReader::open(kestrix_common::SharedBytes(positions_bytes(stream)));
  ASSERT_THAT(reader, IsOk());
  uint64_t index = 0;
  for (int read = 0; read < 3000; ++read) {
    const size_t n = 1 + rng() % (read % 7 == 0 ? 40 : 4);
    if (index + n > stream.size()) index = rng() % 50;
    SCOPED_TRACE(testing::Message() << "read " << read << " at " << index << " of " << n);
    const auto from = stream.begin() + static_cast<ptrdiff_t>(index);
    std::vector<uint32_t> out(n);
    // A prefetch moves the reader to the block ahead of the read; one far
    // ahead (past the stream too) leaves the reads where they are.
    if (read % 3 == 0) reader->prefetch(index);
    if (read % 4 == 1) reader->prefetch_ahead(index + rng() % (read % 8 == 1 ? 6000 : 300));
    if (read % 2 == 0) {
      ASSERT_TRUE(reader->read(index, out));
      ASSERT_EQ(out, std::vector<uint32_t>(from, from + static_cast<ptrdiff_t>(n)));
    } else {
      const auto base = static_cast<uint32_t>(rng());
      std::vector<uint32_t> expected(n);
      uint32_t acc = base;
      for (size_t i = 0; i < n; ++i) expected[i] = acc += from[static_cast<ptrdiff_t>(i)];
      ASSERT_TRUE(reader->read_positions(index, base, out));
      ASSERT_EQ(out, expected);
    }
    const uint64_t gap = read % 11 == 0 ? rng() % 2000 : rng() % 6;
    index += n + gap;
  }
  EXPECT_FALSE(reader->error().has_value());
}

// Blocks passed without decoding are checked all the same.
TEST(PositionReaderTest, DamagedWidthsOfPassedBlocksFailTheRead) {
  std::vector<uint32_t> stream(5 * 128 + 3, 1);
  const Bytes good = positions_bytes(stream);
  ASSERT_EQ(good[0], 0x80 | 5);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"a width above 32", [](Bytes& b) { b[1 + 1] = 33; },
       "damaged positions: block past the end of the term's bytes"},
      {"widths past the bytes", [](Bytes& b) { b[1 + 2] = 32; },
       "damaged positions: block past the end of the term's bytes"},
      {"bytes cut short", [](Bytes& b) { b.resize(1 + 5 + 16 * 3); },
       "damaged positions: block past the end of the term's bytes"},
  };
  for (const Case& c : cases) {
    // A prefetch over the damage gives up quietly and leaves it to the read;
    // one that stops before it keeps the block it found, from which the
    // read still meets the damage.
    for (const bool found_before : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (found_before ? ", found before" : ""));
      Bytes bytes = good;
      c.damage(bytes);
      auto reader = positions::PositionReader::open(kestrix_common::SharedBytes(bytes));
      ASSERT_THAT(reader, IsOk());
      std::vector<uint32_t> out(2);
      if (found_before) reader->prefetch_ahead(128 + 5);
      reader->prefetch_ahead(4 * 128 + 10);
      EXPECT_FALSE(reader->error().has_value());
      EXPECT_FALSE(reader->read_positions(4 * 128 + 10, 0, out));
      ASSERT_TRUE(reader->error().has_value());
      EXPECT_EQ(reader->error()->message(), c.message);
      // The reader keeps failing.
      EXPECT_FALSE(reader->read(0, out));
    }
  }
  // A read that starts past the last block and its tail.
  auto reader = positions::PositionReader::open(kestrix_common::SharedBytes(good));
  ASSERT_THAT(reader, IsOk());
  std::vector<uint32_t> out(1);
  EXPECT_FALSE(reader->read(7 * 128, out));
  ASSERT_TRUE(reader->error().has_value());
  EXPECT_EQ(reader->error()->message(), "damaged positions: read past the end of the stream");
}

// The bytes of a term's postings and positions range, to damage.
struct RawTerm {
  uint32_t doc_freq;
  Bytes postings;
  Bytes positions;
};

RawTerm raw_term(const WrittenPostings& w, size_t term) {
  const TermInfo& info = w.term_infos[term];
  auto p = w.postings_data.read_bytes_slice(info.postings_range.start, info.postings_range.end);
  auto q = w.positions_data.read_bytes_slice(info.positions_range.start, info.positions_range.end);
  EXPECT_THAT(p, IsOk());
  EXPECT_THAT(q, IsOk());
  return {info.doc_freq, Bytes(p->as_span().begin(), p->as_span().end()),
          Bytes(q->as_span().begin(), q->as_span().end())};
}

TEST(PostingsDamageTest, DamageEndsTheCursorWithAnError) {
  std::mt19937_64 rng = kx::testkit::seeded_rng();
  const TestTerm t = testutil::random_term(rng, "t", 300, 100000, true);
  const WrittenPostings w = testutil::write_postings(IndexRecordOption::WithFreqsAndPositions, {t});
  const RawTerm good = raw_term(w, 0);
  // 300 documents: skip length 24 (two 12-byte entries), then the blocks.
  ASSERT_EQ(good.postings[0], 0x80 | 24);
  struct Case {
    const char* name;
    std::function<void(RawTerm&)> damage;
    const char* open_error;  // nullptr: opens, fails while walking
    const char* walk_error;
  };
  const Case cases[] = {
      {"skip length past the bytes", [](RawTerm& r) { r.postings.resize(10); },
       "damaged postings: skip data past the end of the term's bytes", nullptr},
      {"skip length VInt cut", [](RawTerm& r) { r.postings = {0x01}; },
       "Reach end of buffer while reading VInt", nullptr},
      {"doc freq above the skip entries", [](RawTerm& r) { r.doc_freq = 400; }, nullptr,
       "damaged postings: skip entry cut short"},
      {"bit width above 32", [](RawTerm& r) { r.postings[1 + 4] = 0x40 | 40; }, nullptr,
       "damaged postings: bit width above 32"},
      {"second block's last doc before the first's",
       [](RawTerm& r) {
         r.postings[1 + 12 + 3] = 0;
         r.postings[1 + 12 + 2] = 0;
         r.postings[1 + 12 + 1] = 0;
         r.postings[1 + 12] = 1;
       },
       nullptr, "damaged postings: skip entries out of order"},
      {"blocks cut short", [](RawTerm& r) { r.postings.resize(40); }, nullptr,
       "damaged postings: block past the end of the term's bytes"},
      {"tail cut",
       [](RawTerm& r) {
         r.postings.pop_back();
         r.postings.back() &= 0x7F;
       },
       nullptr, "damaged postings: bad tail frequencies"},
      {"first doc delta changed", [](RawTerm& r) { r.postings[1 + 24] ^= 0x01; }, nullptr,
       "damaged postings: doc ids out of order"},
      {"positions cut", [](RawTerm& r) { r.positions.resize(r.positions.size() / 2); }, nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTerm r = good;
    c.damage(r);
    auto block = BlockSegmentPostings::open(r.doc_freq, kestrix_common::SharedBytes(r.postings),
                                            IndexRecordOption::WithFreqsAndPositions,
                                            IndexRecordOption::WithFreqsAndPositions);
    if (c.open_error != nullptr) {
      ASSERT_TRUE(block.is_err());
      EXPECT_EQ(block.error().message(), c.open_error);
      continue;
    }
    ASSERT_THAT(block, IsOk());
    auto positions = positions::PositionReader::open(kestrix_common::SharedBytes(r.positions));
    ASSERT_THAT(positions, IsOk());
    SegmentPostings p(std::move(block).value(), std::move(positions).value());
    std::vector<uint32_t> out;
    size_t n = 0;
    for (DocId doc = p.doc(); doc != END_OF_DOCS; doc = p.advance()) {
      p.append_positions_with_offset(0, out);
      ASSERT_LE(++n, 300u);
    }
    EXPECT_EQ(p.advance(), END_OF_DOCS);
    EXPECT_EQ(p.seek(END_OF_DOCS), END_OF_DOCS);
    ASSERT_TRUE(p.status().is_err());
    if (c.walk_error != nullptr) {
      EXPECT_EQ(p.status().error().message(), c.walk_error);
    }
  }
}

// A tail that lost its frequencies after blocks that had them is damage,
// not the tail of a term written without them: the frequencies of the block
// before must not be reported again.
TEST(PostingsDamageTest, TailWithoutFrequenciesAfterBlocksIsDamage) {
  std::vector<TestTerm> terms = {{"t", {}, {}, {}, true}};
  for (DocId d = 0; d < 130; ++d) {
    terms[0].docs.push_back(2 * d);
    terms[0].tfs.push_back(2 + d % 3);
  }
  const WrittenPostings w = testutil::write_postings(IndexRecordOption::WithFreqs, terms);
  RawTerm r = raw_term(w, 0);
  r.postings.resize(r.postings.size() - 2);  // the tail's two one-byte frequencies
  auto block =
      BlockSegmentPostings::open(r.doc_freq, kestrix_common::SharedBytes(r.postings),
                                 IndexRecordOption::WithFreqs, IndexRecordOption::WithFreqs);
  ASSERT_THAT(block, IsOk());
  SegmentPostings p(std::move(block).value());
  EXPECT_EQ(p.seek(254), 254u);
  EXPECT_EQ(p.term_freq(), 2u + 127 % 3);
  EXPECT_EQ(p.advance(), END_OF_DOCS);
  ASSERT_TRUE(p.status().is_err());
  EXPECT_EQ(p.status().error().message(), "damaged postings: tail frequencies missing");
}

// Damage met by the bit inserts is met by the cursor too: the straight
// insert of a short term gives up exactly where a cursor of its bytes ends
// with an error, and a reopened cursor answers damage as open() does and is
// left with no document.
TEST(PostingsDamageTest, TheBitInsertsFailWhereTheCursorFails) {
  std::vector<TestTerm> terms = {{"t", {}, {}, {}, true}};
  for (DocId d = 0; d < 100; ++d) {
    terms[0].docs.push_back(3 * d + 1);
    terms[0].tfs.push_back(1);
  }
  const WrittenPostings w = testutil::write_postings(IndexRecordOption::WithFreqs, terms);
  const RawTerm good = raw_term(w, 0);
  struct Case {
    const char* name;
    std::function<void(RawTerm&)> damage;
    DocId max_doc;
    const char* error;  // nullptr: intact
  };
  const Case cases[] = {
      {"intact", [](RawTerm&) {}, 300, nullptr},
      {"last doc at max_doc", [](RawTerm&) {}, 298,
       "damaged postings: doc id 298 at or past the segment's 298 documents"},
      {"doc ids cut", [](RawTerm& r) { r.postings.resize(50); }, 300,
       "damaged postings: bad tail doc ids"},
      {"VInt left open",
       [](RawTerm& r) {
         r.postings.resize(99);
         r.postings[98] &= 0x7F;
       },
       300, "damaged postings: bad tail doc ids"},
      {"a delta of 0", [](RawTerm& r) { r.postings[5] = 0x80; }, 300,
       "damaged postings: bad tail doc ids"},
      {"more docs than written", [](RawTerm& r) { r.doc_freq = 127; }, 300,
       "damaged postings: doc id 325 at or past the segment's 300 documents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTerm r = good;
    c.damage(r);
    const std::optional<std::vector<DocId>> from_tail =
        inserted_from_tail(r.doc_freq, r.postings, c.max_doc);
    EXPECT_EQ(from_tail.has_value(), c.error == nullptr);
    BlockSegmentPostings cursor = BlockSegmentPostings::empty();
    ASSERT_THAT(cursor.reopen(r.doc_freq, kestrix_common::SharedBytes(r.postings),
                              IndexRecordOption::WithFreqs, IndexRecordOption::Basic, c.max_doc),
                IsOk());
    const std::vector<DocId> docs = inserted(cursor, c.max_doc);
    if (c.error == nullptr) {
      EXPECT_THAT(cursor.status(), IsOk());
      EXPECT_EQ(docs, terms[0].docs);
      EXPECT_EQ(from_tail, docs);
    } else {
      ASSERT_TRUE(cursor.status().is_err());
      EXPECT_EQ(cursor.status().error().message(), c.error);
    }
  }
  // Bytes that cannot open: the error of open(), and a cursor at its end.
  const Bytes cut_skip = {0x80 | 24, 0, 0};
  auto opened = BlockSegmentPostings::open(300, kestrix_common::SharedBytes(cut_skip),
                                           IndexRecordOption::WithFreqs, IndexRecordOption::Basic);
  ASSERT_TRUE(opened.is_err());
  BlockSegmentPostings cursor = BlockSegmentPostings::empty();
  ASSERT_THAT(cursor.reopen(good.doc_freq, kestrix_common::SharedBytes(good.postings),
                            IndexRecordOption::WithFreqs, IndexRecordOption::Basic),
              IsOk());
  auto reopened = cursor.reopen(300, kestrix_common::SharedBytes(cut_skip),
                                IndexRecordOption::WithFreqs, IndexRecordOption::Basic);
  ASSERT_TRUE(reopened.is_err());
  EXPECT_EQ(reopened.error().message(), opened.error().message());
  EXPECT_TRUE(cursor.docs().empty());
}

// Documents indexed through the posting writers, flushed with their field
// norms, read back through the term dictionary and the readers.
TEST(PostingsFlushRoundTripTest, WritersFlushSortedTermsThatReadBack) {
  schema::SchemaBuilder b;
  ASSERT_THAT(b.add_text_field("body", {.indexing = schema::TextFieldIndexing{}.set_record(
                                            IndexRecordOption::WithFreqsAndPositions)}),
              IsOk());
  ASSERT_THAT(
      b.add_json_field(
          "j", {.indexing = schema::TextFieldIndexing{}.set_record(IndexRecordOption::WithFreqs)}),
      IsOk());
  ASSERT_THAT(b.add_text_field("dropped", {.indexing = schema::TextFieldIndexing{}}), IsOk());
  const schema::Schema schema = std::move(b).build();
  const schema::Field body(0), json(1), dropped(2);

  IndexingContext ctx(1024);
  PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
  fieldnorm::FieldNormsWriter norms = fieldnorm::FieldNormsWriter::from_schema(schema);
  auto pre_tokenized = [](std::vector<std::string> words) {
    tokenizer::PreTokenizedString s;
    for (size_t i = 0; i < words.size(); ++i) {
      s.tokens.push_back(kestrix_tokenizer_api::Token{0, 0, i, std::move(words[i]), 1});
    }
    return tokenizer::PreTokenizedStream(std::move(s));
  };
  // body: two values per document.
  const std::vector<std::vector<std::vector<std::string>>> bodies = {
      {{"b", "a", "b"}, {"c"}}, {{"a"}, {}}, {{"c", "c"}, {"b"}}};
  for (DocId doc = 0; doc < bodies.size(); ++doc) {
    schema::Term term = schema::Term::with_type_and_field(schema::Type::Str, body);
    PositionTracker tracker;
    for (const auto& value : bodies[doc]) {
      auto stream = pre_tokenized(value);
      writers.get_for_field_mut(body).index_text(doc, stream, term, ctx, tracker);
    }
    norms.record(doc, body, tracker.token_count);
  }
  // j: path "a" holds text in documents 0 and 2 and the number 5 in document 1,
  // laid out as the JSON indexer lays its terms out.
  auto json_prefix = [&](std::string_view path) {
    schema::Term term = schema::Term::with_type_and_field(schema::Type::Json, json);
    const uint32_t id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path);
    const uint8_t be[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
                           static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    term.append_bytes(be);
    return term;
  };
  for (DocId doc : {0u, 2u}) {
    schema::Term term = json_prefix("a");
    const uint8_t s[1] = {'s'};
    term.append_bytes(s);
    PositionTracker tracker;
    auto stream = pre_tokenized(doc == 0 ? std::vector<std::string>{"hello"}
                                         : std::vector<std::string>{"hello", "world"});
    writers.get_for_field_mut(json).index_text(doc, stream, term, ctx, tracker);
  }
  {
    schema::Term term = json_prefix("a");
    term.append_type_and_fast_value(int64_t{5});
    writers.get_for_field_mut(json).subscribe(1, 0, term, ctx);
  }
  // dropped: a value whose only token is too long leaves no term.
  {
    schema::Term term = schema::Term::with_type_and_field(schema::Type::Str, dropped);
    PositionTracker tracker;
    auto stream = pre_tokenized({std::string(MAX_TOKEN_LEN + 1, 'x')});
    writers.get_for_field_mut(dropped).index_text(0, stream, term, ctx, tracker);
  }

  kx::testkit::TempDir temp;
  auto dir = directory::MmapDirectory::open(temp.path());
  ASSERT_THAT(dir, IsOk());
  auto open_write = [&](const char* name) {
    auto w = dir->open_write(name);
    EXPECT_THAT(w, IsOk());
    return std::move(w).value();
  };
  norms.pad_to(3);
  fieldnorm::FieldNormsSerializer norms_serializer(open_write("s.fieldnorm"));
  ASSERT_THAT(norms.write_to(norms_serializer), IsOk());
  ASSERT_THAT(std::move(norms_serializer).close(), IsOk());
  auto norms_file = dir->open_read("s.fieldnorm");
  ASSERT_THAT(norms_file, IsOk());
  auto readers = fieldnorm::FieldNormReaders::open(*norms_file);
  ASSERT_THAT(readers, IsOk());
  {
    InvertedIndexSerializer serializer(open_write("s.term"), open_write("s.idx"),
                                       open_write("s.pos"), schema);
    ASSERT_THAT(flush_postings(ctx, writers, *readers, schema, serializer), IsOk());
    ASSERT_THAT(std::move(serializer).close(), IsOk());
  }

  auto composite = [&](const char* name) {
    auto file = dir->open_read(name);
    EXPECT_THAT(file, IsOk());
    auto c = directory::CompositeFile::open(*file);
    EXPECT_THAT(c, IsOk());
    return std::move(c).value();
  };
  const directory::CompositeFile terms = composite("s.term");
  const directory::CompositeFile idx = composite("s.idx");
  const directory::CompositeFile pos = composite("s.pos");
  EXPECT_FALSE(idx.open_read(dropped.field_id()).has_value());

  struct Posting {
    DocId doc;
    uint32_t tf;
    std::vector<uint32_t> positions;
    bool operator==(const Posting&) const = default;
  };
  auto read_field = [&](schema::Field field, IndexRecordOption option) {
    std::vector<std::pair<std::string, std::vector<Posting>>> out;
    auto dict = termdict::TermDictionary::open(*terms.open_read(field.field_id()));
    EXPECT_THAT(dict, IsOk());
    auto postings_data = idx.open_read(field.field_id())->slice_from(8);
    EXPECT_THAT(postings_data, IsOk());
    const kestrix_common::FileSlice positions_data = *pos.open_read(field.field_id());
    auto stream = dict->stream();
    EXPECT_THAT(stream, IsOk());
    while (stream->advance()) {
      auto p = read_postings_from_terminfo(*postings_data, positions_data, option, stream->value(),
                                           option);
      EXPECT_THAT(p, IsOk());
      std::vector<Posting> docs;
      for (DocId d = p->doc(); d != END_OF_DOCS; d = p->advance()) {
        std::vector<uint32_t> positions;
        p->append_positions_with_offset(0, positions);
        docs.push_back({d, p->term_freq(), positions});
      }
      EXPECT_THAT(p->status(), IsOk());
      out.emplace_back(std::string(stream->key().begin(), stream->key().end()), docs);
    }
    return out;
  };
  using Row = std::pair<std::string, std::vector<Posting>>;
  // Values of one document: positions continue after a gap of one.
  EXPECT_THAT(read_field(body, IndexRecordOption::WithFreqsAndPositions),
              testing::ElementsAre(Row{"a", {{0, 1, {1}}, {1, 1, {0}}}},
                                   Row{"b", {{0, 2, {0, 2}}, {2, 1, {3}}}},
                                   Row{"c", {{0, 1, {4}}, {2, 2, {0, 1}}}}));
  // JSON: path, 0x00, type code, value; the number (no frequencies) before
  // the texts.
  std::string number("a\0i", 3);
  for (uint8_t byte : Bytes{0x80, 0, 0, 0, 0, 0, 0, 5}) number.push_back(static_cast<char>(byte));
  EXPECT_THAT(read_field(json, IndexRecordOption::WithFreqs),
              testing::ElementsAre(Row{number, {{1, 1, {}}}},
                                   Row{std::string("a\0shello", 8), {{0, 1, {}}, {2, 1, {}}}},
                                   Row{std::string("a\0sworld", 8), {{2, 1, {}}}}));
}

// A write error of the postings file during the flush ends it with that
// error.
TEST(PostingsFlushRoundTripTest, AFailedWriteEndsTheFlush) {
  schema::SchemaBuilder b;
  ASSERT_THAT(b.add_text_field("body", {.indexing = schema::TextFieldIndexing{}.set_record(
                                            IndexRecordOption::WithFreqs)}),
              IsOk());
  const schema::Schema schema = std::move(b).build();
  IndexingContext ctx(1024);
  PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
  // 20,000 distinct terms: far more than one write buffer of postings.
  for (DocId doc = 0; doc < 200; ++doc) {
    tokenizer::PreTokenizedString text;
    for (uint64_t i = 0; i < 100; ++i) {
      text.tokens.push_back(
          kestrix_tokenizer_api::Token{0, 0, i, "w" + std::to_string(doc * 100 + i), 1});
    }
    tokenizer::PreTokenizedStream stream(std::move(text));
    schema::Term term = schema::Term::with_type_and_field(schema::Type::Str, schema::Field(0));
    PositionTracker tracker;
    writers.get_for_field_mut(schema::Field(0)).index_text(doc, stream, term, ctx, tracker);
  }
  kx::testkit::TempDir temp;
  directory::testutil::FaultyDirectory dir(temp.path());
  auto open_write = [&](const char* name) {
    auto w = dir.open_write(name);
    EXPECT_THAT(w, IsOk());
    return std::move(w).value();
  };
  fieldnorm::FieldNormsSerializer norms_serializer(open_write("s.fieldnorm"));
  ASSERT_THAT(std::move(norms_serializer).close(), IsOk());
  auto norms_file = dir.open_read("s.fieldnorm");
  ASSERT_THAT(norms_file, IsOk());
  auto readers = fieldnorm::FieldNormReaders::open(*norms_file);
  ASSERT_THAT(readers, IsOk());
  InvertedIndexSerializer serializer(open_write("s.term"), open_write("s.idx"), open_write("s.pos"),
                                     schema);
  dir.inject({.op = directory::testutil::FaultOp::Write, .and_later = true, .path = "s.idx"});
  const KestrixResult<void> flushed = flush_postings(ctx, writers, *readers, schema, serializer);
  ASSERT_TRUE(flushed.is_err());
  EXPECT_THAT(flushed.error().to_string(), testing::HasSubstr("No space left on device"));
}

TEST(SegmentPostingsDocSetTest, DefaultsOverAnEmptyAndAFullCursor) {
  SegmentPostings empty = SegmentPostings::empty();
  EXPECT_EQ(empty.doc(), END_OF_DOCS);
  EXPECT_EQ(empty.size_hint(), 0u);
  EXPECT_EQ(empty.term_freq(), 1u);
  std::vector<uint32_t> positions;
  empty.append_positions_with_offset(0, positions);
  EXPECT_TRUE(positions.empty());
  std::array<DocId, query::DOC_BLOCK_LEN> buffer;
  EXPECT_EQ(empty.fill_buffer(buffer), 0u);
  EXPECT_EQ(empty.count_including_deleted(), 0u);

  // 128 documents 0, 2, ..., 254: fills of 64, 64, 0; counts with and
  // without an alive set that deletes the multiples of 4.
  std::vector<TestTerm> terms = {{"t", {}, {}, {}, true}};
  for (DocId d = 0; d < 128; ++d) terms[0].docs.push_back(2 * d);
  terms[0].tfs.assign(128, 0);
  const WrittenPostings w = testutil::write_postings(IndexRecordOption::Basic, terms);
  SegmentPostings p = open(w, 0, IndexRecordOption::Basic);
  EXPECT_EQ(p.fill_buffer(buffer), 64u);
  EXPECT_EQ(buffer[63], 126u);
  EXPECT_EQ(p.fill_buffer(buffer), 64u);
  EXPECT_EQ(buffer[0], 128u);
  EXPECT_EQ(p.fill_buffer(buffer), 0u);
  std::vector<DocId> deleted;
  for (DocId d = 0; d < 256; d += 4) deleted.push_back(d);
  const auto alive = fastfield::AliveBitSet::for_test_from_deleted_docs(deleted, 256);
  EXPECT_EQ(open(w, 0, IndexRecordOption::Basic).count(alive), 64u);
  EXPECT_EQ(open(w, 0, IndexRecordOption::Basic).count_including_deleted(), 128u);
}

}  // namespace
}  // namespace postings_roundtrip_test
}  // namespace kestrix::postings
