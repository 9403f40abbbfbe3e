// Searcher: an immutable read view over the segments of one searcher
// generation, with one document store reader (and its block cache) per
// segment. Copies are cheap and share the inner state, which lives while any
// copy does, even after the index reader has moved on; any number of threads
// may use one at once. SearcherGeneration names the exact set of segments,
// with their delete states, that a searcher was built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/index.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/schema.h"
#include "kestrix/schema/term.h"
#include "kestrix/store/reader.h"
#include "kestrix_common/inventory.h"

namespace kestrix::core {

class SearcherGeneration {
 public:
  using SegmentMap = std::map<index::SegmentId, std::optional<Opstamp>>;

  // Segment id to delete opstamp (none: no deletes), one entry per reader.
  static SearcherGeneration from_segment_readers(
      const std::vector<index::SegmentReader>& segment_readers, uint64_t generation_id);

  const SegmentMap& segments() const { return segments_; }
  uint64_t generation_id() const { return generation_id_; }

 private:
  SearcherGeneration(SegmentMap segments, uint64_t generation_id)
      : segments_(std::move(segments)), generation_id_(generation_id) {}

  SegmentMap segments_;  // ordered by the id's bytes, first byte most significant
  uint64_t generation_id_;
};

// The generations some searcher still uses.
using SearcherGenerationInventory = kestrix_common::Inventory<SearcherGeneration>;
using TrackedGeneration = kestrix_common::TrackedObject<SearcherGeneration>;

class SearcherInner {
 public:
  // Checks that the readers are exactly the generation's segments (a
  // mismatch stops the program), then opens one store reader per segment
  // with room for `store_cache_size` blocks: IoError when one fails.
  [[nodiscard]] static KestrixResult<SearcherInner> create(
      schema::Schema schema, index::Index index, std::vector<index::SegmentReader> segment_readers,
      TrackedGeneration generation, size_t store_cache_size);

  const schema::Schema& schema() const { return schema_; }
  const index::Index& index() const { return index_; }
  const std::vector<index::SegmentReader>& segment_readers() const { return segment_readers_; }
  const std::vector<store::StoreReader>& store_readers() const { return store_readers_; }
  const TrackedGeneration& generation() const { return generation_; }

 private:
  SearcherInner(schema::Schema schema, index::Index index,
                std::vector<index::SegmentReader> segment_readers,
                std::vector<store::StoreReader> store_readers, TrackedGeneration generation)
      : schema_(std::move(schema)),
        index_(std::move(index)),
        segment_readers_(std::move(segment_readers)),
        store_readers_(std::move(store_readers)),
        generation_(std::move(generation)) {}

  schema::Schema schema_;
  index::Index index_;
  std::vector<index::SegmentReader> segment_readers_;  // in "meta.json" order: the ordinals
  std::vector<store::StoreReader> store_readers_;      // one per segment reader
  TrackedGeneration generation_;
};

class Searcher {
 public:
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) : inner_(std::move(inner)) {}

  const schema::Schema& schema() const { return inner_->schema(); }
  const index::Index& index() const { return inner_->index(); }
  // In segment ordinal order.
  const std::vector<index::SegmentReader>& segment_readers() const {
    return inner_->segment_readers();
  }
  const index::SegmentReader& segment_reader(uint32_t segment_ord) const {
    return inner_->segment_readers().at(segment_ord);
  }
  const SearcherGeneration& generation() const { return *inner_->generation(); }
  const std::shared_ptr<const SearcherInner>& inner() const { return inner_; }

  // Statistics over every segment, deleted documents included. Opening a
  // segment's inverted index for the field can fail: the first failure.
  [[nodiscard]] KestrixResult<uint64_t> total_num_tokens(schema::Field field) const;
  [[nodiscard]] KestrixResult<uint64_t> total_num_docs() const;
  [[nodiscard]] KestrixResult<uint64_t> doc_freq(const schema::Term& term) const;

 private:
  std::shared_ptr<const SearcherInner> inner_;
};

}  // namespace kestrix::core
