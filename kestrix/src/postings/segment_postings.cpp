/*
 * Opens the postings and positions that a TermInfo points to, and finds the positions of the
 * current document. Positions lie in one stream per term, so a document's place in it is the sum
 * of the frequencies before it; position_index works this out and the reading methods start from
 * there. Opening reports errors through its result, while damage met during reading is handed to
 * the block cursor and the caller gets no positions.
 */
#include "kestrix/postings/segment_postings.h"

#include <algorithm>

namespace kestrix::postings {

namespace {

kx::IoResult<kestrix_common::SharedBytes> read_range(const kestrix_common::FileSlice& data,
                                                     const ByteRange& range) {
  // Equal ends pass and give an empty range.
  if (range.start > range.end) {
    return kx::Err(kx::IoError(kx::IoErrorKind::InvalidData, "term range ends before it starts"));
  }
  return data.read_bytes_slice(range.start, range.end);
}

}  // namespace

// Returns where the current document's positions start in the term's stream. With a block offset
// of 10 and frequencies 2, 3, 1, the document at cur_ 2 starts at 10 + 2 + 3 = 15. Moving on by
// one slot then adds just the 1.
uint64_t SegmentPostings::position_index() {
  if (!position_reader_.has_value() || doc() == END_OF_DOCS || position_reader_->is_empty()) {
    return NO_POSITIONS;
  }
  // The block's offset plus the frequencies before the document, summed on
  // from the last call on the same decoded block (each decode counts, so a
  // new block never passes for it).
  const uint32_t decode = block_cursor_.num_blocks_decoded();
  // The running sum holds for one decoded block and for forward moves; a new decode or a step back
  // starts it again from slot 0.
  if (decode != summed_decode_ || cur_ < summed_docs_) {
    summed_decode_ = decode;
    summed_docs_ = 0;
    summed_freqs_ = 0;
  }
  // A plain loop over locals, which the compiler vectorises.
  const uint32_t* freqs = block_cursor_.full_freq_buffer().data();
  uint64_t sum = 0;
  for (size_t i = summed_docs_; i < cur_; ++i) sum += freqs[i];
  summed_freqs_ += sum;
  summed_docs_ = std::max(summed_docs_, cur_);
  const uint64_t index = block_cursor_.skip_reader().position_offset() + summed_freqs_;
  const uint64_t available = position_reader_->max_num_positions();
  // Compared by subtraction, so that a damaged index near the top of the range cannot overflow.
  // The first test keeps available - index from wrapping.
  if (index > available || term_freq() > available - index) {
    fail_positions();
    return NO_POSITIONS;
  }
  return index;
}

// The reader's own error comes first; the general message covers an index that was refused before
// any read. Needs a position reader.
void SegmentPostings::fail_positions() {
  block_cursor_.fail(position_reader_->error().value_or(kx::IoError(
      kx::IoErrorKind::InvalidData, "damaged positions: read past the end of the stream")));
  cur_ = 0;
}

// Grows the output by tf slots and reads into them. If the read fails the old length is restored,
// so earlier entries stay and no half-read values follow them.
void SegmentPostings::append_positions_with_offset(uint32_t offset, std::vector<uint32_t>& output) {
  const uint64_t index = position_index();
  if (index == NO_POSITIONS) return;
  const uint32_t tf = term_freq();
  const size_t old_len = output.size();
  output.resize(old_len + tf);
  if (!position_reader_->read_positions(index, offset,
                                        std::span<uint32_t>(output).subspan(old_len))) {
    output.resize(old_len);
    fail_positions();
  }
}

// Returns the number of positions written. The buffer grows but does not shrink, so entries past
// that count may be left from an earlier document.
size_t SegmentPostings::positions_into(uint32_t offset, std::vector<uint32_t>& buffer) {
  const uint64_t index = position_index();
  if (index == NO_POSITIONS) return 0;
  return positions_at_into(index, term_freq(), offset, buffer);
}

size_t SegmentPostings::positions_at_into(uint64_t index, uint32_t tf, uint32_t offset,
                                          std::vector<uint32_t>& buffer) {
  if (buffer.size() < tf) buffer.resize(tf);
  if (!position_reader_->read_positions(index, offset, std::span<uint32_t>(buffer).first(tf))) {
    fail_positions();
    return 0;
  }
  return tf;
}

kx::IoResult<BlockSegmentPostings> read_block_postings_from_terminfo(
    const kestrix_common::FileSlice& postings_data, schema::IndexRecordOption field_option,
    const TermInfo& term_info, schema::IndexRecordOption requested_option, DocId max_doc) {
  KX_TRY(kestrix_common::SharedBytes bytes, read_range(postings_data, term_info.postings_range));
  return BlockSegmentPostings::open(term_info.doc_freq, std::move(bytes), field_option,
                                    requested_option, max_doc);
}

kx::IoResult<void> reopen_block_postings_from_terminfo(
    BlockSegmentPostings& cursor, const kestrix_common::FileSlice& postings_data,
    schema::IndexRecordOption field_option, const TermInfo& term_info,
    schema::IndexRecordOption requested_option, DocId max_doc) {
  KX_TRY(kestrix_common::SharedBytes bytes, read_range(postings_data, term_info.postings_range));
  return cursor.reopen(term_info.doc_freq, std::move(bytes), field_option, requested_option,
                       max_doc);
}

kx::IoResult<SegmentPostings> read_postings_from_terminfo(
    const kestrix_common::FileSlice& postings_data, const kestrix_common::FileSlice& positions_data,
    schema::IndexRecordOption field_option, const TermInfo& term_info,
    schema::IndexRecordOption requested_option, DocId max_doc) {
  // Lowers the request to what the field holds, so positions are opened just when the request and
  // the field both have them.
  const schema::IndexRecordOption option = schema::downgrade(requested_option, field_option);
  KX_TRY(
      BlockSegmentPostings block_cursor,
      read_block_postings_from_terminfo(postings_data, field_option, term_info, option, max_doc));
  std::optional<positions::PositionReader> position_reader;
  if (schema::has_positions(option)) {
    KX_TRY(kestrix_common::SharedBytes bytes,
           read_range(positions_data, term_info.positions_range));
    KX_TRY(positions::PositionReader reader, positions::PositionReader::open(std::move(bytes)));
    position_reader.emplace(std::move(reader));
  }
  return SegmentPostings(std::move(block_cursor), std::move(position_reader));
}

}  // namespace kestrix::postings
