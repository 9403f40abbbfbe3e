#include "kestrix/postings/skip.h"

#include <algorithm>
#include <string>

namespace kestrix::postings {

namespace {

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

bool SkipReader::seek_far(DocId target) {
  if (last_doc_in_block_ >= target) return false;
  if (block_info_.is_packed) pass_entries_before(target);
  while (last_doc_in_block_ < target) advance();
  return true;
}

void SkipReader::pass_entries_before(DocId target) {
  const size_t len = entry_len();
  const bool has_tf_bits = entry_kind_ != schema::IndexRecordOption::Basic;
  const bool has_tf_sum = entry_kind_ == schema::IndexRecordOption::WithFreqsAndPositions;
  // Every full block after the current one has an entry; those the bytes
  // lack are left to read_block_info, which fails on them.
  const size_t entries = std::min<size_t>(remaining_docs_ / 128 - 1, data_.size() / len);
  const uint8_t* p = data_.data();
  DocId last = last_doc_in_block_;
  DocId previous = last_doc_in_previous_block_;
  // The current block's widths and position count, added once it is
  // passed.
  uint64_t bits = uint64_t{block_info_.doc_num_bits} + block_info_.tf_num_bits;
  uint64_t tf_sum = block_info_.tf_sum;
  uint64_t bits_passed = 0;
  uint64_t tf_passed = 0;
  size_t passed = 0;
  for (; passed < entries; ++passed, p += len) {
    const DocId next = kestrix_common::load_le<uint32_t>(p);
    // Reaching the target (at most END_OF_DOCS, so next lies below it
    // when passed), or out of order.
    if (next >= target || int64_t{next} < int64_t{last} + 128) break;
    const uint64_t doc_bits = p[4] & 0x3F;
    const uint64_t tf_bits = has_tf_bits ? p[5] : 0;
    if (doc_bits > 32 || tf_bits > 32) break;
    bits_passed += bits;
    tf_passed += tf_sum;
    bits = doc_bits + tf_bits;
    tf_sum = has_tf_sum ? kestrix_common::load_le<uint32_t>(p + 6) : 0;
    previous = last;
    last = next;
  }
  if (passed == 0) return;
  remaining_docs_ -= 128 * static_cast<uint32_t>(passed);
  byte_offset_ += 16 * bits_passed;
  position_offset_ += tf_passed;
  last_doc_in_previous_block_ = previous;
  // The last entry passed becomes the current block, read in full.
  data_ = data_.subspan(len * (passed - 1));
  read_block_info();
}

void SkipReader::fail_damaged(const char* what) { fail(damaged(what)); }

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
