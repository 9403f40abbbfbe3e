// InvertedIndexReader: the read side of one field of one segment: its term
// dictionary, its postings data (the ".idx" section after the 8-byte token
// count) and its positions data (the ".pos" section). Immutable and shared
// between threads; the cursors it opens belong to their caller. Term infos
// and doc ids are untrusted: a range outside the field's data, a document
// frequency above the segment's documents or a doc id past them is
// DataCorruption naming the file, never a read outside the bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/postings/term_info.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/schema/term.h"
#include "kestrix/termdict/termdict.h"
#include "kestrix_common/file_slice.h"

namespace kestrix::index {

// The files a field's bytes come from, for the texts of DataCorruption.
struct InvertedIndexFiles {
  std::filesystem::path terms;
  std::filesystem::path postings;
  std::filesystem::path positions;
};

class InvertedIndexReader {
 public:
  // A field's reader over its sections; documents are those of a segment of
  // max_doc documents.
  InvertedIndexReader(termdict::TermDictionary termdict, kestrix_common::FileSlice postings_data,
                      kestrix_common::FileSlice positions_data,
                      schema::IndexRecordOption record_option, uint64_t total_num_tokens,
                      uint32_t max_doc, InvertedIndexFiles files);

  // No term, no postings, 0 tokens; the given record option.
  static InvertedIndexReader empty(schema::IndexRecordOption record_option);

  const termdict::TermDictionary& terms() const { return termdict_; }
  uint64_t total_num_tokens() const { return total_num_tokens_; }
  schema::IndexRecordOption record_option() const { return record_option_; }

  // The term's info, looked up with its value bytes (after the 5-byte
  // header); none when absent. A damaged dictionary is IoError; a document
  // frequency above the segment's documents is DataCorruption.
  [[nodiscard]] KestrixResult<std::optional<postings::TermInfo>> get_term_info(
      const schema::Term& term) const;
  // What get_term_info gives in each of the readers, their dictionaries
  // searched side by side (termdict::get_in_each).
  [[nodiscard]] static std::vector<KestrixResult<std::optional<postings::TermInfo>>> get_term_infos(
      std::span<const InvertedIndexReader* const> readers, const schema::Term& term);
  // A term to look up in a reader; both must outlive the lookup.
  struct TermLookup {
    const InvertedIndexReader* reader;
    const schema::Term* term;
  };
  // What get_term_info gives for each lookup, all run side by side
  // (termdict::get_each): the terms of several fields in one batch.
  [[nodiscard]] static std::vector<KestrixResult<std::optional<postings::TermInfo>>> get_term_infos(
      std::span<const TermLookup> lookups);
  // 0 when the term is absent.
  [[nodiscard]] KestrixResult<uint32_t> doc_freq(const schema::Term& term) const;

  // The term's cursor, none when the term is absent.
  [[nodiscard]] KestrixResult<std::optional<postings::SegmentPostings>> read_postings(
      const schema::Term& term, schema::IndexRecordOption requested_option) const;
  // The cursor of a term info of this field, read with the lesser of the
  // requested and the field's option; positions are opened only when that
  // option includes them.
  [[nodiscard]] KestrixResult<postings::SegmentPostings> read_postings_from_terminfo(
      const postings::TermInfo& term_info, schema::IndexRecordOption requested_option) const;
  // Asks the processor to fetch the first bytes of the term info's postings
  // into its caches, so that reading them later waits less; a hint that
  // reads nothing and ignores a range outside the field's data.
  void prefetch_postings(const postings::TermInfo& term_info) const;
  // The block cursor of a term info, on its first block.
  [[nodiscard]] KestrixResult<postings::BlockSegmentPostings> read_block_postings_from_terminfo(
      const postings::TermInfo& term_info, schema::IndexRecordOption requested_option) const;
  // The same into an existing cursor, which a walk over many terms reuses;
  // on an error it is left with no document.
  [[nodiscard]] KestrixResult<void> reopen_block_postings(
      postings::BlockSegmentPostings& cursor, const postings::TermInfo& term_info,
      schema::IndexRecordOption requested_option) const;
  // Sets the bit of each document of the term info in the words (max_doc
  // bits), through the cursor (reused from term to term) or, for a term of
  // fewer than 128 documents, straight from its bytes; the errors of
  // reopen_block_postings and of the cursor.
  [[nodiscard]] KestrixResult<void> insert_term_docs(postings::BlockSegmentPostings& cursor,
                                                     const postings::TermInfo& term_info,
                                                     std::span<uint64_t> words) const;

 private:
  [[nodiscard]] KestrixResult<void> check_doc_freq(const postings::TermInfo& term_info) const;
  // The dictionary's entry, refused when it names more documents than the
  // segment has.
  [[nodiscard]] KestrixResult<std::optional<postings::TermInfo>> checked_term_info(
      const std::optional<postings::TermInfo>& term_info) const;
  // The document frequency and the postings range; checked before slicing.
  [[nodiscard]] KestrixResult<void> check_postings(const postings::TermInfo& term_info) const;

  termdict::TermDictionary termdict_;
  kestrix_common::FileSlice postings_data_;
  kestrix_common::FileSlice positions_data_;
  schema::IndexRecordOption record_option_;
  uint64_t total_num_tokens_;
  uint32_t max_doc_;
  InvertedIndexFiles files_;
};

}  // namespace kestrix::index
