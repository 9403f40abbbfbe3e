// The segment writer. A document is first checked whole (check_document), so
// that a refused one changes no collector; then its values go to the fast
// fields in document order, to the inverted index field by field (the pairs
// sorted by field id, stably), and the whole document to the store. Text
// values of one field share one position state, so each value starts one
// position after the previous one ended; facets get a fresh state per value;
// JSON fields keep one state per path for the field's values of the
// document. finalize() writes the field norms first and opens them again,
// since the postings' block maxima need them, then the postings, the fast
// fields, and lets the serializer close the files.
#include "kestrix/indexer/segment_writer.h"

#include <algorithm>
#include <optional>
#include <string>

#include "kestrix/fieldnorm/reader.h"
#include "kestrix/schema/document/value.h"
#include "kestrix/tokenizer/tokenized_string.h"
#include "kx/log.h"

namespace kestrix::indexer {
namespace {

using schema::Field;
using schema::FieldEntry;
using schema::FieldType;
using schema::document::CompactDoc;
using schema::document::CompactDocValue;
using schema::document::LeafType;

// Turns documents into the files of one segment. for_segment() checks the budget and creates the
// serializer, the analyzers and the collectors; add_document() then runs once per document, and
// finalize() consumes the writer and returns the opstamps in document order. max_doc_ is the id of
// the document being added and moves on only after the collectors and the store have taken it,
// while failed_ marks a document that may have reached just some of them and stops later use.
// DocumentChecker applies the same check from an index alone, without a segment or a memory
// budget.
constexpr const char* LOG_TARGET = "kestrix::indexer::segment_writer";

// The one leaf kind that a field of this type, neither text nor JSON,
// accepts.
LeafType accepted_leaf(FieldType::Kind kind) {
  // The switch has no default, and the two kinds without a single accepted leaf break out of it
  // into the panic. Callers must handle text and JSON fields before they ask.
  switch (kind) {
    case FieldType::Kind::U64: return LeafType::U64;
    case FieldType::Kind::I64: return LeafType::I64;
    case FieldType::Kind::F64: return LeafType::F64;
    case FieldType::Kind::Bool: return LeafType::Bool;
    case FieldType::Kind::Date: return LeafType::Date;
    case FieldType::Kind::Facet: return LeafType::Facet;
    case FieldType::Kind::Bytes: return LeafType::Bytes;
    case FieldType::Kind::IpAddr: return LeafType::IpAddr;
    case FieldType::Kind::Str:
    case FieldType::Kind::JsonObject: break;
  }
  KX_PANIC("text and JSON fields accept any value");
}

// Arrays and objects have no leaf, so they give false here and are refused by a scalar or facet
// field even when their elements would fit.
bool is_leaf_of(const CompactDocValue& value, LeafType type) {
  const schema::document::ReferenceValue<CompactDocValue> view = value.as_value();
  const schema::document::ReferenceValueLeaf* leaf = view.as_leaf();
  return leaf != nullptr && leaf->type() == type;
}

// Built in one place so that the check before adding and index_scalar_values() refuse with the
// same words, for example: Expected a U64 for field "price".
KestrixError wrong_kind(const FieldEntry& entry) {
  return KestrixError::SchemaError{
      "Expected a " + std::string(schema::debug_name(entry.field_type().value_type())) +
      " for field \"" + entry.name() + "\""};
}

// The refusal of one value by the inverted index, none when it is indexed
// or skipped.
KestrixResult<void> check_indexed_value(const FieldEntry& entry, const CompactDocValue& value) {
  // A field that is not indexed takes any value here; its fast field, if it has one, has already
  // been asked by check_document_values(). A text field also takes any value, because
  // index_text_values() skips what is not text.
  if (!entry.is_indexed()) return {};
  switch (entry.field_type().kind()) {
    case FieldType::Kind::Str: return {};
    case FieldType::Kind::JsonObject: return core::check_json_value(value);
    default:
      if (!is_leaf_of(value, accepted_leaf(entry.field_type().kind()))) {
        return kx::Err(wrong_kind(entry));
      }
      return {};
  }
}

}  // namespace

// The field norms writer reads the schema parameter, which the last initializer moves away.
// Members are initialized in the order the class declares them, so schema_ has to stay declared
// after fieldnorms_writer_.
SegmentWriter::SegmentWriter(size_t table_size, SegmentSerializer serializer,
                             postings::PerFieldPostingsWriter per_field_postings_writers,
                             std::vector<tokenizer::TextAnalyzer> per_field_text_analyzers,
                             fastfield::FastFieldsWriter fast_field_writers, schema::Schema schema)
    : ctx_(table_size),
      per_field_postings_writers_(std::move(per_field_postings_writers)),
      fieldnorms_writer_(fieldnorm::FieldNormsWriter::from_schema(schema)),
      segment_serializer_(std::move(serializer)),
      fast_field_writers_(std::move(fast_field_writers)),
      per_field_text_analyzers_(std::move(per_field_text_analyzers)),
      term_buffer_(schema::Term::with_capacity(16)),
      schema_(std::move(schema)) {
  doc_opstamps_.reserve(1000);
}

KestrixResult<SegmentWriter> SegmentWriter::for_segment(uint64_t memory_budget_in_bytes,
                                                        index::Segment segment) {
  // The schema and both tokenizer managers are taken first, because the segment is moved into the
  // serializer further down.
  schema::Schema schema = segment.schema();
  const tokenizer::TokenizerManager tokenizers = segment.index().tokenizers();
  const tokenizer::TokenizerManager fast_field_tokenizers = segment.index().fast_field_tokenizers();
  // The budget is tested before the serializer exists, so a refused budget leaves no files behind.
  // The minimum itself is accepted.
  if (memory_budget_in_bytes < MIN_PER_THREAD_MEMORY_BUDGET) {
    return kx::Err(KestrixError::InvalidArgument{
        "per thread memory budget (=" + std::to_string(memory_budget_in_bytes) +
        ") is too small. Raise the memory budget or lower the number of threads."});
  }
  const size_t table_size = postings::initial_table_size(memory_budget_in_bytes);
  KX_TRY(SegmentSerializer serializer, SegmentSerializer::for_segment(std::move(segment)));
  postings::PerFieldPostingsWriter postings_writers =
      postings::PerFieldPostingsWriter::for_schema(schema);
  std::vector<tokenizer::TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  // One analyzer is pushed for each field, text or not, because the indexing methods use the field
  // id as the position in this vector. Leaving out a number field would shift the analyzers of the
  // fields after it.
  for (const auto& [field, entry] : schema.fields()) {
    const schema::TextFieldIndexing* indexing = entry.field_type().indexing_options();
    // A field without text indexing options fills its slot with the "default" analyzer, so
    // creation fails if that one is not registered, even for a schema without text.
    std::optional<tokenizer::TextAnalyzer> analyzer =
        tokenizers.get(indexing != nullptr ? indexing->tokenizer.name() : "default");
    if (!analyzer.has_value()) {
      return kx::Err(
          KestrixError::SchemaError{"Error getting tokenizer for field: " + entry.name()});
    }
    analyzers.push_back(std::move(*analyzer));
  }
  KX_TRY(fastfield::FastFieldsWriter fast_fields,
         fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(schema,
                                                                        fast_field_tokenizers));
  return SegmentWriter(table_size, std::move(serializer), std::move(postings_writers),
                       std::move(analyzers), std::move(fast_fields), std::move(schema));
}

namespace {

// Errors in the order add_document would meet them: fast fields in
// document order, then the first refusal of the lowest field, since
// index_document handles fields by id and each field's values in document
// order.
KestrixResult<void> check_document_values(const schema::Schema& schema,
                                          fastfield::FastFieldsWriter& fast_fields,
                                          const CompactDoc& doc) {
  for (const auto& [field, value] : doc.entries()) {
    KX_TRY(fast_fields.check_doc_value(field, value));
  }
  std::optional<std::pair<Field, KestrixError>> refusal;
  for (const auto& [field, value] : doc.entries()) {
    // Only a field with a lower id can replace the refusal held so far, and an equal id is skipped
    // so that the field's first bad value wins. With a bad value for field 3 followed by one for
    // field 1, the error names field 1.
    if (refusal.has_value() && refusal->first.field_id() <= field.field_id()) continue;
    KestrixResult<void> checked = check_indexed_value(schema.get_field_entry(field), value);
    if (checked.is_err()) refusal.emplace(field, std::move(checked).error());
  }
  if (refusal.has_value()) return kx::Err(std::move(refusal->second));
  return {};
}

}  // namespace

// The fast fields writer is built just for its check_doc_value(); no document is ever added to it.
KestrixResult<DocumentChecker> DocumentChecker::for_index(const index::Index& index) {
  schema::Schema schema = index.schema();
  KX_TRY(fastfield::FastFieldsWriter fast_fields,
         fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(
             schema, index.fast_field_tokenizers()));
  return DocumentChecker(std::move(schema), std::move(fast_fields));
}

KestrixResult<void> DocumentChecker::check(const CompactDoc& doc) {
  return check_document_values(schema_, fast_fields_, doc);
}

KestrixResult<void> SegmentWriter::check_document(const CompactDoc& doc) {
  return check_document_values(schema_, fast_field_writers_, doc);
}

// Adds one document or refuses it. A refusal by check_document() comes before any change and
// leaves the writer usable; an error after that point leaves failed_ set, and the next
// add_document() or finalize() stops at its assertion.
KestrixResult<void> SegmentWriter::add_document(AddOperation operation) {
  KX_ASSERT_MSG(!failed_, "a segment writer that failed is dropped, not used again");
  const CompactDoc& doc = operation.document;
  KX_TRY(check_document(doc));
  // From here on a failure leaves the collectors disagreeing on the
  // document.
  failed_ = true;
  // One opstamp per document, so the position in this list is the document id. A failure further
  // down leaves it one longer than max_doc_.
  doc_opstamps_.push_back(operation.opstamp);
  const DocId fast_doc = fast_field_writers_.num_docs();
  for (const auto& [field, value] : doc.entries()) {
    KX_TRY(fast_field_writers_.add_doc_value(fast_doc, field, value));
  }
  fast_field_writers_.end_document();
  KX_TRY(index_document(doc));
  KX_TRY(segment_serializer_.store_writer().add_document(doc, schema_));
  // Raised last, since index_document() reads max_doc_ as the id of the document in progress.
  ++max_doc_;
  failed_ = false;
  return {};
}

void SegmentWriter::sort_values(const CompactDoc& doc) {
  sorted_values_.clear();
  for (const auto& [field, value] : doc.entries()) sorted_values_.emplace_back(field, value);
  // The sort must be stable: title "a", price 3, title "b" becomes title "a", title "b", price 3,
  // and the positions of the title depend on "a" staying ahead of "b".
  std::stable_sort(sorted_values_.begin(), sorted_values_.end(),
                   [](const FieldValue& a, const FieldValue& b) {
                     return a.first.field_id() < b.first.field_id();
                   });
}

KestrixResult<void> SegmentWriter::index_document(const CompactDoc& doc) {
  const DocId doc_id = max_doc_;
  sort_values(doc);
  const std::span<const FieldValue> all(sorted_values_);
  // Each round takes one run of equal fields. With the field ids 0, 0, 2 the first round covers
  // the pairs 0 and 1 and the second covers pair 2. A document without values does no round.
  for (size_t start = 0; start < all.size();) {
    const Field field = all[start].first;
    size_t end = start + 1;
    while (end < all.size() && all[end].first == field) ++end;
    const std::span<const FieldValue> values = all.subspan(start, end - start);
    // Moved on before the field is looked at, so that the continue for a field that is not indexed
    // cannot repeat the same run forever.
    start = end;

    const FieldEntry& entry = schema_.get_field_entry(field);
    if (!entry.is_indexed()) continue;
    postings::PostingsWriter& postings_writer =
        per_field_postings_writers_.get_for_field_mut(field);
    // Sets the field and type once for the run; the value loops then replace just the value in the
    // shared buffer.
    term_buffer_.set_field_and_type(field, entry.field_type().value_type());
    switch (entry.field_type().kind()) {
      case FieldType::Kind::Str:
        index_text_values(doc_id, field, values, postings_writer, entry.has_fieldnorms());
        break;
      case FieldType::Kind::Facet: index_facet_values(doc_id, values, postings_writer); break;
      case FieldType::Kind::JsonObject:
        KX_TRY(index_json_values(doc_id, field, values, postings_writer));
        break;
      default: {
        KX_TRY(const uint32_t num_values,
               index_scalar_values(doc_id, entry, values, postings_writer));
        // The length of a scalar field is its number of values, duplicates included. Facet and
        // JSON fields record no norm.
        if (entry.has_fieldnorms()) fieldnorms_writer_.record(doc_id, field, num_values);
        break;
      }
    }
  }
  // The pairs view the document, which the caller may drop now.
  sorted_values_.clear();
  return {};
}

void SegmentWriter::index_text_values(DocId doc, Field field, std::span<const FieldValue> values,
                                      postings::PostingsWriter& postings_writer,
                                      bool has_fieldnorms) {
  tokenizer::TextAnalyzer& analyzer = per_field_text_analyzers_[field.field_id()];
  // One tracker for the whole run: "a b" followed by "c" puts a at 0, b at 1 and c at 3, with 2
  // left as the gap that keeps a phrase from matching across two values.
  postings::PositionTracker position;
  for (const FieldValue& field_value : values) {
    schema::document::ReferenceValue<CompactDocValue> view = field_value.second.as_value();
    schema::document::ReferenceValueLeaf* leaf = view.as_leaf();
    // Values that are not text are passed over without touching the tracker, so "a", 7, "b" gives
    // the positions 0 and 2, as if the number were not there.
    if (leaf == nullptr) continue;
    if (leaf->type() == LeafType::Str) {
      auto stream = analyzer.token_stream(leaf->str());
      postings_writer.index_text(doc, *stream, term_buffer_, ctx_, position);
    } else if (leaf->type() == LeafType::PreTokStr) {
      tokenizer::PreTokenizedStream stream(std::move(*leaf->take_pre_tok_str()));
      postings_writer.index_text(doc, stream, term_buffer_, ctx_, position);
    }
  }
  // Counts indexed tokens, not positions, so gaps and dropped tokens do not add to the length. A
  // run without any text records 0.
  if (has_fieldnorms) fieldnorms_writer_.record(doc, field, position.token_count);
}

void SegmentWriter::index_facet_values(DocId doc, std::span<const FieldValue> values,
                                       postings::PostingsWriter& postings_writer) {
  for (const FieldValue& field_value : values) {
    schema::document::ReferenceValue<CompactDocValue> view = field_value.second.as_value();
    const schema::document::ReferenceValueLeaf* leaf = view.as_leaf();
    if (leaf == nullptr || leaf->type() != LeafType::Facet) continue;
    tokenizer::FacetTokenStream stream = facet_tokenizer_.token_stream(leaf->facet());
    // Declared inside the loop, unlike the tracker for text, so that each facet starts at position
    // 0.
    postings::PositionTracker position;
    postings_writer.index_text(doc, stream, term_buffer_, ctx_, position);
  }
}

KestrixResult<void> SegmentWriter::index_json_values(DocId doc, Field field,
                                                     std::span<const FieldValue> values,
                                                     postings::PostingsWriter& postings_writer) {
  const schema::JsonObjectOptions* options =
      schema_.get_field_entry(field).field_type().as_json_object();
  const bool expand_dots = options != nullptr && options->expand_dots_enabled;
  tokenizer::TextAnalyzer& analyzer = per_field_text_analyzers_[field.field_id()];
  // Cleared once per document and field, not per value: two objects with "x y" and "x" under the
  // same key put x at 0 and 3, and the next document starts at 0 again.
  json_positions_per_path_.clear();
  for (const FieldValue& field_value : values) {
    // The path belongs to one value, so each value starts again from an empty path, while the
    // positions carry over.
    json_path_writer_.clear();
    json_path_writer_.set_expand_dots(expand_dots);
    KX_TRY(core::index_json_value(doc, field_value.second, analyzer, term_buffer_,
                                  json_path_writer_, postings_writer, ctx_,
                                  json_positions_per_path_));
  }
  return {};
}

KestrixResult<uint32_t> SegmentWriter::index_scalar_values(
    DocId doc, const FieldEntry& entry, std::span<const FieldValue> values,
    postings::PostingsWriter& postings_writer) {
  const LeafType accepted = accepted_leaf(entry.field_type().kind());
  for (const FieldValue& field_value : values) {
    const schema::document::ReferenceValue<CompactDocValue> view = field_value.second.as_value();
    const schema::document::ReferenceValueLeaf* leaf = view.as_leaf();
    // Repeats the test made by check_document(), so that a value of another kind can never be read
    // as the accepted type below.
    if (leaf == nullptr || leaf->type() != accepted) return kx::Err(wrong_kind(entry));
    switch (accepted) {
      case LeafType::U64: term_buffer_.set_u64(leaf->u64()); break;
      case LeafType::I64: term_buffer_.set_i64(leaf->i64()); break;
      case LeafType::F64: term_buffer_.set_f64(leaf->f64()); break;
      case LeafType::Bool: term_buffer_.set_bool(leaf->boolean()); break;
      case LeafType::Date: term_buffer_.set_date(leaf->date()); break;
      case LeafType::Bytes: term_buffer_.set_bytes(leaf->bytes()); break;
      case LeafType::IpAddr: term_buffer_.set_ip_addr(leaf->ip_addr()); break;
      default: KX_PANIC("not a scalar field's leaf");
    }
    // Scalar terms all go to position 0. The values 3 and 3 give one posting for the document,
    // while the returned count is 2.
    postings_writer.subscribe(doc, 0, term_buffer_, ctx_);
  }
  return static_cast<uint32_t>(values.size());
}

// Adds up the term arena, the norms, the fast fields and the store writer. The opstamp list and
// the reused buffers are not part of the sum.
size_t SegmentWriter::memory_usage() const {
  return ctx_.memory_usage() + fieldnorms_writer_.memory_usage() +
         fast_field_writers_.memory_usage() + segment_serializer_.store_writer().memory_usage();
}

KestrixResult<std::vector<Opstamp>> SegmentWriter::finalize() && {
  KX_ASSERT_MSG(!failed_, "a segment writer that failed is dropped, not used again");
  // Documents at the end that had no value for a field have recorded nothing, so the norms are
  // filled up to one per document before they are written.
  fieldnorms_writer_.pad_to(max_doc_);
  KX_DEBUG(LOG_TARGET, "remap-and-write");
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms_serializer =
      segment_serializer_.extract_fieldnorms_serializer();
  KX_ASSERT_MSG(fieldnorms_serializer.has_value(), "the field norms serializer is taken once");
  KX_TRY(fieldnorms_writer_.write_to(*fieldnorms_serializer));
  // The norms file has to be closed here, because the next step opens the same file for reading.
  KX_TRY(std::move(*fieldnorms_serializer).close());
  KX_TRY(kestrix_common::FileSlice fieldnorms_file,
         segment_serializer_.segment().open_read(index::SegmentComponent::FieldNorms));
  KX_TRY(fieldnorm::FieldNormReaders fieldnorm_readers,
         fieldnorm::FieldNormReaders::open(fieldnorms_file));
  KX_TRY(postings::flush_postings(ctx_, per_field_postings_writers_, fieldnorm_readers, schema_,
                                  segment_serializer_.postings_serializer()));
  KX_DEBUG(LOG_TARGET, "fastfield-serialize");
  KX_TRY(std::move(fast_field_writers_).serialize(segment_serializer_.fast_field_write()));
  KX_DEBUG(LOG_TARGET, "serializer-close");
  KX_TRY(std::move(segment_serializer_).close());
  return std::move(doc_opstamps_);
}

}  // namespace kestrix::indexer
