#include "kestrix/index/segment_testing.h"

#include <algorithm>
#include <memory>
#include <string>

#include "kestrix/directory/write_ptr.h"
#include "kestrix/fastfield/writer.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/fieldnorm/serializer.h"
#include "kestrix/fieldnorm/writer.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/postings/indexing_context.h"
#include "kestrix/postings/per_field_postings_writer.h"
#include "kestrix/postings/postings_writer.h"
#include "kestrix/postings/serializer.h"
#include "kestrix/schema/analyzers.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/schema/term.h"
#include "kestrix/store/writer.h"
#include "kestrix_columnar/columnar/reader/column.h"
#include "kestrix_common/bitset.h"
#include "kestrix_common/io.h"

namespace kestrix::index::testutil {

namespace {

using schema::FieldType;
using schema::Term;
using schema::document::CompactDoc;
using schema::document::LeafType;
using schema::document::ReferenceValueLeaf;
using Kind = FieldType::Kind;

KestrixError invalid(std::string text) {
  return KestrixError(KestrixError::InvalidArgument{std::move(text)});
}

// The term of one leaf of a non-text field.
KestrixResult<void> index_value(schema::Field field, const schema::FieldEntry& entry,
                                const ReferenceValueLeaf& leaf, DocId doc,
                                postings::PostingsWriter& writer, postings::IndexingContext& ctx) {
  std::optional<Term> term;
  switch (entry.field_type().kind()) {
    case Kind::U64:
      if (leaf.type() == LeafType::U64) term = Term::from_field_u64(field, leaf.u64());
      break;
    case Kind::I64:
      if (leaf.type() == LeafType::I64) term = Term::from_field_i64(field, leaf.i64());
      break;
    case Kind::F64:
      if (leaf.type() == LeafType::F64) term = Term::from_field_f64(field, leaf.f64());
      break;
    case Kind::Bool:
      if (leaf.type() == LeafType::Bool) term = Term::from_field_bool(field, leaf.boolean());
      break;
    case Kind::Date:
      if (leaf.type() == LeafType::Date) term = Term::from_field_date(field, leaf.date());
      break;
    default: break;
  }
  if (!term.has_value()) {
    return kx::Err(invalid("test documents hold no such value for field " + entry.name()));
  }
  if (entry.is_indexed()) writer.subscribe(doc, 0, *term, ctx);
  return {};
}

KestrixResult<void> terminate(fastfield::FastFieldsWriter fast, directory::WritePtr write) {
  KX_TRY(std::move(fast).serialize(write));
  KX_TRY(write.terminate());
  return {};
}

}  // namespace

KestrixResult<CompactDoc> make_doc(
    const schema::Schema& schema,
    std::initializer_list<std::pair<std::string_view, schema::document::OwnedValue>> values) {
  CompactDoc doc = CompactDoc::with_capacity();
  for (const auto& [name, value] : values) {
    KX_TRY(schema::Field field, schema.get_field(name));
    KX_TRY(doc.add_value(field, value));
  }
  return doc;
}

KestrixResult<Segment> write_segment(const Index& index, std::span<const CompactDoc> docs) {
  const schema::Schema& schema = index.schema();
  const IndexSettings& settings = index.settings();
  const auto max_doc = static_cast<uint32_t>(docs.size());
  Segment segment = index.segment(index.create_segment_meta(SegmentId::generate_random(), 0));

  KX_TRY(std::vector<tokenizer::TextAnalyzer> analyzers,
         schema::indexing_analyzers(schema, index.tokenizers()));
  postings::PerFieldPostingsWriter writers = postings::PerFieldPostingsWriter::for_schema(schema);
  postings::IndexingContext ctx(1 << 12);
  fieldnorm::FieldNormsWriter norms = fieldnorm::FieldNormsWriter::from_schema(schema);
  KX_TRY(fastfield::FastFieldsWriter fast_fields,
         fastfield::FastFieldsWriter::from_schema_and_tokenizer_manager(
             schema, index.fast_field_tokenizers()));
  KX_TRY(directory::WritePtr store_write, segment.open_write(SegmentComponent::Store));
  KX_TRY(store::StoreWriter store,
         store::StoreWriter::create(std::move(store_write), settings.docstore_compression,
                                    settings.docstore_blocksize,
                                    settings.docstore_compress_dedicated_thread));

  Term term_buffer = Term::with_capacity(64);
  for (DocId doc = 0; doc < max_doc; ++doc) {
    std::vector<postings::PositionTracker> trackers(schema.num_fields());
    std::vector<uint32_t> num_values(schema.num_fields(), 0);
    std::vector<bool> seen(schema.num_fields(), false);
    for (const auto& [field, value] : docs[doc].entries()) {
      const schema::FieldEntry& entry = schema.get_field_entry(field);
      const auto view = value.as_value();
      const ReferenceValueLeaf* leaf = view.as_leaf();
      if (leaf == nullptr) return kx::Err(invalid("test documents hold leaves only"));
      postings::PostingsWriter& writer = writers.get_for_field_mut(field);
      seen[field.field_id()] = true;
      if (entry.field_type().kind() == Kind::Str) {
        if (leaf->type() != LeafType::Str) return kx::Err(invalid("text fields take text"));
        if (entry.field_type().indexing_options() == nullptr) continue;
        term_buffer.set_field_and_type(field, schema::Type::Str);
        auto tokens = analyzers[field.field_id()].token_stream(leaf->str());
        writer.index_text(doc, *tokens, term_buffer, ctx, trackers[field.field_id()]);
      } else {
        KX_TRY(index_value(field, entry, *leaf, doc, writer, ctx));
        ++num_values[field.field_id()];
      }
    }
    for (const auto& [field, entry] : schema.fields()) {
      if (!seen[field.field_id()]) continue;
      const uint32_t length = entry.field_type().kind() == Kind::Str
                                  ? trackers[field.field_id()].token_count
                                  : num_values[field.field_id()];
      norms.record(doc, field, length);
    }
    KX_TRY(fast_fields.add_document(docs[doc]));
    KX_TRY(store.add_document(docs[doc], schema));
  }

  norms.pad_to(max_doc);
  {
    KX_TRY(directory::WritePtr write, segment.open_write(SegmentComponent::FieldNorms));
    fieldnorm::FieldNormsSerializer serializer(std::move(write));
    KX_TRY(norms.write_to(serializer));
    KX_TRY(std::move(serializer).close());
  }
  KX_TRY(kestrix_common::FileSlice norms_file, segment.open_read(SegmentComponent::FieldNorms));
  KX_TRY(fieldnorm::FieldNormReaders norm_readers, fieldnorm::FieldNormReaders::open(norms_file));
  {
    KX_TRY(directory::WritePtr terms, segment.open_write(SegmentComponent::Terms));
    KX_TRY(directory::WritePtr postings_write, segment.open_write(SegmentComponent::Postings));
    KX_TRY(directory::WritePtr positions, segment.open_write(SegmentComponent::Positions));
    postings::InvertedIndexSerializer serializer(std::move(terms), std::move(postings_write),
                                                 std::move(positions), schema);
    KX_TRY(postings::flush_postings(ctx, writers, norm_readers, schema, serializer));
    KX_TRY(std::move(serializer).close());
  }
  KX_TRY(directory::WritePtr fast, segment.open_write(SegmentComponent::FastFields));
  KX_TRY(terminate(std::move(fast_fields), std::move(fast)));
  KX_TRY(std::move(store).close());

  Segment written = std::move(segment).with_max_doc(max_doc);
  written.meta().clear_temp_store_flag();
  return written;
}

KestrixResult<SegmentMeta> write_deletes(const Segment& segment, std::span<const DocId> deleted,
                                         Opstamp opstamp) {
  const uint32_t max_doc = segment.meta().max_doc();
  kestrix_common::BitSet alive = kestrix_common::BitSet::with_max_value_and_full(max_doc);
  for (DocId doc : deleted) {
    if (doc >= max_doc) return kx::Err(invalid("deleted document past the segment"));
    alive.remove(doc);
  }
  const auto num_deleted = static_cast<uint32_t>(max_doc - alive.len());
  SegmentMeta meta = segment.meta().with_deletes(num_deleted, opstamp);
  const Segment with_deletes = segment.index().segment(meta);
  KX_TRY(directory::WritePtr write, with_deletes.open_write(SegmentComponent::Delete));
  KX_TRY(alive.serialize(write));
  KX_TRY(write.terminate());
  return meta;
}

KestrixResult<std::vector<uint8_t>> read_component(const Segment& segment,
                                                   SegmentComponent component) {
  KX_TRY(kestrix_common::FileSlice file, segment.open_read(component));
  KX_TRY(kestrix_common::SharedBytes bytes, file.read_bytes());
  return std::vector<uint8_t>(bytes.as_span().begin(), bytes.as_span().end());
}

KestrixResult<void> replace_component(const Segment& segment, SegmentComponent component,
                                      std::span<const uint8_t> body) {
  const std::filesystem::path path = segment.relative_path(component);
  const directory::ManagedDirectory& dir = segment.index().directory();
  KX_TRY(, dir.delete_file(path), [](const directory::DeleteError& e) {
    return KestrixError(KestrixError::InternalError{e.debug()});
  });
  KX_TRY(directory::WritePtr write, segment.open_write(component));
  KX_TRY(write.write_all(body));
  KX_TRY(write.terminate());
  return {};
}

namespace {

KestrixResult<void> walk_field(const SegmentReader& reader, schema::Field field,
                               const schema::FieldEntry& entry) {
  // Fields without postings give an empty reader (with a warning).
  if (!entry.field_type().index_record_option().has_value()) return {};
  KX_TRY(std::shared_ptr<const InvertedIndexReader> inverted, reader.inverted_index(field));
  KX_TRY(auto terms, inverted->terms().stream());
  std::vector<uint32_t> positions;
  while (terms.advance()) {
    KX_TRY(postings::SegmentPostings cursor,
           inverted->read_postings_from_terminfo(terms.value(),
                                                 schema::IndexRecordOption::WithFreqsAndPositions));
    for (DocId doc = cursor.doc(); doc != END_OF_DOCS; doc = cursor.advance()) {
      (void)cursor.term_freq();
      positions.clear();
      cursor.append_positions_with_offset(0, positions);
      (void)reader.is_deleted(doc);
    }
    KX_TRY(cursor.status());
    // Seeks skip whole blocks through the skip entries.
    KX_TRY(postings::SegmentPostings seeking,
           inverted->read_postings_from_terminfo(terms.value(), schema::IndexRecordOption::Basic));
    DocId target = 0;
    while (seeking.seek(target) != END_OF_DOCS) {
      target = std::min<DocId>(seeking.doc() + 97, END_OF_DOCS);
    }
    KX_TRY(seeking.status());
    KX_TRY(postings::BlockSegmentPostings blocks,
           inverted->read_block_postings_from_terminfo(terms.value(),
                                                       schema::IndexRecordOption::WithFreqs));
    while (!blocks.docs().empty()) blocks.advance();
    KX_TRY(blocks.status());
  }
  KX_TRY(terms.status());
  if (entry.has_fieldnorms()) {
    auto norms = reader.fieldnorm_reader(field);
    if (norms.is_ok()) {
      for (DocId doc = 0; doc < reader.max_doc(); ++doc) (void)norms.value().fieldnorm_id(doc);
    }
  }
  return {};
}

}  // namespace

KestrixResult<void> walk_segment(const SegmentReader& reader) {
  for (const auto& [field, entry] : reader.schema().fields()) {
    KX_TRY(walk_field(reader, field, entry));
  }
  KX_TRY(store::StoreReader store, reader.store_reader(4));
  for (DocId doc = 0; doc < reader.max_doc(); ++doc) {
    KX_TRY(kestrix_common::SharedBytes bytes, store.document_bytes(doc));
    KX_TRY(schema::document::read_stored_document(bytes.as_span(), store.version()));
  }
  store::RawDocStream raw = store.iter_raw(reader.alive_bitset());
  while (raw.advance()) {
    KX_TRY(schema::document::read_stored_document(raw.bytes().as_span(), store.version()));
  }
  KX_TRY(raw.status());
  namespace col = kestrix_columnar::columnar;
  KX_TRY(auto columns, reader.fast_fields()->list_columns());
  std::vector<uint64_t> values;
  for (const auto& [name, handle] : columns) {
    KX_TRY(col::DynamicColumn dynamic, col::open_dynamic_column(handle));
    (void)dynamic;
    auto column = col::open_u64_lenient(handle);
    if (column.is_err()) continue;  // a text or bytes column
    for (DocId doc = 0; doc < column.value().num_docs(); ++doc) {
      column.value().values_for_doc(doc, values);
    }
  }
  return {};
}

KestrixResult<TestIndex> TestIndex::create(const std::filesystem::path& folder,
                                           schema::Schema schema, IndexSettings settings) {
  KX_TRY(Index index, IndexBuilder()
                          .with_schema(std::move(schema))
                          .with_settings(std::move(settings))
                          .create_index(folder));
  return TestIndex(std::move(index));
}

KestrixResult<size_t> TestIndex::add_segment(std::span<const CompactDoc> docs) {
  KX_TRY(Segment segment, write_segment(index_, docs));
  metas_.push_back(segment.meta());
  deleted_.emplace_back();
  ++opstamp_;
  KX_TRY(save());
  return metas_.size() - 1;
}

KestrixResult<void> TestIndex::delete_docs(size_t ord, std::span<const DocId> deleted) {
  std::set<DocId>& all = deleted_.at(ord);
  all.insert(deleted.begin(), deleted.end());
  const std::vector<DocId> union_of_deletes(all.begin(), all.end());
  ++opstamp_;
  KX_TRY(SegmentMeta meta, write_deletes(segment(ord), union_of_deletes, opstamp_));
  metas_.at(ord) = std::move(meta);
  return save();
}

KestrixResult<void> TestIndex::save() const {
  IndexMeta metas{.index_settings = index_.settings(),
                  .segments = metas_,
                  .schema = index_.schema(),
                  .opstamp = opstamp_,
                  .payload = std::nullopt};
  return save_metas(metas, index_.directory());
}

}  // namespace kestrix::index::testutil
