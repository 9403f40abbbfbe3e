// SegmentReader: read access to one segment. Opening maps the component files
// once and reads only their footers, composite tables, the fast-field and
// field-norm headers and, when the meta records deletions, the delete file;
// per-field inverted index readers are built on first use and cached. Copies
// share everything and are cheap; any thread may use one. A damaged segment
// gives an error naming what is wrong (DataCorruption where the bytes
// disagree with the meta or with each other), never a crash.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "kestrix/directory/composite_file.h"
#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/fastfield/alive_bitset.h"
#include "kestrix/fastfield/readers.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/index/segment.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/schema.h"
#include "kestrix/store/reader.h"
#include "kestrix_common/file_slice.h"
#include "kx/mutex.h"

namespace kestrix::index {

// The documents alive in both sets; none when neither is given, the one set
// when only one is. Sets of one segment only (equal sizes): others stop the
// program.
std::optional<fastfield::AliveBitSet> intersect_alive_bitset(
    std::optional<fastfield::AliveBitSet> left, std::optional<fastfield::AliveBitSet> right);

class SegmentReader {
 public:
  // Opens the segment without a custom alive set.
  [[nodiscard]] static KestrixResult<SegmentReader> open(const Segment& segment);
  // Opens the component files in this order: terms, store, postings,
  // positions (an empty composite when it cannot be opened), fast fields,
  // field norms, and the delete file when the meta records deleted
  // documents. A file that cannot be opened is OpenReadError, one that does
  // not parse IoError; a delete file whose size is not the segment's, or a
  // field norms section shorter than the segment, is DataCorruption. The
  // custom set, when given, must have the segment's max_doc.
  [[nodiscard]] static KestrixResult<SegmentReader> open_with_custom_alive_set(
      const Segment& segment, std::optional<fastfield::AliveBitSet> custom_alive_set);

  uint32_t max_doc() const { return state_->max_doc; }
  uint32_t num_docs() const { return state_->num_docs; }
  uint32_t num_deleted_docs() const { return state_->max_doc - state_->num_docs; }
  // The accessors that return references give views into the state this
  // reader shares, valid while it lives: not on a temporary.
  const SegmentId& segment_id() const& { return state_->segment_id; }
  const SegmentId& segment_id() const&& = delete;
  std::optional<Opstamp> delete_opstamp() const { return state_->delete_opstamp; }
  const schema::Schema& schema() const& { return state_->schema; }
  const schema::Schema& schema() const&& = delete;
  // None when no document is deleted.
  const std::optional<fastfield::AliveBitSet>& alive_bitset() const& {
    return state_->alive_bitset;
  }
  const std::optional<fastfield::AliveBitSet>& alive_bitset() const&& = delete;
  bool is_deleted(DocId doc) const {
    return state_->alive_bitset.has_value() && state_->alive_bitset->is_deleted(doc);
  }
  // The segment's fast fields (".fast", max_doc rows).
  const fastfield::FastFieldReaders& fast_fields() const& { return state_->fast_fields; }
  const fastfield::FastFieldReaders& fast_fields() const&& = delete;
  const fieldnorm::FieldNormReaders& fieldnorm_readers() const& {
    return state_->fieldnorm_readers;
  }
  const fieldnorm::FieldNormReaders& fieldnorm_readers() const&& = delete;

  // The field's reader, built on first use and then shared. A field without
  // a record option (not indexed: logged as a warning) or without postings
  // in this segment gives a new empty reader, not cached. The field must
  // belong to the schema.
  [[nodiscard]] KestrixResult<std::shared_ptr<const InvertedIndexReader>> inverted_index(
      schema::Field field) const;
  // The field's norms; SchemaError when the segment has none for it.
  [[nodiscard]] KestrixResult<fieldnorm::FieldNormReader> fieldnorm_reader(
      schema::Field field) const;
  // A new document store reader with a cache of that many blocks.
  [[nodiscard]] KestrixResult<store::StoreReader> store_reader(size_t cache_num_blocks) const;

 private:
  struct State {
    State(SegmentId id, fastfield::FastFieldReaders fast, fieldnorm::FieldNormReaders norms)
        : segment_id(id), fast_fields(std::move(fast)), fieldnorm_readers(std::move(norms)) {}

    SegmentId segment_id;
    std::optional<Opstamp> delete_opstamp;
    uint32_t max_doc = 0;
    uint32_t num_docs = 0;
    directory::CompositeFile termdict_composite;
    directory::CompositeFile postings_composite;
    directory::CompositeFile positions_composite;
    fastfield::FastFieldReaders fast_fields;
    fieldnorm::FieldNormReaders fieldnorm_readers;
    kestrix_common::FileSlice store_file;
    std::optional<fastfield::AliveBitSet> alive_bitset;
    schema::Schema schema;
    InvertedIndexFiles files;

    // Readers are inserted, never removed; a miss is built without the lock.
    mutable kx::SharedMutex cache_mutex;
    mutable std::map<uint32_t, std::shared_ptr<const InvertedIndexReader>> cache
        KX_GUARDED_BY(cache_mutex);
  };

  explicit SegmentReader(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

}  // namespace kestrix::index
