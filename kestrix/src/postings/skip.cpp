#include "kestrix/postings/skip.h"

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
