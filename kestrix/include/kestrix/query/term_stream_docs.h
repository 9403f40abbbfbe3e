// The documents of every term a dictionary stream walks, marked in a bit set:
// what the automaton and range weights match before scoring.
#pragma once

#include <span>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/postings/block_segment_postings.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix_common/bitset.h"

namespace kestrix::query {

// Reads each term's postings without frequencies. The bit set holds max_doc
// ids: the cursor ends on any doc id at or past max_doc (its status tells), so
// every id inserted lies inside it. Damaged dictionary or postings bytes are
// IoError.
template <class Stream>
[[nodiscard]] KestrixResult<void> insert_term_stream_docs(
    const index::InvertedIndexReader& inverted_index, Stream& stream,
    kestrix_common::BitSet& bitset) {
  while (stream.advance()) {
    KX_TRY(postings::BlockSegmentPostings block_postings,
           inverted_index.read_block_postings_from_terminfo(stream.value(),
                                                            schema::IndexRecordOption::Basic));
    for (std::span<const DocId> docs = block_postings.docs(); !docs.empty();
         docs = block_postings.docs()) {
      for (DocId doc : docs) bitset.insert(doc);
      block_postings.advance();
    }
    KX_TRY(block_postings.status());
  }
  KX_TRY(stream.status());
  return {};
}

}  // namespace kestrix::query
