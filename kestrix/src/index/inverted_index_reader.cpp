/*
 * Looks up terms in a term dictionary and opens cursors over the postings and positions that the
 * found records point into. A lookup yields a term info, holding a document frequency and byte
 * ranges, which the caller hands back to the functions that read postings. Those numbers come from
 * stored data and may be damaged, so lookups compare the frequency with the segment's document
 * count, and opening a cursor also compares the ranges with the data's length. A record that fails
 * becomes a DataCorruption error naming the file concerned, except in prefetching, which gives up
 * silently.
 */
#include "kestrix/index/inverted_index_reader.h"

#include <fmt/format.h>

#include <algorithm>

#include "kestrix_common/bytes.h"

namespace kestrix::index {

namespace {

// An empty reader knows no file.
DataCorruption corruption(const std::filesystem::path& path, std::string comment) {
  if (path.empty()) return DataCorruption::comment_only(std::move(comment));
  return DataCorruption(path, std::move(comment));
}

// A term info's range must lie inside the data it points into; checked
// before slicing.
KestrixResult<void> check_range(const postings::ByteRange& range,
                                const kestrix_common::FileSlice& data, const char* what,
                                const std::filesystem::path& path) {
  // Ranges are half open, so an end equal to the length is valid and so is an empty range. With
  // 100 bytes, 40..100 and 100..100 pass, while 60..50 and 90..101 fail. The two comparisons
  // together also keep the start within the data.
  if (range.start > range.end || range.end > data.len()) {
    return kx::Err(
        corruption(path, fmt::format("term {} range {}..{} lies outside the field's {} bytes", what,
                                     range.start, range.end, data.len())));
  }
  return {};
}

}  // namespace

InvertedIndexReader::InvertedIndexReader(termdict::TermDictionary termdict,
                                         kestrix_common::FileSlice postings_data,
                                         kestrix_common::FileSlice positions_data,
                                         schema::IndexRecordOption record_option,
                                         uint64_t total_num_tokens, uint32_t max_doc,
                                         InvertedIndexFiles files)
    : termdict_(std::move(termdict)),
      postings_data_(std::move(postings_data)),
      positions_data_(std::move(positions_data)),
      record_option_(record_option),
      total_num_tokens_(total_num_tokens),
      max_doc_(max_doc),
      files_(std::move(files)) {}

InvertedIndexReader InvertedIndexReader::empty(schema::IndexRecordOption record_option) {
  // The document count of 0 makes this reader refuse a term info with a nonzero frequency, even
  // one that came from another reader.
  return InvertedIndexReader(termdict::TermDictionary::empty(), kestrix_common::FileSlice::empty(),
                             kestrix_common::FileSlice::empty(), record_option, 0, 0, {});
}

KestrixResult<void> InvertedIndexReader::check_doc_freq(const postings::TermInfo& term_info) const {
  // Equality is valid: the term then occurs in every document of the segment.
  if (term_info.doc_freq > max_doc_) {
    return kx::Err(corruption(
        files_.terms, fmt::format("term document frequency {} exceeds the segment's {} documents",
                                  term_info.doc_freq, max_doc_)));
  }
  return {};
}

KestrixResult<void> InvertedIndexReader::check_postings(const postings::TermInfo& term_info) const {
  // The frequency goes first, so a record wrong in both respects is reported against the terms
  // file and not the postings file.
  KX_TRY(check_doc_freq(term_info));
  return check_range(term_info.postings_range, postings_data_, "postings", files_.postings);
}

KestrixResult<std::optional<postings::TermInfo>> InvertedIndexReader::get_term_info(
    const schema::Term& term) const {
  KX_TRY(std::optional<postings::TermInfo> term_info, termdict_.get(term.serialized_value_bytes()));
  return checked_term_info(term_info);
}

KestrixResult<std::optional<postings::TermInfo>> InvertedIndexReader::checked_term_info(
    const std::optional<postings::TermInfo>& term_info) const {
  // Ranges are not looked at here, so a lookup can succeed on a record whose postings later fail
  // to open. An absent term passes through as an empty optional and is no error.
  if (term_info.has_value()) KX_TRY(check_doc_freq(*term_info));
  return term_info;
}

std::vector<KestrixResult<std::optional<postings::TermInfo>>> InvertedIndexReader::get_term_infos(
    std::span<const InvertedIndexReader* const> readers, const schema::Term& term) {
  std::vector<TermLookup> lookups;
  lookups.reserve(readers.size());
  for (const InvertedIndexReader* reader : readers) lookups.push_back({reader, &term});
  return get_term_infos(lookups);
}

// Answers many lookups in one call to the dictionaries. Keys are collected in the order of the
// lookups and the answers are read back by index, so result i belongs to lookup i. Errors stay in
// their own slot: one unreadable dictionary does not hide what the others found.
std::vector<KestrixResult<std::optional<postings::TermInfo>>> InvertedIndexReader::get_term_infos(
    std::span<const TermLookup> lookups) {
  std::vector<termdict::KeyLookup> keys;
  keys.reserve(lookups.size());
  for (const TermLookup& lookup : lookups) {
    keys.push_back({&lookup.reader->termdict_, lookup.term->serialized_value_bytes()});
  }
  std::vector<kx::IoResult<std::optional<postings::TermInfo>>> found = termdict::get_each(keys);
  std::vector<KestrixResult<std::optional<postings::TermInfo>>> infos;
  infos.reserve(lookups.size());
  for (size_t i = 0; i < lookups.size(); ++i) {
    if (found[i].is_err()) {
      infos.emplace_back(kx::Err(KestrixError(std::move(found[i]).error())));
    } else {
      infos.push_back(lookups[i].reader->checked_term_info(found[i].value()));
    }
  }
  return infos;
}

KestrixResult<uint32_t> InvertedIndexReader::doc_freq(const schema::Term& term) const {
  KX_TRY(std::optional<postings::TermInfo> term_info, get_term_info(term));
  // An absent term counts as 0 documents; an error is returned just for a failed read or a damaged
  // record.
  return term_info.has_value() ? term_info->doc_freq : 0;
}

KestrixResult<std::optional<postings::SegmentPostings>> InvertedIndexReader::read_postings(
    const schema::Term& term, schema::IndexRecordOption requested_option) const {
  KX_TRY(std::optional<postings::TermInfo> term_info, get_term_info(term));
  // An empty optional tells the caller that the term is absent, which a cursor without documents
  // would not.
  if (!term_info.has_value()) return std::optional<postings::SegmentPostings>();
  KX_TRY(postings::SegmentPostings cursor,
         read_postings_from_terminfo(*term_info, requested_option));
  return std::optional<postings::SegmentPostings>(std::move(cursor));
}

KestrixResult<postings::SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const postings::TermInfo& term_info, schema::IndexRecordOption requested_option) const {
  KX_TRY(check_postings(term_info));
  // What counts is the request after downgrading it to what the field records. A damaged positions
  // range therefore does not fail a read that would not use positions.
  if (schema::has_positions(schema::downgrade(requested_option, record_option_))) {
    KX_TRY(check_range(term_info.positions_range, positions_data_, "positions", files_.positions));
  }
  KX_TRY(postings::SegmentPostings cursor,
         postings::read_postings_from_terminfo(postings_data_, positions_data_, record_option_,
                                               term_info, requested_option, max_doc_));
  return cursor;
}

// A hint to the processor ahead of a later read, with no effect on results. Bad ranges and read
// errors are dropped here, since opening the cursor checks the same record and reports them.
void InvertedIndexReader::prefetch_postings(const postings::TermInfo& term_info) const {
  // The skip data and first block of a long list, all of a short one.
  constexpr uint64_t AHEAD = 256;
  const postings::ByteRange& range = term_info.postings_range;
  if (range.start >= range.end || range.end > postings_data_.len()) return;
  kx::IoResult<kestrix_common::SharedBytes> bytes =
      postings_data_.read_bytes_slice(range.start, std::min(range.end, range.start + AHEAD));
  if (bytes.is_err()) return;
  const std::span<const uint8_t> span = bytes.value().as_span();
  // One touch per 64 bytes. A range of 1000..1100 gives 100 bytes and offsets 0 and 64; 1000..5000
  // is cut to 256 bytes and gives 0, 64, 128 and 192.
  for (size_t offset = 0; offset < span.size(); offset += 64) __builtin_prefetch(&span[offset]);
}

KestrixResult<postings::BlockSegmentPostings>
InvertedIndexReader::read_block_postings_from_terminfo(
    const postings::TermInfo& term_info, schema::IndexRecordOption requested_option) const {
  // The positions range is left unchecked because the positions data is not passed on below.
  KX_TRY(check_postings(term_info));
  KX_TRY(postings::BlockSegmentPostings cursor,
         postings::read_block_postings_from_terminfo(postings_data_, record_option_, term_info,
                                                     requested_option, max_doc_));
  return cursor;
}

KestrixResult<void> InvertedIndexReader::reopen_block_postings(
    postings::BlockSegmentPostings& cursor, const postings::TermInfo& term_info,
    schema::IndexRecordOption requested_option) const {
  // The checks of check_postings, which gives their errors.
  const postings::ByteRange& range = term_info.postings_range;
  // The comparisons are repeated inline so that a sound record goes straight to the reopening. On
  // a bad one the cursor is emptied first, so a caller that keeps it cannot go on reading the
  // previous term's documents; check_postings then fails on the same condition and its error
  // leaves the function.
  if (term_info.doc_freq > max_doc_ || range.start > range.end || range.end > postings_data_.len())
      [[unlikely]] {
    cursor = postings::BlockSegmentPostings::empty();
    KX_TRY(check_postings(term_info));
  }
  KX_TRY(postings::reopen_block_postings_from_terminfo(cursor, postings_data_, record_option_,
                                                       term_info, requested_option, max_doc_));
  return {};
}

// Adds the documents of a term to the words, by one of two paths. A list shorter than a
// compression block is decoded straight from its bytes and leaves the cursor untouched; other
// lists reopen the cursor and walk it. The cursor is thus working space, and its state afterwards
// depends on the path taken.
KestrixResult<void> InvertedIndexReader::insert_term_docs(postings::BlockSegmentPostings& cursor,
                                                          const postings::TermInfo& term_info,
                                                          std::span<uint64_t> words) const {
  const postings::ByteRange& range = term_info.postings_range;
  // A record out of bounds is not reported here: it skips this branch and gets its error from
  // reopen_block_postings. A frequency equal to the block size also takes the cursor path.
  if (term_info.doc_freq < postings::COMPRESSION_BLOCK_SIZE && term_info.doc_freq <= max_doc_ &&
      range.start <= range.end && range.end <= postings_data_.len()) {
    KX_TRY(kestrix_common::SharedBytes bytes,
           postings_data_.read_bytes_slice(range.start, range.end));
    if (postings::BlockSegmentPostings::insert_tail_term_docs(term_info.doc_freq, bytes.as_span(),
                                                              max_doc_, words)) {
      return {};
    }
    // Damaged: the cursor tells how.
  }
  KX_TRY(reopen_block_postings(cursor, term_info, schema::IndexRecordOption::Basic));
  cursor.insert_docs(words);
  // Damage met during the walk shows in the status, so it must be read after the insertion. The
  // words may already have been changed when this returns an error.
  KX_TRY(cursor.status());
  return {};
}

}  // namespace kestrix::index
