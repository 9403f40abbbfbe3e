/*
 * Reads stored documents by address, sums token and document statistics over segments, and runs a
 * query's explain and count through a Weight. The order of the segment readers fixes the
 * numbering: create() opens one store reader per segment in that order, so a segment_ord selects
 * matching entries in both vectors. Totals are computed on each call, and an error in one segment
 * ends the call instead of giving a partial sum.
 */
#include "kestrix/core/searcher.h"

#include <utility>

#include "kestrix/schema/document/stored_document.h"
#include "kx/assert.h"

namespace kestrix::core {

// emplace() keeps the first entry for a repeated segment id, so duplicate readers yield a map
// smaller than the vector.
SearcherGeneration SearcherGeneration::from_segment_readers(
    const std::vector<index::SegmentReader>& segment_readers, uint64_t generation_id) {
  SegmentMap segments;
  for (const index::SegmentReader& reader : segment_readers) {
    segments.emplace(reader.segment_id(), reader.delete_opstamp());
  }
  return SearcherGeneration(std::move(segments), generation_id);
}

KestrixResult<SearcherInner> SearcherInner::create(
    schema::Schema schema, index::Index index, std::vector<index::SegmentReader> segment_readers,
    TrackedGeneration generation, size_t store_cache_size) {
  SearcherGeneration::SegmentMap from_readers;
  for (const index::SegmentReader& reader : segment_readers) {
    from_readers.emplace(reader.segment_id(), reader.delete_opstamp());
  }
  // The size check catches duplicates: two readers of one segment leave one map entry, and 1 != 2.
  // The map comparison also rejects a generation with the same segments at other delete opstamps.
  KX_ASSERT_MSG(
      from_readers.size() == segment_readers.size() && from_readers == generation->segments(),
      "Set of segments referenced by this Searcher and its SearcherGeneration must match");
  std::vector<store::StoreReader> store_readers;
  store_readers.reserve(segment_readers.size());
  for (const index::SegmentReader& reader : segment_readers) {
    // Each store reader gets the whole cache size; it is not divided among the segments.
    KX_TRY(store::StoreReader store, reader.store_reader(store_cache_size));
    store_readers.push_back(std::move(store));
  }
  return SearcherInner(std::move(schema), std::move(index), std::move(segment_readers),
                       std::move(store_readers), std::move(generation));
}

KestrixResult<StoredDocBytes> Searcher::doc_bytes(DocAddress address) const {
  const std::vector<store::StoreReader>& stores = inner_->store_readers();
  // The address must come from this searcher. A bad ordinal is a caller's bug here, while
  // Query::explain() returns an error for it.
  KX_ASSERT_MSG(address.segment_ord < stores.size(), "doc address of another searcher");
  const store::StoreReader& store = stores[address.segment_ord];
  KX_TRY(kestrix_common::SharedBytes bytes, store.document_bytes(address.doc_id));
  return StoredDocBytes{std::move(bytes), store.version()};
}

KestrixResult<schema::document::CompactDoc> Searcher::doc(DocAddress address) const {
  // The local keeps the shared bytes alive while the document is decoded from a span over them,
  // using the version of the store they came from.
  KX_TRY(const StoredDocBytes stored, doc_bytes(address));
  return schema::document::read_stored_document(stored.bytes.as_span(), stored.store_version);
}

KestrixResult<uint64_t> Searcher::total_num_tokens(schema::Field field) const {
  uint64_t total = 0;
  for (const index::SegmentReader& reader : segment_readers()) {
    KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted,
           reader.inverted_index(field));
    total += inverted->total_num_tokens();
  }
  return total;
}

KestrixResult<uint64_t> Searcher::total_num_docs() const {
  uint64_t total = 0;
  for (const index::SegmentReader& reader : segment_readers()) total += reader.max_doc();
  return total;
}

KestrixResult<uint64_t> Searcher::doc_freq(const schema::Term& term) const {
  uint64_t total = 0;
  for (const index::SegmentReader& reader : segment_readers()) {
    KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted,
           reader.inverted_index(term.field()));
    KX_TRY(uint32_t freq, inverted->doc_freq(term));
    // The sum is 64 bits wide: two segments with 3 billion matches each give 6 billion, too many
    // for uint32_t.
    total += freq;
  }
  return total;
}

}  // namespace kestrix::core

namespace kestrix::query {

KestrixResult<Explanation> Query::explain(const core::Searcher& searcher,
                                          DocAddress address) const {
  const ScoringContext context = ScoringContext::enabled(searcher, searcher, searcher.schema());
  KX_TRY(std::unique_ptr<Weight> weight, this->weight(context));
  // Ordinals start at 0, so with two segments ordinal 2 is refused. The weight is built first, so
  // its error takes precedence.
  if (address.segment_ord >= searcher.segment_readers().size()) {
    return kx::Err(KestrixError::InvalidArgument{
        fmt::format("Segment ordinal {} out of range: the searcher has {} segments",
                    address.segment_ord, searcher.segment_readers().size())});
  }
  return weight->explain(searcher.segment_reader(address.segment_ord), address.doc_id);
}

KestrixResult<uint64_t> Query::count(const core::Searcher& searcher) const {
  const ScoringContext context = ScoringContext::disabled(searcher.schema(), &searcher);
  // One weight, built without scoring, serves all segments.
  KX_TRY(std::unique_ptr<Weight> weight, this->weight(context));
  uint64_t total = 0;
  for (const index::SegmentReader& reader : searcher.segment_readers()) {
    KX_TRY(uint32_t count, weight->count(reader));
    total += count;
  }
  return total;
}

}  // namespace kestrix::query
