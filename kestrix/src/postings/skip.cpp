#include "kestrix/postings/skip.h"

#include <string>

#include "kestrix_common/bytes.h"

namespace kestrix::postings {

namespace {

size_t entry_len(schema::IndexRecordOption kind) {
  switch (kind) {
    case schema::IndexRecordOption::Basic: return 5;
    case schema::IndexRecordOption::WithFreqs: return 8;
    case schema::IndexRecordOption::WithFreqsAndPositions: return 12;
  }
  return 5;
}

kx::IoError damaged(std::string what) {
  return kx::IoError(kx::IoErrorKind::InvalidData, "damaged postings: " + std::move(what));
}

}  // namespace

SkipReader::SkipReader(std::span<const uint8_t> data, uint32_t doc_freq,
                       schema::IndexRecordOption entry_kind)
    : data_(data), entry_kind_(entry_kind), remaining_docs_(doc_freq) {
  if (doc_freq >= 128) {
    read_block_info();
  } else {
    last_doc_in_block_ = END_OF_DOCS;
    block_info_ = BlockInfo{.tail_num_docs = doc_freq};
  }
}

void SkipReader::read_block_info() {
  const size_t len = entry_len(entry_kind_);
  if (data_.size() < len) {
    fail(damaged("skip entry cut short"));
    return;
  }
  const uint8_t* p = data_.data();
  const DocId last_doc = kestrix_common::load_le<uint32_t>(p);
  // 128 distinct documents after the previous block's last.
  const int64_t floor = first_block_ ? 127 : int64_t{last_doc_in_previous_block_} + 128;
  if (last_doc >= END_OF_DOCS || int64_t{last_doc} < floor) {
    fail(damaged("skip entries out of order"));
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
    fail(damaged("bit width above 32"));
    return;
  }
  last_doc_in_block_ = last_doc;
  first_block_ = false;
  block_info_ = info;
  data_ = data_.subspan(len);
}

void SkipReader::advance() {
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

void SkipReader::fail(kx::IoError error) {
  if (!error_.has_value()) error_ = std::move(error);
  end();
}

void SkipReader::end() {
  data_ = {};
  remaining_docs_ = 0;
  last_doc_in_block_ = END_OF_DOCS;
  block_info_ = BlockInfo{};
}

}  // namespace kestrix::postings
