// SegmentWriter: builds one new segment in memory from the documents of an
// indexing thread, each getting the next document id from 0, and writes its
// component files at finalize(). Every document feeds four collectors: the
// fast fields, the inverted index (terms and posting lists in the indexing
// context), the field norms and the document store, whose closed blocks go
// to disk while documents arrive; the other files are written at finalize
// only. Belongs to one indexing thread; memory_usage() is cheap (pages,
// buckets and capacities, no walk) so it can run after every batch.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/core/json_utils.h"
#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/fastfield/writer.h"
#include "kestrix/fieldnorm/writer.h"
#include "kestrix/index/segment.h"
#include "kestrix/indexer/operation.h"
#include "kestrix/indexer/segment_serializer.h"
#include "kestrix/postings/indexing_context.h"
#include "kestrix/postings/per_field_postings_writer.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/schema.h"
#include "kestrix/schema/term.h"
#include "kestrix/tokenizer/facet_tokenizer.h"
#include "kestrix/tokenizer/tokenizer.h"
#include "kestrix_common/json_path_writer.h"

namespace kestrix::indexer {

// The smallest per-thread memory budget a segment writer accepts: the room
// of a term table of 1,024 buckets three times over, plus 3 bytes.
inline constexpr uint64_t MIN_PER_THREAD_MEMORY_BUDGET = 24579;

// What SegmentWriter::add_document refuses of a document, asked before the
// document is queued: the same rules (SegmentWriter::check_document), with
// a fast-fields writer of its own that only ever checks. Not thread-safe:
// one caller at a time.
class DocumentChecker {
 public:
  // InvalidArgument "Tokenizer \"<name>\" not found" when a fast field's
  // analyzer is not registered.
  [[nodiscard]] static KestrixResult<DocumentChecker> for_index(const index::Index& index);

  [[nodiscard]] KestrixResult<void> check(const schema::document::CompactDoc& doc);

 private:
  DocumentChecker(schema::Schema schema, fastfield::FastFieldsWriter fast_fields)
      : schema_(std::move(schema)), fast_fields_(std::move(fast_fields)) {}

  schema::Schema schema_;
  fastfield::FastFieldsWriter fast_fields_;
};

class SegmentWriter {
 public:
  // A writer over a fresh segment of the index. Refused: a budget below
  // MIN_PER_THREAD_MEMORY_BUDGET (InvalidArgument), a component file that
  // cannot be created (SegmentSerializer::for_segment), a field whose
  // analyzer is not registered (SchemaError "Error getting tokenizer for
  // field: <name>"), a fast field whose fast-field analyzer is not
  // registered (InvalidArgument "Tokenizer \"<name>\" not found").
  [[nodiscard]] static KestrixResult<SegmentWriter> for_segment(uint64_t memory_budget_in_bytes,
                                                                index::Segment segment);

  SegmentWriter(SegmentWriter&&) noexcept = default;
  SegmentWriter& operator=(SegmentWriter&&) noexcept = default;

  // Adds the document under the next document id. A document that breaks
  // the schema (check_document) is refused whole: nothing of it is kept, not
  // even its opstamp, and the writer goes on with its other documents. A
  // failure of the document store (IoError) leaves the writer unusable: the
  // indexing thread drops the segment (a later add_document or finalize
  // stops the program).
  [[nodiscard]] KestrixResult<void> add_document(AddOperation operation);

  // What add_document refuses before anything is recorded: a value a fast
  // field's column refuses (the fast fields writer's error), a value of the
  // wrong kind for an indexed field that is neither text nor JSON
  // (SchemaError "Expected a <type> for field \"<name>\""), a leaf that JSON
  // indexing cannot hold (SchemaError). Errors in the order add_document
  // would meet them: fast fields in document order, then fields by id.
  [[nodiscard]] KestrixResult<void> check_document(const schema::document::CompactDoc& doc);

  // The inverted-index and field-norm part of add_document, for a document
  // that passed check_document, under the current document id.
  [[nodiscard]] KestrixResult<void> index_document(const schema::document::CompactDoc& doc);

  // Documents added so far: the id of the next one.
  uint32_t max_doc() const { return max_doc_; }
  // Bytes held, counted by capacity: term table buckets and arena pages,
  // field norm buffers, the fast fields' arenas and tables, the store's
  // current block.
  size_t memory_usage() const;

  // Writes every component file of the segment and closes them; the
  // opstamps of the documents in document-id order. Called with at least
  // one document.
  [[nodiscard]] KestrixResult<std::vector<Opstamp>> finalize() &&;

 private:
  SegmentWriter(size_t table_size, SegmentSerializer serializer,
                postings::PerFieldPostingsWriter per_field_postings_writers,
                std::vector<tokenizer::TextAnalyzer> per_field_text_analyzers,
                fastfield::FastFieldsWriter fast_field_writers, schema::Schema schema);

  using FieldValue = std::pair<schema::Field, schema::document::CompactDocValue>;

  // The values of one indexed field of the current document `doc`.
  void index_text_values(DocId doc, schema::Field field, std::span<const FieldValue> values,
                         postings::PostingsWriter& postings_writer, bool has_fieldnorms);
  void index_facet_values(DocId doc, std::span<const FieldValue> values,
                          postings::PostingsWriter& postings_writer);
  [[nodiscard]] KestrixResult<void> index_json_values(DocId doc, schema::Field field,
                                                      std::span<const FieldValue> values,
                                                      postings::PostingsWriter& postings_writer);
  // u64, i64, f64, bool, date, bytes, ip_addr: one term per value at
  // position 0; the number of values, the field's length for its norm.
  [[nodiscard]] KestrixResult<uint32_t> index_scalar_values(
      DocId doc, const schema::FieldEntry& entry, std::span<const FieldValue> values,
      postings::PostingsWriter& postings_writer);
  // The document's pairs sorted by field id, document order kept within a
  // field, into sorted_values_.
  void sort_values(const schema::document::CompactDoc& doc);

  uint32_t max_doc_ = 0;
  // Set by a document that failed after its check: the collectors may then
  // disagree on it, so the writer may only be dropped.
  bool failed_ = false;
  postings::IndexingContext ctx_;
  postings::PerFieldPostingsWriter per_field_postings_writers_;
  fieldnorm::FieldNormsWriter fieldnorms_writer_;
  kestrix_common::JsonPathWriter json_path_writer_;
  core::IndexingPositionsPerPath json_positions_per_path_;
  SegmentSerializer segment_serializer_;
  fastfield::FastFieldsWriter fast_field_writers_;
  std::vector<Opstamp> doc_opstamps_;
  std::vector<tokenizer::TextAnalyzer> per_field_text_analyzers_;  // by field id
  tokenizer::FacetTokenizer facet_tokenizer_;
  schema::Term term_buffer_;
  schema::Schema schema_;
  std::vector<FieldValue> sorted_values_;  // scratch of index_document
};

}  // namespace kestrix::indexer
