// Block decoding. A packed block is unpacked into the doc buffer and turned
// into doc ids by a running sum taken as it is unpacked: strict deltas add one per step
// (d0 = L + 1 + delta0 after a previous block L, delta0 itself in a term's
// first block), the older plain layout adds the deltas alone. The checks
// cost one comparison per block: the last id must be the skip entry's, which
// the skip reader already bounded, and at widths up to 24 the sum of 128
// deltas cannot wrap, so the ids are increasing by construction; wider (or
// plain) blocks get one more pass that checks the order. The tail is VInt
// deltas from L without the added one, then, when bytes remain, VInt
// frequencies as stored.
#include "kestrix/postings/block_segment_postings.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "kestrix_bitpacker/block_packer.h"
#include "kestrix_common/binary.h"
#include "kestrix_common/bytes.h"

namespace kestrix::postings {

namespace {

kx::IoError damaged(std::string what) {
  return kx::IoError(kx::IoErrorKind::InvalidData, "damaged postings: " + std::move(what));
}

constexpr size_t BLOCK = COMPRESSION_BLOCK_SIZE;

// Reads one vint of a tail (its last byte has the high bit set) into value:
// one or two bytes here, the rest and any damage by read_u32_vint, which
// reads them alike. False on damage.
inline bool next_vint(std::span<const uint8_t>& rest, uint32_t& value) {
  if (rest.size() >= 2) {
    const uint32_t b0 = rest[0];
    if (b0 >= 0x80) {
      value = b0 & 0x7F;
      rest = rest.subspan(1);
      return true;
    }
    const uint32_t b1 = rest[1];
    if (b1 >= 0x80) {
      value = b0 | (b1 & 0x7F) << 7;
      rest = rest.subspan(2);
      return true;
    }
  }
  const kx::IoResult<uint32_t> read = kestrix_common::read_u32_vint(rest);
  if (read.is_err()) return false;
  value = read.value();
  return true;
}

}  // namespace

BlockSegmentPostings::BlockSegmentPostings(uint32_t doc_freq, kestrix_common::SharedBytes bytes,
                                           std::span<const uint8_t> skip_data,
                                           std::span<const uint8_t> block_data,
                                           schema::IndexRecordOption entry_kind,
                                           FreqReadingOption freq_reading_option, DocId max_doc)
    : freq_reading_option_(freq_reading_option),
      doc_freq_(doc_freq),
      max_doc_(max_doc),
      bytes_(std::move(bytes)),
      data_(block_data),
      skip_reader_(skip_data, doc_freq, entry_kind) {
  // The doc buffer is written whole by every load (or by fail).
  freq_decoder_.fill(1);
  load_block();
}

kx::IoResult<BlockSegmentPostings> BlockSegmentPostings::open(
    uint32_t doc_freq, kestrix_common::SharedBytes bytes, schema::IndexRecordOption record_option,
    schema::IndexRecordOption requested_option, DocId max_doc) {
  std::span<const uint8_t> skip_data;
  std::span<const uint8_t> block_data = bytes.as_span();
  schema::IndexRecordOption entry_kind = record_option;
  if (doc_freq >= BLOCK) {
    kestrix_common::ByteReader reader = block_data;
    KX_TRY(kestrix_common::VInt skip_len, kestrix_common::VInt::deserialize(reader));
    if (skip_len.value > reader.size()) {
      return kx::Err(damaged("skip data past the end of the term's bytes"));
    }
    skip_data = reader.first(static_cast<size_t>(skip_len.value));
    block_data = reader.subspan(static_cast<size_t>(skip_len.value));
    // A term written without frequencies has 5-byte entries even in a
    // field that records them.
    if (skip_len.value < uint64_t{doc_freq / BLOCK} * 8) {
      entry_kind = schema::IndexRecordOption::Basic;
    }
  }
  FreqReadingOption freqs = FreqReadingOption::NoFreq;
  if (schema::has_freq(entry_kind)) {
    freqs = schema::has_freq(requested_option) ? FreqReadingOption::ReadFreq
                                               : FreqReadingOption::SkipFreq;
  }
  return BlockSegmentPostings(doc_freq, std::move(bytes), skip_data, block_data, entry_kind, freqs,
                              max_doc);
}

BlockSegmentPostings BlockSegmentPostings::empty() {
  return BlockSegmentPostings(0, kestrix_common::SharedBytes(), {}, {},
                              schema::IndexRecordOption::Basic, FreqReadingOption::NoFreq,
                              END_OF_DOCS);
}

void BlockSegmentPostings::advance() {
  skip_reader_.advance();
  block_max_score_cache_.reset();
  block_loaded_ = false;
  load_block_slow();
}

void BlockSegmentPostings::fail(kx::IoError error) {
  if (!error_.has_value()) error_ = std::move(error);
  skip_reader_.end();
  doc_decoder_.fill(END_OF_DOCS);
  doc_len_ = 0;
  freq_len_ = 0;
  block_max_score_cache_.reset();
  block_loaded_ = true;
}

void BlockSegmentPostings::load_block_slow() {
  ++num_blocks_decoded_;
  const BlockInfo& info = skip_reader_.block_info();
  const DocId previous = skip_reader_.last_doc_in_previous_block();
  const bool ok =
      info.is_packed ? load_packed_block(info, previous) : load_tail(info.tail_num_docs, previous);
  if (!ok) return;
  // Ids ascend, so the block's last one bounds them all.
  if (doc_len_ > 0 && doc_decoder_[doc_len_ - 1] >= max_doc_) {
    fail(damaged(fmt::format("doc id {} at or past the segment's {} documents",
                             doc_decoder_[doc_len_ - 1], max_doc_)));
    return;
  }
  block_loaded_ = true;
}

bool BlockSegmentPostings::load_packed_block(const BlockInfo& info, DocId previous) {
  const uint64_t offset = skip_reader_.byte_offset();
  const size_t doc_bytes = kestrix_bitpacker::packed_block_len(info.doc_num_bits);
  const size_t tf_bytes = kestrix_bitpacker::packed_block_len(info.tf_num_bits);
  const bool read_freqs = freq_reading_option_ == FreqReadingOption::ReadFreq;
  if (!kestrix_common::fits(offset, doc_bytes + (read_freqs ? tf_bytes : 0), data_.size())) {
    fail(damaged("block past the end of the term's bytes"));
    return false;
  }
  const std::span<const uint8_t> block = data_.subspan(static_cast<size_t>(offset));
  // A term's first block stores its first id as it is: a base of all ones
  // plus the step of one gives it back.
  const DocId base = info.strict_delta && previous == 0 ? ~DocId{0} : previous;
  kestrix_bitpacker::unpack_block_running_sum(block, info.doc_num_bits, base,
                                              info.strict_delta ? 1 : 0, doc_decoder_);
  const DocId* d = doc_decoder_.data();
  const bool check_order = !info.strict_delta || info.doc_num_bits > 24;
  bool in_order = d[BLOCK - 1] == skip_reader_.last_doc_in_block();
  if (check_order && in_order) {
    in_order = previous == 0 || d[0] > previous;
    for (size_t i = 1; i < BLOCK; ++i) in_order &= d[i] > d[i - 1];
  }
  if (!in_order) {
    fail(damaged("doc ids out of order"));
    return false;
  }
  doc_len_ = BLOCK;
  if (read_freqs) {
    kestrix_bitpacker::unpack_block_plus(block.subspan(doc_bytes), info.tf_num_bits,
                                         info.strict_delta ? 1 : 0, freq_decoder_);
    freq_len_ = BLOCK;
  }
  return true;
}

bool BlockSegmentPostings::load_tail(uint32_t num_docs, DocId previous) {
  doc_decoder_.fill(END_OF_DOCS);
  doc_len_ = 0;
  if (num_docs == 0) return true;
  const uint64_t offset = skip_reader_.byte_offset();
  if (offset > data_.size()) {
    fail(damaged("tail past the end of the term's bytes"));
    return false;
  }
  std::span<const uint8_t> rest = data_.subspan(static_cast<size_t>(offset));
  uint64_t doc = previous;
  for (uint32_t i = 0; i < num_docs; ++i) {
    uint32_t delta = 0;
    // Strictly increasing: only a term's very first document may be 0.
    if (!next_vint(rest, delta) || (delta == 0 && (i > 0 || previous != 0)) ||
        (doc += delta) >= END_OF_DOCS) {
      fail(damaged("bad tail doc ids"));
      return false;
    }
    doc_decoder_[i] = static_cast<DocId>(doc);
  }
  doc_len_ = num_docs;
  if (freq_reading_option_ != FreqReadingOption::ReadFreq) return true;
  if (rest.empty()) {
    // Only a term without skip entries may have a tail without frequencies
    // (a JSON value that is not text): it keeps its 1s. One whose skip
    // entries carry frequencies has them in its tail too.
    if (previous == 0) return true;
    fail(damaged("tail frequencies missing"));
    return false;
  }
  freq_decoder_.fill(END_OF_DOCS);
  for (uint32_t i = 0; i < num_docs; ++i) {
    if (!next_vint(rest, freq_decoder_[i])) {
      fail(damaged("bad tail frequencies"));
      return false;
    }
  }
  freq_len_ = num_docs;
  return true;
}

}  // namespace kestrix::postings
