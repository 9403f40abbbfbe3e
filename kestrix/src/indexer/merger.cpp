// The index merger. The new numbering is fixed first: each source's alive
// documents in ascending id, the sources in merge order, so every new id list
// derived from a source's ascending postings stays ascending. Then, component
// by component into the new segment's serializer:
// - field norms: each field's id bytes copied in the new order;
// - postings: per indexed field, a merge of the sources' term streams; each
//   term's document frequency is recounted over alive documents (a term left
//   with none is dropped), its documents are renumbered and its positions
//   turned back into deltas; the token total is estimated from the norms of
//   the alive documents where a source has deletions;
// - the store: stacked block by block when a source has no deletion and
//   enough blocks of the same compressor, otherwise re-added document by
//   document (store::append_store makes that choice);
// - fast fields: the columnar merge, stacked or in the shuffled row order.
#include "kestrix/indexer/merger.h"

#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

#include "kestrix/directory/managed_directory.h"
#include "kestrix/fieldnorm/code.h"
#include "kestrix/index/segment_component.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/schema/index_record_option.h"
#include "kestrix/store/reader.h"
#include "kestrix/store/writer.h"
#include "kestrix/termdict/termdict.h"
#include "kestrix_columnar/columnar/merge/merge.h"
#include "kx/log.h"

namespace kestrix::indexer {
namespace {

namespace col = kestrix_columnar::columnar::merge;
using index::InvertedIndexReader;
using index::SegmentReader;
using kestrix_columnar::ColumnType;
using schema::Field;
using schema::FieldEntry;
using schema::FieldType;

constexpr const char* LOG_TARGET = "kestrix::indexer::merger";

// Marks a deleted document in the old-to-new tables.
constexpr DocId NO_NEW_DOC = std::numeric_limits<DocId>::max();

// Logs how long its scope took, when debug logging is on for the merger.
class DebugTimer {
 public:
  explicit DebugTimer(const char* name)
      : name_(name), enabled_(kx::log::enabled(kx::log::Level::Debug, LOG_TARGET)) {
    if (enabled_) start_ = std::chrono::steady_clock::now();
  }
  DebugTimer(const DebugTimer&) = delete;
  DebugTimer& operator=(const DebugTimer&) = delete;
  ~DebugTimer() {
    if (!enabled_) return;
    const std::chrono::duration<double, std::milli> took =
        std::chrono::steady_clock::now() - start_;
    KX_DEBUG(LOG_TARGET, "{} took {:.3} ms", name_, took.count());
  }

 private:
  const char* name_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
};

bool has_deletes(const SegmentReader& reader) { return reader.num_deleted_docs() > 0; }

// The alive set a merge uses for the source: none when nothing is deleted
// (a custom set that keeps every document counts as none).
std::optional<fastfield::AliveBitSet> merge_alive_set(const SegmentReader& reader) {
  if (!has_deletes(reader)) return std::nullopt;
  return reader.alive_bitset();
}

// The column type a fast field's column has in every segment; none for JSON
// fields, whose columns follow their values.
std::optional<ColumnType> required_column_type(FieldType::Kind kind) {
  switch (kind) {
    case FieldType::Kind::Str:
    case FieldType::Kind::Facet: return ColumnType::Str;
    case FieldType::Kind::U64: return ColumnType::U64;
    case FieldType::Kind::I64: return ColumnType::I64;
    case FieldType::Kind::F64: return ColumnType::F64;
    case FieldType::Kind::Bool: return ColumnType::Bool;
    case FieldType::Kind::Date: return ColumnType::DateTime;
    case FieldType::Kind::Bytes: return ColumnType::Bytes;
    case FieldType::Kind::IpAddr: return ColumnType::IpAddr;
    case FieldType::Kind::JsonObject: break;
  }
  return std::nullopt;
}

// Per source, the new id of each old document (NO_NEW_DOC when deleted).
std::vector<std::vector<DocId>> old_to_new_tables(const std::vector<SegmentReader>& readers,
                                                  const SegmentDocIdMapping& mapping) {
  std::vector<std::vector<DocId>> tables(readers.size());
  for (size_t ord = 0; ord < readers.size(); ++ord) {
    tables[ord].assign(readers[ord].max_doc(), NO_NEW_DOC);
  }
  DocId new_doc = 0;
  for (const auto& [segment_ord, old_doc] : mapping.new_to_old()) {
    tables[segment_ord][old_doc] = new_doc++;
  }
  return tables;
}

// The field's token total in the merged segment, estimated per source: its
// own total without deletions, else the lengths that the alive documents'
// norms stand for, else its total scaled by the share of alive documents.
KestrixResult<uint64_t> estimate_total_num_tokens(
    const std::vector<SegmentReader>& readers,
    const std::vector<std::shared_ptr<const InvertedIndexReader>>& inverted, Field field) {
  uint64_t total = 0;
  for (size_t ord = 0; ord < readers.size(); ++ord) {
    const SegmentReader& reader = readers[ord];
    const uint64_t source_total = inverted[ord]->total_num_tokens();
    if (!has_deletes(reader)) {
      total += source_total;
      continue;
    }
    KX_TRY(std::optional<fieldnorm::FieldNormReader> norms,
           reader.fieldnorm_readers().get_field(field));
    if (norms.has_value()) {
      std::array<uint64_t, 256> tallies{};
      kestrix_common::ReadOnlyBitSet::Iter alive = reader.alive_bitset()->bitset().iter();
      while (std::optional<uint32_t> doc = alive.next()) ++tallies[norms->fieldnorm_id(*doc)];
      for (size_t id = 0; id < tallies.size(); ++id) {
        total += tallies[id] * fieldnorm::FIELDNORM_ID_TO_LENGTH[id];
      }
    } else if (reader.max_doc() > 0) {
      total += static_cast<uint64_t>(static_cast<double>(source_total) *
                                     static_cast<double>(reader.num_docs()) /
                                     static_cast<double>(reader.max_doc()));
    }
  }
  return total;
}

// The term's documents in the source that are alive, read block by block.
KestrixResult<uint32_t> count_alive_docs(const InvertedIndexReader& inverted,
                                         const postings::TermInfo& term_info,
                                         const fastfield::AliveBitSet& alive) {
  KX_TRY(postings::BlockSegmentPostings blocks,
         inverted.read_block_postings_from_terminfo(term_info, schema::IndexRecordOption::Basic));
  uint32_t count = 0;
  while (!blocks.docs().empty()) {
    for (const DocId doc : blocks.docs()) count += alive.is_alive(doc) ? 1 : 0;
    blocks.advance();
  }
  KX_TRY(blocks.status());
  return count;
}

// The number of documents of a store: where its last checkpoint ends.
KestrixResult<uint64_t> store_num_docs(const store::StoreReader& store) {
  store::CheckpointStream checkpoints = store.skip_index().checkpoints();
  uint64_t num_docs = 0;
  while (checkpoints.advance()) num_docs = checkpoints.checkpoint().doc_end;
  KX_TRY(kx::IoResult<void>(checkpoints.status()));
  return num_docs;
}

KestrixError stopped() {
  return KestrixError::InternalError{"the merge was stopped before it finished"};
}

KestrixError inconsistent_freqs() {
  return DataCorruption::comment_only("Term freqs are inconsistent across segments");
}

struct KeptPostings {
  size_t segment_ord;
  postings::SegmentPostings postings;
};

// Reused by every term of every field.
struct PostingsBuffers {
  std::vector<uint32_t> positions;
  std::vector<uint32_t> deltas;
  std::vector<KeptPostings> kept;
};

// The merge of the sources' term streams of the field; `inverted` receives
// each source's inverted index of the field, by segment ordinal.
KestrixResult<termdict::TermMerger> merge_term_streams(
    const std::vector<SegmentReader>& readers, Field field,
    std::vector<std::shared_ptr<const InvertedIndexReader>>& inverted) {
  std::vector<termdict::TermStreamer<>> streams;
  inverted.reserve(readers.size());
  streams.reserve(readers.size());
  for (const SegmentReader& reader : readers) {
    KX_TRY(std::shared_ptr<const InvertedIndexReader> field_reader, reader.inverted_index(field));
    KX_TRY(termdict::TermStreamer<> stream, field_reader->terms().stream());
    inverted.push_back(std::move(field_reader));
    streams.push_back(std::move(stream));
  }
  return termdict::TermMerger(std::move(streams));
}

// The postings of the merger's current term in each source that still has an
// alive document holding it, into `kept`; the term's document frequency
// recounted over alive documents (0: every document holding it is deleted).
KestrixResult<uint64_t> recount_doc_freq(
    const termdict::TermMerger& merger, const std::vector<SegmentReader>& readers,
    const std::vector<std::shared_ptr<const InvertedIndexReader>>& inverted,
    schema::IndexRecordOption record_option, std::vector<KeptPostings>& kept) {
  kept.clear();
  uint64_t doc_freq = 0;
  for (const termdict::SegmentTermOrdinal& source : merger.matching_segments()) {
    const size_t ord = source.segment_ord;
    KX_TRY(const postings::TermInfo term_info, merger.term_info(ord, source.term_ord));
    KX_TRY(postings::SegmentPostings cursor,
           inverted[ord]->read_postings_from_terminfo(term_info, record_option));
    KX_TRY(cursor.status());
    uint32_t source_doc_freq = term_info.doc_freq;
    // A set that deletes nothing leaves the count as it is.
    if (has_deletes(readers[ord])) {
      KX_TRY(source_doc_freq,
             count_alive_docs(*inverted[ord], term_info, *readers[ord].alive_bitset()));
    }
    if (source_doc_freq == 0) continue;
    doc_freq += source_doc_freq;
    kept.push_back(KeptPostings{ord, std::move(cursor)});
  }
  return doc_freq;
}

// The positions turned back into deltas from the previous one (the first
// from 0).
void positions_to_deltas(const std::vector<uint32_t>& positions, std::vector<uint32_t>& deltas) {
  deltas.resize(positions.size());
  uint32_t previous = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    deltas[i] = positions[i] - previous;
    previous = positions[i];
  }
}

// One source's alive documents of the term, renumbered, with their
// frequencies and position deltas where the postings hold them.
KestrixResult<void> write_renumbered_docs(KeptPostings& source, const std::vector<DocId>& new_ids,
                                          bool has_freqs, bool field_has_positions,
                                          postings::FieldSerializer& field_serializer,
                                          PostingsBuffers& buffers) {
  postings::SegmentPostings& cursor = source.postings;
  for (DocId doc = cursor.doc(); doc != END_OF_DOCS; doc = cursor.advance()) {
    // The cursor ends on ids past its segment; this only guards the table.
    if (doc >= new_ids.size()) break;
    const DocId new_doc = new_ids[doc];
    if (new_doc == NO_NEW_DOC) continue;
    buffers.positions.clear();
    uint32_t term_freq = 0;
    if (has_freqs) {
      cursor.append_positions_with_offset(0, buffers.positions);
      term_freq = cursor.term_freq();
    }
    if (field_has_positions && buffers.positions.size() != term_freq) {
      KX_TRY(cursor.status());
      return kx::Err(DataCorruption::comment_only(
          "a document holds " + std::to_string(buffers.positions.size()) +
          " positions of a term with frequency " + std::to_string(term_freq)));
    }
    positions_to_deltas(buffers.positions, buffers.deltas);
    field_serializer.write_doc(new_doc, term_freq, buffers.deltas);
  }
  KX_TRY(cursor.status());
  if (cursor.doc() != END_OF_DOCS) {
    return kx::Err(DataCorruption::comment_only("postings hold a document past their segment"));
  }
  return {};
}

KestrixResult<void> write_postings_for_field(const std::vector<SegmentReader>& readers, Field field,
                                             const FieldEntry& entry,
                                             const fieldnorm::FieldNormReaders& fieldnorms,
                                             const std::vector<std::vector<DocId>>& old_to_new,
                                             postings::InvertedIndexSerializer& serializer,
                                             PostingsBuffers& buffers,
                                             const std::stop_token& stop) {
  const DebugTimer timer("write-postings-for-field");
  std::vector<std::shared_ptr<const InvertedIndexReader>> inverted;
  KX_TRY(termdict::TermMerger merger, merge_term_streams(readers, field, inverted));

  KX_TRY(const uint64_t total_num_tokens, estimate_total_num_tokens(readers, inverted, field));
  // The new segment's norms of the field, for its block maxima.
  KX_TRY(std::optional<fieldnorm::FieldNormReader> fieldnorm_reader, fieldnorms.get_field(field));
  KX_TRY(postings::FieldSerializer field_serializer,
         serializer.new_field(field, total_num_tokens, std::move(fieldnorm_reader)));

  const schema::IndexRecordOption record_option =
      entry.field_type().index_record_option().value_or(schema::IndexRecordOption::Basic);
  const bool field_has_positions = schema::has_positions(record_option);
  std::vector<KeptPostings>& kept = buffers.kept;
  while (merger.advance()) {
    if (stop.stop_requested()) return kx::Err(stopped());
    KX_TRY(const uint64_t doc_freq,
           recount_doc_freq(merger, readers, inverted, record_option, kept));
    // Every document holding the term is deleted.
    if (doc_freq == 0) continue;

    const bool has_freqs = !kept.front().postings.block_cursor().freqs().empty();
    for (const KeptPostings& source : kept) {
      if (source.postings.block_cursor().freqs().empty() == has_freqs) {
        return kx::Err(inconsistent_freqs());
      }
    }
    // Each source's count is at most its documents, so the sum fits.
    KX_TRY(field_serializer.new_term(merger.key(), static_cast<uint32_t>(doc_freq), has_freqs));
    for (KeptPostings& source : kept) {
      KX_TRY(write_renumbered_docs(source, old_to_new[source.segment_ord], has_freqs,
                                   field_has_positions, field_serializer, buffers));
    }
    KX_TRY(field_serializer.close_term());
  }
  KX_TRY(merger.status());
  KX_TRY(std::move(field_serializer).close());
  return {};
}

}  // namespace

KestrixResult<uint32_t> check_merged_doc_count(uint64_t num_docs) {
  if (num_docs >= MAX_MERGED_DOCS) {
    return kx::Err(KestrixError::InvalidArgument{
        "The segment resulting from this merge would have " + std::to_string(num_docs) +
        " docs,which exceeds the limit " + std::to_string(MAX_MERGED_DOCS) + "."});
  }
  return static_cast<uint32_t>(num_docs);
}

KestrixResult<IndexMerger> IndexMerger::open(schema::Schema schema,
                                             std::vector<index::SegmentReader> readers) {
  // Fewer than 2^32 segments of fewer than 2^32 documents: no overflow.
  uint64_t num_docs = 0;
  for (const SegmentReader& reader : readers) num_docs += reader.num_docs();
  KX_TRY(const uint32_t max_doc, check_merged_doc_count(num_docs));
  return IndexMerger(std::move(schema), std::move(readers), max_doc);
}

SegmentDocIdMapping IndexMerger::get_doc_id_from_concatenated_data() const {
  std::vector<DocAddress> new_to_old;
  new_to_old.reserve(max_doc_);
  std::vector<std::optional<fastfield::AliveBitSet>> alive_bitsets;
  alive_bitsets.reserve(readers_.size());
  bool any_deletes = false;
  for (uint32_t ord = 0; ord < readers_.size(); ++ord) {
    const SegmentReader& reader = readers_[ord];
    any_deletes |= has_deletes(reader);
    alive_bitsets.push_back(reader.alive_bitset());
    if (const std::optional<fastfield::AliveBitSet>& alive = reader.alive_bitset()) {
      kestrix_common::ReadOnlyBitSet::Iter docs = alive->bitset().iter();
      while (std::optional<uint32_t> doc = docs.next()) new_to_old.push_back({ord, *doc});
    } else {
      for (DocId doc = 0; doc < reader.max_doc(); ++doc) new_to_old.push_back({ord, doc});
    }
  }
  return SegmentDocIdMapping(
      std::move(new_to_old), std::move(alive_bitsets),
      any_deletes ? MappingType::StackedWithDeletions : MappingType::Stacked);
}

KestrixResult<void> IndexMerger::write_fieldnorms(fieldnorm::FieldNormsSerializer serializer,
                                                  const SegmentDocIdMapping& mapping) const {
  std::vector<fieldnorm::FieldNormReader> sources;
  for (const auto& [field, entry] : schema_.fields()) {
    if (!entry.has_fieldnorms()) continue;
    sources.clear();
    for (const SegmentReader& reader : readers_) {
      KX_TRY(fieldnorm::FieldNormReader norms, reader.fieldnorm_reader(field));
      sources.push_back(std::move(norms));
    }
    const std::vector<uint8_t> ids = fieldnorm::remap_fieldnorm_ids(sources, mapping.new_to_old());
    KX_TRY(serializer.serialize_field(field, ids));
  }
  KX_TRY(std::move(serializer).close());
  return {};
}

KestrixResult<void> IndexMerger::write_postings(postings::InvertedIndexSerializer& serializer,
                                                const fieldnorm::FieldNormReaders& fieldnorms,
                                                const SegmentDocIdMapping& mapping) const {
  const std::vector<std::vector<DocId>> old_to_new = old_to_new_tables(readers_, mapping);
  PostingsBuffers buffers;
  buffers.positions.reserve(1000);
  buffers.deltas.reserve(512);
  for (const auto& [field, entry] : schema_.fields()) {
    if (!entry.is_indexed()) continue;
    KX_TRY(write_postings_for_field(readers_, field, entry, fieldnorms, old_to_new, serializer,
                                    buffers, stop_));
  }
  return {};
}

KestrixResult<void> IndexMerger::write_storable_fields(store::StoreWriter& store_writer) const {
  const DebugTimer timer("write-storable-fields");
  KX_DEBUG(LOG_TARGET, "write-storable-field");
  for (const SegmentReader& reader : readers_) {
    if (stop_.stop_requested()) return kx::Err(stopped());
    KX_TRY(store::StoreReader store, reader.store_reader(1));
    // Another count would shift every later document of the merged store.
    KX_TRY(const uint64_t store_docs, store_num_docs(store));
    if (store_docs < reader.max_doc()) {
      // The checkpoints do not cover the segment's last documents.
      return kx::Err(DataCorruption::comment_only(
          "the current checkpoint in the doc store iterator is none, this should never happen"));
    }
    if (store_docs > reader.max_doc()) {
      return kx::Err(DataCorruption::comment_only(
          "the doc store of segment " + reader.segment_id().uuid_string() + " holds " +
          std::to_string(store_docs) + " documents, the segment " +
          std::to_string(reader.max_doc())));
    }
    KX_TRY(store::append_store(store_writer, std::move(store), merge_alive_set(reader)));
  }
  return {};
}

KestrixResult<void> IndexMerger::write_fast_fields(kestrix_common::Write& output,
                                                   const SegmentDocIdMapping& mapping) const {
  const DebugTimer timer("write-fast-fields");
  std::vector<col::RequiredColumn> required_columns;
  for (const auto& [field, entry] : schema_.fields()) {
    if (!entry.is_fast()) continue;
    if (std::optional<ColumnType> type = required_column_type(entry.field_type().kind())) {
      required_columns.emplace_back(entry.name(), *type);
    }
  }
  std::vector<std::shared_ptr<const kestrix_columnar::columnar::ColumnarReader>> columnars;
  columnars.reserve(readers_.size());
  for (const SegmentReader& reader : readers_) columnars.push_back(reader.fast_fields().columnar());

  std::optional<col::MergeRowOrder> order;
  if (mapping.is_stacked()) {
    std::vector<uint32_t> num_rows;
    num_rows.reserve(readers_.size());
    for (const SegmentReader& reader : readers_) num_rows.push_back(reader.max_doc());
    order = col::MergeRowOrder::stacked_from_num_rows(num_rows);
  } else {
    col::MergeRowOrder::Shuffled shuffled;
    shuffled.new_row_addresses.reserve(mapping.num_docs());
    for (const auto& [segment_ord, old_doc] : mapping.new_to_old()) {
      shuffled.new_row_addresses.push_back({segment_ord, old_doc});
    }
    for (const std::optional<fastfield::AliveBitSet>& alive : mapping.alive_bitsets()) {
      shuffled.alive_bitsets.push_back(alive.has_value() ? std::optional(alive->bitset())
                                                         : std::nullopt);
    }
    order = col::MergeRowOrder(std::move(shuffled));
  }
  KX_TRY(col::merge_columnar(columnars, required_columns, std::move(*order), output));
  return {};
}

KestrixResult<void> verify_source_checksums(const std::vector<index::Segment>& segments,
                                            const std::stop_token& stop) {
  for (const index::Segment& segment : segments) {
    for (const index::SegmentComponent component : index::ALL_SEGMENT_COMPONENTS) {
      if (stop.stop_requested()) return kx::Err(stopped());
      // Never read by a merge; a delete file exists once deletions were applied.
      if (component == index::SegmentComponent::TempStore) continue;
      if (component == index::SegmentComponent::Delete && !segment.meta().deletes().has_value()) {
        continue;
      }
      KX_TRY(segment.index().directory().verify_checksum(segment.relative_path(component)));
    }
  }
  return {};
}

KestrixResult<uint32_t> IndexMerger::write(SegmentSerializer serializer, std::stop_token stop) && {
  stop_ = std::move(stop);
  const SegmentDocIdMapping mapping = get_doc_id_from_concatenated_data();

  KX_DEBUG(LOG_TARGET, "write-fieldnorms");
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms_serializer =
      serializer.extract_fieldnorms_serializer();
  KX_ASSERT_MSG(fieldnorms_serializer.has_value(),
                "assertion failed: a fresh serializer holds its field norms");
  KX_TRY(write_fieldnorms(std::move(*fieldnorms_serializer), mapping));

  if (stop_.stop_requested()) return kx::Err(stopped());
  KX_DEBUG(LOG_TARGET, "write-postings");
  KX_TRY(kestrix_common::FileSlice fieldnorms_file,
         serializer.segment().open_read(index::SegmentComponent::FieldNorms));
  KX_TRY(fieldnorm::FieldNormReaders fieldnorm_readers,
         fieldnorm::FieldNormReaders::open(fieldnorms_file));
  KX_TRY(write_postings(serializer.postings_serializer(), fieldnorm_readers, mapping));

  KX_DEBUG(LOG_TARGET, "write-storagefields");
  KX_TRY(write_storable_fields(serializer.store_writer()));

  if (stop_.stop_requested()) return kx::Err(stopped());
  KX_DEBUG(LOG_TARGET, "write-fastfields");
  KX_TRY(write_fast_fields(serializer.fast_field_write(), mapping));

  KX_DEBUG(LOG_TARGET, "close-serializer");
  KX_TRY(std::move(serializer).close());
  return mapping.num_docs();
}

}  // namespace kestrix::indexer
