// IndexMerger: writes one new segment holding the alive documents of several
// source segments, renumbered densely in merge order (the first source's
// alive documents first, in their old order, then the second's, ...). Field
// norms are copied by id, postings merged term by term with document
// frequencies recounted over alive documents, stores stacked block by block
// or re-added document by document, fast fields merged by the columnar
// merge. Runs on one merge thread; the source readers are only read and may
// be shared with searchers. Memory: 8 bytes per merged document and 4 per
// source document for the renumbering both ways, the term merger's current
// keys, one store block per source.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "kestrix/error.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/index/segment.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/indexer/doc_id_mapping.h"
#include "kestrix/indexer/segment_serializer.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/schema.h"

namespace kestrix::indexer {

// A merged segment holds fewer documents than this.
inline constexpr uint64_t MAX_MERGED_DOCS = uint64_t{1} << 31;

// The document count of a merged segment of num_docs alive documents:
// MAX_MERGED_DOCS or more is InvalidArgument "The segment resulting from
// this merge would have <num_docs> docs,which exceeds the limit 2147483648.".
[[nodiscard]] KestrixResult<uint32_t> check_merged_doc_count(uint64_t num_docs);

// Compares the footer checksum of every file a merge reads from these
// segments with the file's body (the delete file too, when the segment has
// one). The first mismatch is DataCorruption naming the file: a damaged
// source is never copied into a merged segment under a valid checksum.
// Reads every byte of the sources once. A stop asked for is seen before each
// file: InternalError "the merge was stopped before it finished", so that a
// writer going away does not wait for the whole read.
[[nodiscard]] KestrixResult<void> verify_source_checksums(
    const std::vector<index::Segment>& segments, const std::stop_token& stop = {});

class IndexMerger {
 public:
  // A merger over the source readers, in merge order (a reader's position is
  // its segment ordinal). The new segment would hold the sum of their alive
  // documents, refused by check_merged_doc_count when too many. The readers
  // must use this schema.
  [[nodiscard]] static KestrixResult<IndexMerger> open(schema::Schema schema,
                                                       std::vector<index::SegmentReader> readers);

  // The documents the new segment will hold.
  uint32_t max_doc() const { return max_doc_; }
  const std::vector<index::SegmentReader>& readers() const { return readers_; }

  // The numbering of the new segment: the alive documents of each source in
  // ascending id, the sources in merge order.
  SegmentDocIdMapping get_doc_id_from_concatenated_data() const;

  // Writes the new segment through its serializer: field norms, postings
  // with the term dictionaries, the store, the fast fields, then closes the
  // files. Gives the number of documents written. Errors: a source without
  // the norms of a field that has them in the schema (SchemaError), a
  // damaged source (DataCorruption or IoError, also "Term freqs are
  // inconsistent across segments" when a term carries frequencies in one
  // source and not in another), any failed read or write (IoError). A stop
  // requested through `stop` (the index writer going away) ends the write
  // early with InternalError "the merge was stopped before it finished";
  // it is checked per term and per store. After an error the new segment's
  // files are unfinished and must be dropped.
  [[nodiscard]] KestrixResult<uint32_t> write(SegmentSerializer serializer,
                                              std::stop_token stop = {}) &&;

 private:
  IndexMerger(schema::Schema schema, std::vector<index::SegmentReader> readers, uint32_t max_doc)
      : schema_(std::move(schema)), readers_(std::move(readers)), max_doc_(max_doc) {}

  [[nodiscard]] KestrixResult<void> write_fieldnorms(fieldnorm::FieldNormsSerializer serializer,
                                                     const SegmentDocIdMapping& mapping) const;
  [[nodiscard]] KestrixResult<void> write_postings(postings::InvertedIndexSerializer& serializer,
                                                   const fieldnorm::FieldNormReaders& fieldnorms,
                                                   const SegmentDocIdMapping& mapping) const;
  [[nodiscard]] KestrixResult<void> write_storable_fields(store::StoreWriter& store_writer) const;
  [[nodiscard]] KestrixResult<void> write_fast_fields(kestrix_common::Write& output,
                                                      const SegmentDocIdMapping& mapping) const;

  schema::Schema schema_;
  std::vector<index::SegmentReader> readers_;
  uint32_t max_doc_;
  std::stop_token stop_;  // of the running write
};

}  // namespace kestrix::indexer
