// BlockSegmentPostings: one term's postings in one segment, a block at a time
// (docs/formats/postings.md): 128 bit-packed documents or the VInt tail,
// decoded into fixed buffers of 128 doc ids (padded with END_OF_DOCS) and
// 128 term frequencies. Whole blocks are skipped through the skip entries
// without decoding; unrequested frequencies are skipped by byte arithmetic.
// Damaged bytes end the cursor (its docs empty) and are kept in status().
// One owner thread; holds a shared reference to the term's bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kestrix/doc_id.h"
#include "kestrix/postings/compression.h"
#include "kestrix/postings/skip.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix_common/file_slice.h"
#include "kx/io_error.h"

namespace kestrix::postings {

// Whether the block data holds frequencies, and whether they are decoded.
enum class FreqReadingOption : uint8_t { NoFreq, SkipFreq, ReadFreq };

class BlockSegmentPostings {
 public:
  // Opens the postings bytes of a term of doc_freq documents in a field of
  // the given record option, decoding frequencies when requested (and
  // stored), and loads the first block. A skip length that runs past the
  // bytes is an InvalidData error. Doc ids at or past max_doc (the
  // segment's document count) are damage: they end the cursor.
  [[nodiscard]] static kx::IoResult<BlockSegmentPostings> open(
      uint32_t doc_freq, kestrix_common::SharedBytes bytes, schema::IndexRecordOption record_option,
      schema::IndexRecordOption requested_option, DocId max_doc = END_OF_DOCS);
  // No document: docs() is empty at once.
  static BlockSegmentPostings empty();
  // Makes this the cursor open() would give for another term, with the same
  // checks and errors, in place: a walk over many terms keeps one cursor.
  // On an error the cursor is left with no document.
  [[nodiscard]] kx::IoResult<void> reopen(uint32_t doc_freq, kestrix_common::SharedBytes bytes,
                                          schema::IndexRecordOption record_option,
                                          schema::IndexRecordOption requested_option,
                                          DocId max_doc = END_OF_DOCS);

  // The loaded block's doc ids (ascending) and frequencies; views valid
  // until the cursor moves. Both empty once the term is exhausted.
  std::span<const DocId> docs() const { return {doc_decoder_.data(), doc_len_}; }
  std::span<const uint32_t> freqs() const { return {freq_decoder_.data(), freq_len_}; }
  DocId doc(size_t i) const { return doc_decoder_[i]; }
  // 1 for every document when frequencies are absent or not decoded.
  uint32_t freq(size_t i) const { return freq_decoder_[i]; }
  // All 128 entries, END_OF_DOCS past docs().
  const std::array<DocId, COMPRESSION_BLOCK_SIZE>& full_doc_buffer() const { return doc_decoder_; }
  // All 128 frequency entries; those past freqs() are meaningless.
  const std::array<uint32_t, COMPRESSION_BLOCK_SIZE>& full_freq_buffer() const {
    return freq_decoder_;
  }
  uint32_t doc_freq() const { return doc_freq_; }
  FreqReadingOption freq_reading_option() const { return freq_reading_option_; }
  // The frequencies of the loaded block's entries from `from` to before
  // `to` (at most 128), summed in 64 bits: where a document's positions
  // start, counted from the block's first.
  uint64_t freq_sum(size_t from, size_t to) const {
    const uint32_t* freqs = freq_decoder_.data();
    uint64_t sum = 0;
#if defined(__SSE2__)
    if (from + 8 <= to) {
      const __m128i zero = _mm_setzero_si128();
      __m128i acc = zero;
      for (; from + 4 <= to; from += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(freqs + from));
        acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(x, zero));
        acc = _mm_add_epi64(acc, _mm_unpackhi_epi32(x, zero));
      }
      alignas(16) uint64_t lanes[2];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
      sum = lanes[0] + lanes[1];
    }
#endif
    for (; from < to; ++from) sum += freqs[from];
    return sum;
  }

  // Decodes the current block, once.
  void load_block() {
    if (!block_loaded_) load_block_slow();
  }
  // Moves to the next block and loads it.
  void advance();
  // Sets the bit of every doc id of this block and the later ones in the
  // words (bit d of word d / 64; they hold max_doc bits), block by block, and
  // stands past the end; status() tells whether damage ended it early.
  void insert_docs(std::span<uint64_t> words);
  // The same for a term of fewer than COMPRESSION_BLOCK_SIZE documents (its
  // postings are the tail alone), straight from its postings bytes, with no
  // cursor: false, some bits perhaps set, where the cursor that open() gives
  // would end on damage.
  static bool insert_tail_term_docs(uint32_t doc_freq, std::span<const uint8_t> bytes,
                                    DocId max_doc, std::span<uint64_t> words);
  // Moves the skip reader to the block holding target without decoding;
  // when it moved, the block max score is cleared and the block must be
  // loaded again before its documents are read.
  void skip_to_block(DocId target) { forget_block_if(skip_reader_.seek(target)); }
  // The same for a target likely many blocks ahead (SkipReader::seek_far).
  void skip_to_block_far(DocId target) { forget_block_if(skip_reader_.seek_far(target)); }
  bool block_is_loaded() const { return block_loaded_; }
  // How many times a block was decoded (the first one at open included):
  // what block skipping saves, for tests and benchmarks.
  uint32_t num_blocks_decoded() const { return num_blocks_decoded_; }

  // The current block's skip state: its last doc, its block maximum.
  const SkipReader& skip_reader() const { return skip_reader_; }

  // The cached upper bound of the current block's scores, filled by the
  // term scorer; cleared whenever the cursor moves to another block.
  std::optional<Score> block_max_score_cache() const { return block_max_score_cache_; }
  void set_block_max_score_cache(Score score) { block_max_score_cache_ = score; }

  // Ends the cursor on damage found above it (positions), keeping the first
  // error.
  void fail(kx::IoError error);
  // Whether the cursor ended on damaged bytes.
  [[nodiscard]] kx::IoResult<void> status() const {
    if (error_.has_value()) return kx::Err(*error_);
    if (skip_reader_.error().has_value()) return kx::Err(*skip_reader_.error());
    return {};
  }

 private:
  // After a move of the skip reader: the block max score and the decoded
  // block are the old block's.
  void forget_block_if(bool moved) {
    if (moved) {
      block_max_score_cache_.reset();
      block_loaded_ = false;
    }
  }
  BlockSegmentPostings(uint32_t doc_freq, kestrix_common::SharedBytes bytes,
                       std::span<const uint8_t> skip_data, std::span<const uint8_t> block_data,
                       schema::IndexRecordOption entry_kind, FreqReadingOption freq_reading_option,
                       DocId max_doc);

  // Where a term's skip entries and blocks lie in its bytes, and how they
  // read.
  struct Layout {
    std::span<const uint8_t> skip_data;
    std::span<const uint8_t> block_data;
    schema::IndexRecordOption entry_kind;
    FreqReadingOption freq_reading_option;
  };
  [[nodiscard]] static kx::IoResult<Layout> layout(uint32_t doc_freq,
                                                   std::span<const uint8_t> bytes,
                                                   schema::IndexRecordOption record_option,
                                                   schema::IndexRecordOption requested_option);

  void load_block_slow();
  bool load_packed_block(const BlockInfo& info, DocId previous);
  bool load_tail(uint32_t num_docs, DocId previous);

  alignas(16) std::array<DocId, COMPRESSION_BLOCK_SIZE> doc_decoder_;
  // The doc buffer holds END_OF_DOCS from this entry on (a tail loaded after
  // another fills only the entries between the two).
  size_t padded_from_ = COMPRESSION_BLOCK_SIZE;
  alignas(16) std::array<uint32_t, COMPRESSION_BLOCK_SIZE> freq_decoder_;
  size_t doc_len_ = 0;
  size_t freq_len_ = 0;
  FreqReadingOption freq_reading_option_;
  std::optional<Score> block_max_score_cache_;
  uint32_t doc_freq_;
  DocId max_doc_;                      // every doc id lies below it
  kestrix_common::SharedBytes bytes_;  // owns the spans below
  std::span<const uint8_t> data_;      // the block data, after the skip data
  SkipReader skip_reader_;
  bool block_loaded_ = false;
  uint32_t num_blocks_decoded_ = 0;
  std::optional<kx::IoError> error_;
};

}  // namespace kestrix::postings
