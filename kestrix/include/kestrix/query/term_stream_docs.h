// The documents of every term a dictionary stream walks, set as bits: what
// the automaton and range weights match before scoring.
#pragma once

#include <cstdint>
#include <span>

#include "kestrix/error.h"
#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/schema/index_record_option.h"

namespace kestrix::query {

// Reads each term's postings without frequencies and sets the bit of each
// of its doc ids in the words (bit d of word d / 64), which hold max_doc
// bits: the cursor ends on any doc id at or past max_doc (its status
// tells), so every bit set lies inside them. Damaged dictionary or postings
// bytes are IoError.
template <class Stream>
[[nodiscard]] KestrixResult<void> insert_term_stream_docs(
    const index::InvertedIndexReader& inverted_index, Stream& stream, std::span<uint64_t> words) {
  postings::BlockSegmentPostings block_postings = postings::BlockSegmentPostings::empty();
  while (stream.advance()) {
    KX_TRY(inverted_index.insert_term_docs(block_postings, stream.value(), words));
  }
  KX_TRY(stream.status());
  return {};
}

}  // namespace kestrix::query
