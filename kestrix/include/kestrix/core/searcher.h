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
#include <span>
#include <vector>

#include "kestrix/collector/collector.h"
#include "kestrix/core/executor.h"
#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/index.h"
#include "kestrix/index/segment_id.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/bm25.h"
#include "kestrix/query/query.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/document/compact_doc.h"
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

  // Views into this object: not on a temporary.
  const schema::Schema& schema() const& { return schema_; }
  const schema::Schema& schema() const&& = delete;
  const index::Index& index() const& { return index_; }
  const index::Index& index() const&& = delete;
  const std::vector<index::SegmentReader>& segment_readers() const& { return segment_readers_; }
  const std::vector<index::SegmentReader>& segment_readers() const&& = delete;
  const std::vector<store::StoreReader>& store_readers() const& { return store_readers_; }
  const std::vector<store::StoreReader>& store_readers() const&& = delete;
  const TrackedGeneration& generation() const& { return generation_; }
  const TrackedGeneration& generation() const&& = delete;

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

// One document's stored bytes (stored_document.h), sharing the block that the
// store's cache holds, and the format version of the store they came from,
// which decides how they read.
struct StoredDocBytes {
  kestrix_common::SharedBytes bytes;
  uint32_t store_version;
};

class Searcher final : public query::Bm25StatisticsProvider {
 public:
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) : inner_(std::move(inner)) {}

  // Views into the state this searcher keeps alive, valid while it lives: not
  // on a temporary, since a reload may release that state as soon as the
  // temporary goes (hold the searcher in a variable first).
  const schema::Schema& schema() const& { return inner_->schema(); }
  const schema::Schema& schema() const&& = delete;
  const index::Index& index() const& { return inner_->index(); }
  const index::Index& index() const&& = delete;
  // In segment ordinal order.
  const std::vector<index::SegmentReader>& segment_readers() const& {
    return inner_->segment_readers();
  }
  const std::vector<index::SegmentReader>& segment_readers() const&& = delete;
  const index::SegmentReader& segment_reader(uint32_t segment_ord) const& {
    return inner_->segment_readers().at(segment_ord);
  }
  const index::SegmentReader& segment_reader(uint32_t segment_ord) const&& = delete;
  const SearcherGeneration& generation() const& { return *inner_->generation(); }
  const SearcherGeneration& generation() const&& = delete;
  const std::shared_ptr<const SearcherInner>& inner() const& { return inner_; }
  const std::shared_ptr<const SearcherInner>& inner() const&& = delete;

  // Runs the query over every segment on the index's search executor, with
  // scoring when the collector needs it (this searcher giving the BM25
  // statistics).
  template <collector::Collector C>
  [[nodiscard]] KestrixResult<typename C::Fruit> search(const query::Query& query,
                                                        const C& collector) const {
    const query::ScoringContext context =
        (collector.needs_scoring() ? query::ScoringContext::enabled(*this, *this, schema())
                                   : query::ScoringContext::disabled(schema(), this))
            .with_segment_readers(segment_readers());
    return search_with_executor(query, collector, index().search_executor(), context);
  }

  // Builds the weight once (its error returns before any segment is read),
  // collects the segments in ordinal order on the executor and merges their
  // results; the first error of a segment ends the search. On one thread a
  // carrying collector hands each segment what the earlier ones found.
  template <collector::Collector C>
  [[nodiscard]] KestrixResult<typename C::Fruit> search_with_executor(
      const query::Query& query, const C& collector, const Executor& executor,
      const query::ScoringContext& context) const {
    using Fruit = typename C::SegmentFruit;
    KX_TRY(std::unique_ptr<query::Weight> weight, query.weight(context));
    const std::vector<index::SegmentReader>& readers = segment_readers();
    if (executor.is_single_thread()) {
      std::vector<Fruit> fruits;
      fruits.reserve(readers.size());
      if constexpr (collector::CarryingCollector<C>) {
        typename C::Carry carry = collector.start_carry();
        for (size_t ord = 0; ord < readers.size(); ++ord) {
          KX_TRY(Fruit fruit, collector.collect_segment_carried(*weight, static_cast<uint32_t>(ord),
                                                                readers[ord], carry));
          fruits.push_back(std::move(fruit));
        }
      } else {
        for (size_t ord = 0; ord < readers.size(); ++ord) {
          KX_TRY(Fruit fruit,
                 collector.collect_segment(*weight, static_cast<uint32_t>(ord), readers[ord]));
          fruits.push_back(std::move(fruit));
        }
      }
      return collector.merge_segment_results(std::move(fruits));
    }
    std::vector<uint32_t> ords(readers.size());
    for (size_t ord = 0; ord < readers.size(); ++ord) ords[ord] = static_cast<uint32_t>(ord);
    KX_TRY(std::vector<Fruit> fruits, executor.map(
                                          [&](const uint32_t& ord) {
                                            return collector.collect_segment(*weight, ord,
                                                                             readers[ord]);
                                          },
                                          ords));
    return collector.merge_segment_results(std::move(fruits));
  }

  // The document stored at the address, deleted or not, its values in stored
  // order. The address must come from this searcher (a segment ordinal out of
  // range stops the program). InvalidArgument "Failed to lookup Doc #<id>."
  // past the segment's documents, IoError when its block cannot be read,
  // DeserializeError when its bytes do not decode.
  [[nodiscard]] KestrixResult<schema::document::CompactDoc> doc(DocAddress address) const;
  // The same document's stored bytes, not decoded, with the same failures
  // but the DeserializeError.
  [[nodiscard]] KestrixResult<StoredDocBytes> doc_bytes(DocAddress address) const;

  // Statistics over every segment, deleted documents included. Opening a
  // segment's inverted index for the field can fail: the first failure.
  [[nodiscard]] KestrixResult<uint64_t> total_num_tokens(schema::Field field) const override;
  [[nodiscard]] KestrixResult<uint64_t> total_num_docs() const override;
  [[nodiscard]] KestrixResult<uint64_t> doc_freq(const schema::Term& term) const override;
  // Over its own segment readers.
  bool sums_over(std::span<const index::SegmentReader> segments) const override {
    return segments.data() == segment_readers().data() &&
           segments.size() == segment_readers().size();
  }

 private:
  std::shared_ptr<const SearcherInner> inner_;
};

}  // namespace kestrix::core
