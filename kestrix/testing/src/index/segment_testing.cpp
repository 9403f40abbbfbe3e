/*
 * Builds small segments for tests, changes them and reads them back. Documents go through a
 * segment writer into one fresh segment, and deletions or raw component bytes are written to it
 * afterwards. TestIndex holds a meta and a set of deleted documents per segment under the same
 * ordinal, and saves the index meta after each change with a higher opstamp. The walk at the end
 * decodes a segment's postings, stored documents and columns, so that a broken component shows up
 * as an error.
 */
#include "kestrix/index/segment_testing.h"

#include <algorithm>
#include <memory>
#include <string>

#include "kestrix/directory/write_ptr.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/indexer/operation.h"
#include "kestrix/indexer/segment_writer.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/schema/document/stored_document.h"
#include "kestrix/store/reader.h"
#include "kestrix_columnar/columnar/reader/column.h"
#include "kestrix_common/bitset.h"

namespace kestrix::index::testutil {

namespace {

using schema::document::CompactDoc;

// Far above what the fixture's segments need: one segment per call.
constexpr uint64_t WRITER_MEMORY_BUDGET = 32u << 20;

KestrixError invalid(std::string text) {
  return KestrixError(KestrixError::InvalidArgument{std::move(text)});
}

}  // namespace

KestrixResult<CompactDoc> make_doc(
    const schema::Schema& schema,
    std::initializer_list<std::pair<std::string_view, schema::document::OwnedValue>> values) {
  CompactDoc doc = CompactDoc::with_capacity();
  // An error from either call leaves at once, so the caller gets the whole document or none of it.
  // A name listed twice adds two values, in list order.
  for (const auto& [name, value] : values) {
    KX_TRY(schema::Field field, schema.get_field(name));
    KX_TRY(doc.add_value(field, value));
  }
  return doc;
}

KestrixResult<Segment> write_segment(const Index& index, std::span<const CompactDoc> docs) {
  // The meta starts with a document count of 0, because the real count is only set once the writer
  // has finished.
  Segment segment = index.segment(index.create_segment_meta(SegmentId::generate_random(), 0));
  KX_TRY(indexer::SegmentWriter writer,
         indexer::SegmentWriter::for_segment(WRITER_MEMORY_BUDGET, segment));
  Opstamp opstamp = 0;
  for (const CompactDoc& doc : docs) {
    // The opstamps are 0, 1, 2 and so on, in the order of the span.
    KX_TRY(writer.add_document(indexer::AddOperation{.opstamp = opstamp++, .document = doc}));
  }
  // Finalizing uses up the writer, and its errors must come out here, before a meta with the real
  // document count exists.
  KX_TRY(std::move(writer).finalize());
  Segment written = std::move(segment).with_max_doc(static_cast<uint32_t>(docs.size()));
  written.meta().clear_temp_store_flag();
  return written;
}

// Starts from a full set of alive documents and takes out the deleted ones. Earlier deletions of
// the segment are not merged in, so the caller has to pass the complete list, as
// TestIndex::delete_docs does. The result is only a meta: nothing refers to the new delete file
// until that meta is saved.
KestrixResult<SegmentMeta> write_deletes(const Segment& segment, std::span<const DocId> deleted,
                                         Opstamp opstamp) {
  const uint32_t max_doc = segment.meta().max_doc();
  kestrix_common::BitSet alive = kestrix_common::BitSet::with_max_value_and_full(max_doc);
  for (DocId doc : deleted) {
    // The set has room for the ids below max_doc only, so the check has to come before the
    // removal. Nothing has been written yet when it fails.
    if (doc >= max_doc) return kx::Err(invalid("deleted document past the segment"));
    alive.remove(doc);
  }
  // Counting from the set makes a repeated id count once: with a max_doc of 5 and the list 1, 1,
  // 3, three documents stay alive and num_deleted is 2.
  const auto num_deleted = static_cast<uint32_t>(max_doc - alive.len());
  SegmentMeta meta = segment.meta().with_deletes(num_deleted, opstamp);
  // The file is opened through a segment that carries the new meta, not through the one passed in,
  // so that it belongs to the state the returned meta describes.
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
  // The copy owns its bytes, so a test can alter them and hand them to replace_component.
  return std::vector<uint8_t>(bytes.as_span().begin(), bytes.as_span().end());
}

KestrixResult<void> replace_component(const Segment& segment, SegmentComponent component,
                                      std::span<const uint8_t> body) {
  const std::filesystem::path path = segment.relative_path(component);
  const directory::ManagedDirectory& dir = segment.index().directory();
  // The old file goes first and the new body takes its place, so a failure further down leaves the
  // segment without the old component. DeleteError is a type of its own and is turned into a
  // KestrixError by its debug text.
  KX_TRY(, dir.delete_file(path), [](const directory::DeleteError& e) {
    return KestrixError(KestrixError::InternalError{e.debug()});
  });
  KX_TRY(directory::WritePtr write, segment.open_write(component));
  KX_TRY(write.write_all(body));
  KX_TRY(write.terminate());
  return {};
}

namespace {

// Reads each term's postings three times: document by document with frequencies and positions, by
// seeks, and block by block. The values are thrown away, since only the decoding matters.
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
      // The buffer is shared by all documents and terms, and the next call appends to it, so it
      // would keep growing without this.
      positions.clear();
      cursor.append_positions_with_offset(0, positions);
      (void)reader.is_deleted(doc);
    }
    // The end of the loop does not tell a finished list from a failed read, so the status is asked
    // after it. The other loops here do the same.
    KX_TRY(cursor.status());
    // Seeks skip whole blocks through the skip entries.
    KX_TRY(postings::SegmentPostings seeking,
           inverted->read_postings_from_terminfo(terms.value(), schema::IndexRecordOption::Basic));
    DocId target = 0;
    while (seeking.seek(target) != END_OF_DOCS) {
      // Each target lies past the current document, which keeps the loop moving: from document 10
      // the next target is 107, and 11 to 106 are passed over. The minimum keeps the target from
      // going beyond END_OF_DOCS.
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
    // Norms that cannot be opened are passed over and do not end the walk.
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
  // This pass goes by id and so decodes deleted documents too, while the raw stream below is given
  // the alive bitset.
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
  KX_TRY(auto columns, reader.fast_fields().columnar()->list_columns());
  std::vector<uint64_t> values;
  for (const auto& [name, handle] : columns) {
    // Every listed column has to open in its dynamic form, or the walk ends. The u64 form after it
    // is optional.
    KX_TRY(col::DynamicColumn dynamic, col::open_dynamic_column(handle));
    (void)dynamic;
    auto column = col::open_u64_lenient(handle);
    if (column.is_err()) continue;  // a text or bytes column
    for (DocId doc = 0; doc < column.value().num_docs(); ++doc) {
      column.value().values_for_doc(doc, values);
    }
  }
  // The fast fields by name, as sorts and range queries find them.
  for (const auto& [field, entry] : reader.schema().fields()) {
    if (!entry.is_fast()) continue;
    KX_TRY(auto column, reader.fast_fields().u64_lenient_for_type(std::nullopt, entry.name()));
    // An error ends the walk, but a field for which no column is found is only skipped.
    if (!column.has_value()) continue;
    for (DocId doc = 0; doc < reader.max_doc(); ++doc) column->first.values_for_doc(doc, values);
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
  // The meta and an empty set of deletions are added together, so that the returned ordinal fits
  // both vectors: the first segment gets 0, the next 1.
  metas_.push_back(segment.meta());
  deleted_.emplace_back();
  ++opstamp_;
  KX_TRY(save());
  return metas_.size() - 1;
}

// Deletions add up over calls, because write_deletes needs the complete list: deleting 1 and 3,
// then 3 and 4, writes 1, 3 and 4 and counts three. An ordinal that add_segment never returned
// makes at() throw.
KestrixResult<void> TestIndex::delete_docs(size_t ord, std::span<const DocId> deleted) {
  std::set<DocId>& all = deleted_.at(ord);
  all.insert(deleted.begin(), deleted.end());
  const std::vector<DocId> union_of_deletes(all.begin(), all.end());
  ++opstamp_;
  KX_TRY(SegmentMeta meta, write_deletes(segment(ord), union_of_deletes, opstamp_));
  metas_.at(ord) = std::move(meta);
  return save();
}

// Writes the whole index meta anew from the members, so callers must update metas_ and opstamp_
// before the call.
KestrixResult<void> TestIndex::save() const {
  IndexMeta metas{.index_settings = index_.settings(),
                  .segments = metas_,
                  .schema = index_.schema(),
                  .opstamp = opstamp_,
                  .payload = std::nullopt};
  return save_metas(metas, index_.directory());
}

}  // namespace kestrix::index::testutil
