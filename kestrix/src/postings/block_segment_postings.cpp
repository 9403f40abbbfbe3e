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
#include "kx/assert.h"

namespace kestrix::postings {

namespace {

kx::IoError damaged(std::string what) {
  return kx::IoError(kx::IoErrorKind::InvalidData, "damaged postings: " + std::move(what));
}

constexpr size_t BLOCK = COMPRESSION_BLOCK_SIZE;

// Reads a tail's num_docs VInt deltas from `previous`, handing each doc id
// to out(i, doc), which answers whether to go on; false on damage (a bad
// VInt, an id that does not increase, an id at or past END_OF_DOCS) or
// when out stops.
template <class Out>
bool decode_tail_docs(std::span<const uint8_t>& rest, uint32_t num_docs, DocId previous,
                      Out&& out) {
  uint64_t doc = previous;
  for (uint32_t i = 0; i < num_docs; ++i) {
    kx::IoResult<uint32_t> delta = kestrix_common::read_u32_vint(rest);
    // Strictly increasing: only a term's very first document may be 0.
    if (delta.is_err() || (delta.value() == 0 && (i > 0 || previous != 0)) ||
        (doc += delta.value()) >= END_OF_DOCS || !out(i, static_cast<DocId>(doc))) {
      return false;
    }
  }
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

kx::IoResult<BlockSegmentPostings::Layout> BlockSegmentPostings::layout(
    uint32_t doc_freq, std::span<const uint8_t> bytes, schema::IndexRecordOption record_option,
    schema::IndexRecordOption requested_option) {
  Layout layout{{}, bytes, record_option, FreqReadingOption::NoFreq};
  if (doc_freq >= BLOCK) {
    kestrix_common::ByteReader reader = bytes;
    KX_TRY(kestrix_common::VInt skip_len, kestrix_common::VInt::deserialize(reader));
    if (skip_len.value > reader.size()) {
      return kx::Err(damaged("skip data past the end of the term's bytes"));
    }
    layout.skip_data = reader.first(static_cast<size_t>(skip_len.value));
    layout.block_data = reader.subspan(static_cast<size_t>(skip_len.value));
    // A term written without frequencies has 5-byte entries even in a
    // field that records them.
    if (skip_len.value < uint64_t{doc_freq / BLOCK} * 8) {
      layout.entry_kind = schema::IndexRecordOption::Basic;
    }
  }
  if (schema::has_freq(layout.entry_kind)) {
    layout.freq_reading_option = schema::has_freq(requested_option) ? FreqReadingOption::ReadFreq
                                                                    : FreqReadingOption::SkipFreq;
  }
  return layout;
}

kx::IoResult<BlockSegmentPostings> BlockSegmentPostings::open(
    uint32_t doc_freq, kestrix_common::SharedBytes bytes, schema::IndexRecordOption record_option,
    schema::IndexRecordOption requested_option, DocId max_doc) {
  KX_TRY(const Layout layout,
         BlockSegmentPostings::layout(doc_freq, bytes.as_span(), record_option, requested_option));
  return BlockSegmentPostings(doc_freq, std::move(bytes), layout.skip_data, layout.block_data,
                              layout.entry_kind, layout.freq_reading_option, max_doc);
}

kx::IoResult<void> BlockSegmentPostings::reopen(uint32_t doc_freq,
                                                kestrix_common::SharedBytes bytes,
                                                schema::IndexRecordOption record_option,
                                                schema::IndexRecordOption requested_option,
                                                DocId max_doc) {
  kx::IoResult<Layout> opened =
      BlockSegmentPostings::layout(doc_freq, bytes.as_span(), record_option, requested_option);
  if (opened.is_err()) {
    *this = empty();
    return kx::Err(std::move(opened).error());
  }
  const Layout& layout = opened.value();
  // Decoded frequencies would stay behind where the next term reads none.
  if (freq_reading_option_ == FreqReadingOption::ReadFreq) freq_decoder_.fill(1);
  doc_len_ = 0;
  freq_len_ = 0;
  freq_reading_option_ = layout.freq_reading_option;
  block_max_score_cache_.reset();
  doc_freq_ = doc_freq;
  max_doc_ = max_doc;
  data_ = layout.block_data;
  skip_reader_ = SkipReader(layout.skip_data, doc_freq, layout.entry_kind);
  bytes_ = std::move(bytes);
  block_loaded_ = false;
  num_blocks_decoded_ = 0;
  error_.reset();
  load_block();
  return {};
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

bool BlockSegmentPostings::insert_tail_term_docs(uint32_t doc_freq, std::span<const uint8_t> bytes,
                                                 DocId max_doc, std::span<uint64_t> words) {
  KX_ASSERT(doc_freq < BLOCK);
  uint64_t* set = words.data();
  const size_t limit = words.size() * 64;
  // Ids ascend: the first at or past max_doc is where the cursor would end.
  const auto insert = [set, limit, max_doc](uint32_t, DocId doc) {
    if (doc >= max_doc || doc >= limit) return false;
    set[doc / 64] |= uint64_t{1} << (doc % 64);
    return true;
  };
  return decode_tail_docs(bytes, doc_freq, 0, insert);
}

void BlockSegmentPostings::insert_docs(std::span<uint64_t> words) {
  load_block();
  for (; doc_len_ > 0; advance()) {
    KX_ASSERT(doc_decoder_[doc_len_ - 1] / 64 < words.size());
    // Locals: the words' stores could otherwise alias the cursor's fields.
    const DocId* docs = doc_decoder_.data();
    const size_t len = doc_len_;
    uint64_t* set = words.data();
    for (size_t i = 0; i < len; ++i) set[docs[i] / 64] |= uint64_t{1} << (docs[i] % 64);
  }
}

void BlockSegmentPostings::fail(kx::IoError error) {
  if (!error_.has_value()) error_ = std::move(error);
  skip_reader_.end();
  doc_decoder_.fill(END_OF_DOCS);
  padded_from_ = 0;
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
  padded_from_ = BLOCK;
  if (read_freqs) {
    kestrix_bitpacker::unpack_block(block.subspan(doc_bytes), info.tf_num_bits, freq_decoder_);
    if (info.strict_delta) {
      for (uint32_t& tf : freq_decoder_) tf += 1;
    }
    freq_len_ = BLOCK;
  }
  return true;
}

bool BlockSegmentPostings::load_tail(uint32_t num_docs, DocId previous) {
  // The entries past the tail's documents, of which those from padded_from_
  // on already are; fail() fills the rest.
  if (num_docs < padded_from_) {
    std::fill(doc_decoder_.begin() + num_docs, doc_decoder_.begin() + padded_from_, END_OF_DOCS);
  }
  padded_from_ = num_docs;
  doc_len_ = 0;
  if (num_docs == 0) return true;
  const uint64_t offset = skip_reader_.byte_offset();
  if (offset > data_.size()) {
    fail(damaged("tail past the end of the term's bytes"));
    return false;
  }
  std::span<const uint8_t> rest = data_.subspan(static_cast<size_t>(offset));
  const auto keep = [this](uint32_t i, DocId doc) {
    doc_decoder_[i] = doc;
    return true;
  };
  if (!decode_tail_docs(rest, num_docs, previous, keep)) {
    fail(damaged("bad tail doc ids"));
    return false;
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
    kx::IoResult<uint32_t> tf = kestrix_common::read_u32_vint(rest);
    if (tf.is_err()) {
      fail(damaged("bad tail frequencies"));
      return false;
    }
    freq_decoder_[i] = tf.value();
  }
  freq_len_ = num_docs;
  return true;
}

}  // namespace kestrix::postings
