// SkipReader: the walk over one term's skip entries (docs/formats/postings.md,
// "Skip entry"), one per full block of 128 documents: where each block starts
// in the block data and in the positions stream, its bit widths and its
// block maximum. Entries are checked as they are read, so blocks can be
// skipped without touching them; a damaged entry ends the walk on a tail of
// no documents and is kept in error(). One owner thread; the bytes belong to
// the BlockSegmentPostings that holds the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrix/doc_id.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix_common/bytes.h"
#include "kx/io_error.h"

namespace kestrix::postings {

// The current block: a packed block of 128 documents, or the tail.
struct BlockInfo {
  bool is_packed = false;
  uint32_t tail_num_docs = 0;  // the tail only: 0 to 127
  uint8_t doc_num_bits = 0;
  bool strict_delta = true;  // older segments store plain deltas
  uint8_t tf_num_bits = 0;
  uint32_t tf_sum = 0;  // with positions only
  uint8_t block_wand_fieldnorm_id = 0;
  // A stored 255 (255 or more) reads as 0xFFFFFFFF, so a bound computed
  // from it is never too low.
  uint32_t block_wand_term_freq = 0;
};

class SkipReader {
 public:
  // The bytes of the term's skip entries (empty below 128 documents) of the
  // given layout: Basic 5 bytes, WithFreqs 8, WithFreqsAndPositions 12. The
  // first entry is read at once.
  SkipReader(std::span<const uint8_t> data, uint32_t doc_freq,
             schema::IndexRecordOption entry_kind);

  // Moves to the next block (the tail after the last full one). Frequency
  // bits count in the byte offset even when frequencies are not decoded.
  // Inline, so that a seek over many entries keeps its state in registers.
  void advance() {
    if (block_info_.is_packed) {
      remaining_docs_ -= 128;
      byte_offset_ += 16 * (uint64_t{block_info_.doc_num_bits} + block_info_.tf_num_bits);
      position_offset_ += block_info_.tf_sum;
    } else {
      remaining_docs_ = 0;
    }
    last_doc_in_previous_block_ = last_doc_in_block_;
    if (remaining_docs_ >= 128) {
      read_block_info();
    } else {
      last_doc_in_block_ = END_OF_DOCS;
      block_info_ = BlockInfo{.tail_num_docs = remaining_docs_};
    }
  }
  // Advances while the current block ends before target; true when it
  // moved. Ends for every target up to END_OF_DOCS: the tail ends there.
  bool seek(DocId target) {
    if (last_doc_in_block_ >= target) return false;
    do {
      advance();
    } while (last_doc_in_block_ < target);
    return true;
  }
  // The same moves for a target likely many blocks ahead (a phrase's
  // frequent term, sought for a few documents): the entries that end
  // before it are checked and summed in one tight loop, and the entry
  // reached, or the first one those checks refuse, is read as advance()
  // reads it, so that damage fails as seek fails.
  bool seek_far(DocId target);

  // END_OF_DOCS for the tail.
  DocId last_doc_in_block() const { return last_doc_in_block_; }
  // 0 for the first block.
  DocId last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  uint32_t remaining_docs() const { return remaining_docs_; }
  // The current block's start in the block data; meaningless past the tail.
  uint64_t byte_offset() const { return byte_offset_; }
  // Index, in the term's positions stream, of the current block's first
  // position.
  uint64_t position_offset() const { return position_offset_; }
  const BlockInfo& block_info() const { return block_info_; }

  // Ends the walk on a tail of no documents; fail() also keeps the first
  // error.
  void end();
  void fail(kx::IoError error);
  const std::optional<kx::IoError>& error() const { return error_; }

 private:
  // Passes, as advance() does, the entries after the current (packed)
  // block that end before target and pass read_block_info's checks.
  void pass_entries_before(DocId target);
  // Reads and checks the entry at the front of the data; damage fails.
  void read_block_info() {
    const size_t len = entry_len();
    if (data_.size() < len) {
      fail_damaged("skip entry cut short");
      return;
    }
    const uint8_t* p = data_.data();
    const DocId last_doc = kestrix_common::load_le<uint32_t>(p);
    // 128 distinct documents after the previous block's last.
    const int64_t floor = first_block_ ? 127 : int64_t{last_doc_in_previous_block_} + 128;
    if (last_doc >= END_OF_DOCS || int64_t{last_doc} < floor) {
      fail_damaged("skip entries out of order");
      return;
    }
    BlockInfo info{.is_packed = true};
    info.doc_num_bits = p[4] & 0x3F;
    info.strict_delta = (p[4] & 0x40) != 0;
    if (entry_kind_ == schema::IndexRecordOption::WithFreqs) {
      info.tf_num_bits = p[5];
      info.block_wand_fieldnorm_id = p[6];
      info.block_wand_term_freq = p[7];
    } else if (entry_kind_ == schema::IndexRecordOption::WithFreqsAndPositions) {
      info.tf_num_bits = p[5];
      info.tf_sum = kestrix_common::load_le<uint32_t>(p + 6);
      info.block_wand_fieldnorm_id = p[10];
      info.block_wand_term_freq = p[11];
    }
    if (info.block_wand_term_freq == 255) info.block_wand_term_freq = 0xFFFFFFFF;
    if (info.doc_num_bits > 32 || info.tf_num_bits > 32) {
      fail_damaged("bit width above 32");
      return;
    }
    last_doc_in_block_ = last_doc;
    first_block_ = false;
    block_info_ = info;
    data_ = data_.subspan(len);
  }
  // The bytes of one entry of the layout: Basic 5, WithFreqs 8,
  // WithFreqsAndPositions 12.
  size_t entry_len() const {
    switch (entry_kind_) {
      case schema::IndexRecordOption::Basic: return 5;
      case schema::IndexRecordOption::WithFreqs: return 8;
      case schema::IndexRecordOption::WithFreqsAndPositions: return 12;
    }
    return 5;
  }
  // fail with "damaged postings: " and what.
  void fail_damaged(const char* what);

  std::span<const uint8_t> data_;
  schema::IndexRecordOption entry_kind_;
  DocId last_doc_in_block_ = 0;
  DocId last_doc_in_previous_block_ = 0;
  bool first_block_ = true;
  uint32_t remaining_docs_ = 0;
  uint64_t byte_offset_ = 0;
  uint64_t position_offset_ = 0;
  BlockInfo block_info_;
  std::optional<kx::IoError> error_;
};

}  // namespace kestrix::postings
