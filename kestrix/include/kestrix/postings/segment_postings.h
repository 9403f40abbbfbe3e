// SegmentPostings: the document-at-a-time cursor over one term's postings in
// one segment, a DocSet over BlockSegmentPostings that also answers the
// current document's term frequency and positions. advance and seek never
// fail: damaged bytes end the cursor at END_OF_DOCS and are kept in
// status(), which merges and searches ask once they reach the end. One
// owner thread; holds shared references to the segment's bytes.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestrix/doc_id.h"
#include "kestrix/positions/reader.h"
#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/postings/term_info.h"
#include "kestrix/query/doc_set.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix_common/file_slice.h"
#include "kx/io_error.h"

namespace kestrix::postings {

// How many of the eight ascending doc ids at docs are below target, which
// is at most END_OF_DOCS.
inline unsigned count_less_than_8(const DocId* docs, DocId target) {
#if defined(__SSE2__)
  // Doc ids and the target fit 31 bits: the signed comparison is exact.
  const __m128i t = _mm_set1_epi32(static_cast<int>(target));
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(docs));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(docs + 4));
  const __m128i less = _mm_packs_epi32(_mm_cmpgt_epi32(t, a), _mm_cmpgt_epi32(t, b));
  // The ids ascend, so the ones below the target are a run of low bits
  // (two per id); the bit above them is set.
  const auto bits = static_cast<unsigned>(_mm_movemask_epi8(less)) | 0x10000u;
  return static_cast<unsigned>(std::countr_one(bits)) / 2;
#else
  unsigned n = 0;
  for (size_t i = 0; i < 8; ++i) n += docs[i] < target ? 1 : 0;
  return n;
#endif
}

class SegmentPostings final : public query::DocSet {
 public:
  // Positioned on the block cursor's first document. Positions are read
  // only when a position reader is given.
  explicit SegmentPostings(BlockSegmentPostings block_cursor,
                           std::optional<positions::PositionReader> position_reader = std::nullopt)
      : block_cursor_(std::move(block_cursor)), position_reader_(std::move(position_reader)) {}

  // The cursor of a term absent from the segment: no document, doc freq 0,
  // END_OF_DOCS at once, no positions.
  static SegmentPostings empty() { return SegmentPostings(BlockSegmentPostings::empty()); }

  DocId advance() override {
    if (cur_ == COMPRESSION_BLOCK_SIZE - 1) {
      block_cursor_.advance();
      cur_ = 0;
    } else {
      ++cur_;
    }
    return block_cursor_.doc(cur_);
  }

  // Skips whole blocks through the skip entries, then searches the block
  // without branches: its 128 entries are padded with END_OF_DOCS. A target
  // inside the loaded block is looked for from the current document on,
  // eight at a time first (intersections mostly seek a few documents
  // ahead), then by halves. Targets above END_OF_DOCS are outside the
  // contract.
  DocId seek(DocId target) override {
    if (block_cursor_.doc(cur_) >= target) return block_cursor_.doc(cur_);
    const auto& docs = block_cursor_.full_doc_buffer();
    size_t start = 0;
    if (block_cursor_.block_is_loaded() &&
        block_cursor_.skip_reader().last_doc_in_block() >= target) {
      // docs[cur_] < target <= docs[127]: the answer lies past cur_.
      const size_t from = std::min(cur_ + 1, COMPRESSION_BLOCK_SIZE - 8);
      const unsigned less = count_less_than_8(docs.data() + from, target);
      if (less < 8) {
        cur_ = from + less;
        return docs[cur_];
      }
      start = from + 8;
    } else {
      if (block_cursor_.skip_reader().last_doc_in_block() < target) {
        block_cursor_.skip_to_block(target);
      }
      block_cursor_.load_block();
    }
    // The first entry from start on that reaches the target; one exists.
    size_t len = COMPRESSION_BLOCK_SIZE - start;
    while (len > 1) {
      const size_t half = len / 2;
      start += docs[start + half - 1] < target ? half : 0;
      len -= half;
    }
    cur_ = start;
    return docs[cur_];
  }

  DocId doc() const override { return block_cursor_.doc(cur_); }
  // The term's document frequency, deleted documents included.
  uint32_t size_hint() const override { return block_cursor_.doc_freq(); }
  uint32_t doc_freq() const { return block_cursor_.doc_freq(); }

  // The current document's term frequency; 1 when the postings carry none
  // or they were not requested.
  uint32_t term_freq() const { return block_cursor_.freq(cur_); }

  // Appends the current document's positions, ascending, each plus offset;
  // nothing without a position reader, on END_OF_DOCS, or for a term whose
  // position stream is empty (a JSON value that is not text). Damaged
  // positions append nothing and end the cursor.
  void append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& output);
  // The same positions written at the front of buffer, which grows when it
  // is too small for them and never shrinks, so that one buffer serves
  // every document; returns how many were written.
  size_t positions_into(uint32_t offset, std::vector<uint32_t>& buffer);
  // Starts fetching the current document's positions from memory, for a
  // read that follows.
  void prefetch_positions() {
    const uint64_t index = position_index();
    if (index != NO_POSITIONS) position_reader_->prefetch(index);
  }

  // Where the current document's positions start in the term's position
  // stream, for a read after the cursor has moved on: none when there are
  // none to read (as above), or on damage, which ends the cursor. The
  // bytes at that place are prefetched without disturbing reads of earlier
  // documents, which must come first.
  std::optional<uint64_t> positions_start_prefetched() {
    const uint64_t index = position_index();
    if (index == NO_POSITIONS) return std::nullopt;
    position_reader_->prefetch_ahead(index);
    return index;
  }
  // positions_into for a document that the cursor has passed: tf positions
  // from index, as positions_start_prefetched gave them, plus offset.
  // Reads must come at increasing indexes.
  size_t positions_at_into(uint64_t index, uint32_t tf, uint32_t offset,
                           std::vector<uint32_t>& buffer);

  // For block-max pruning: the block cursor with the current block's docs,
  // frequencies, skip entry and cached bound.
  const BlockSegmentPostings& block_cursor() const { return block_cursor_; }
  BlockSegmentPostings& block_cursor_mut() { return block_cursor_; }
  DocId last_doc_in_block() const { return block_cursor_.skip_reader().last_doc_in_block(); }
  // Moves the skip position to the block holding target without decoding;
  // seek must follow before doc, advance or term_freq are asked again.
  void shallow_seek(DocId target) { block_cursor_.skip_to_block(target); }

  // Whether the cursor ended on damaged postings or positions.
  kx::IoResult<void> status() const override { return block_cursor_.status(); }

 private:
  // The index in the position stream of the current document's first
  // position, checked to hold its term frequency of them; NO_POSITIONS when
  // it has none to read, or on damage, which ends the cursor. (A plain
  // value: an optional comes back through memory, written and read in
  // different widths, which stalls the load on every call.)
  static constexpr uint64_t NO_POSITIONS = UINT64_MAX;
  uint64_t position_index();
  void fail_positions();

  BlockSegmentPostings block_cursor_;
  size_t cur_ = 0;  // index of the current document in the block
  // The frequencies of the first summed_docs_ documents of the block of
  // decode number summed_decode_, for the positions' index.
  uint32_t summed_decode_ = UINT32_MAX;
  size_t summed_docs_ = 0;
  uint64_t summed_freqs_ = 0;
  std::optional<positions::PositionReader> position_reader_;
};

// Opens a term's postings from its TermInfo: the term's range of the field's
// postings data (its section after the 8-byte token count), decoded with the
// field's record option; frequencies when requested. Doc ids at or past
// max_doc end the cursor with an error.
[[nodiscard]] kx::IoResult<BlockSegmentPostings> read_block_postings_from_terminfo(
    const kestrix_common::FileSlice& postings_data, schema::IndexRecordOption field_option,
    const TermInfo& term_info, schema::IndexRecordOption requested_option,
    DocId max_doc = END_OF_DOCS);
// The same into an existing cursor (BlockSegmentPostings::reopen).
[[nodiscard]] kx::IoResult<void> reopen_block_postings_from_terminfo(
    BlockSegmentPostings& cursor, const kestrix_common::FileSlice& postings_data,
    schema::IndexRecordOption field_option, const TermInfo& term_info,
    schema::IndexRecordOption requested_option, DocId max_doc = END_OF_DOCS);

// The same as a document cursor; the requested option is first reduced to
// the field's, and with positions the term's range of the field's positions
// data is opened too.
[[nodiscard]] kx::IoResult<SegmentPostings> read_postings_from_terminfo(
    const kestrix_common::FileSlice& postings_data, const kestrix_common::FileSlice& positions_data,
    schema::IndexRecordOption field_option, const TermInfo& term_info,
    schema::IndexRecordOption requested_option, DocId max_doc = END_OF_DOCS);

}  // namespace kestrix::postings
