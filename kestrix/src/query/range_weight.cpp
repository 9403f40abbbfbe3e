/*
 * Walks one field's terms between two byte keys and collects their documents in a bitset.
 * doc_bitset allocates the zeroed words, insert_matches fills them from the term stream, and
 * scorer wraps the finished set with a constant score. The whole range is therefore read before
 * the first document comes out, and a document with several terms in the range comes once.
 */
#include "kestrix/query/range_weight.h"

#include <span>
#include <vector>

#include "kestrix/index/inverted_index_reader.h"
#include "kestrix/query/term_stream_docs.h"

namespace kestrix::query {

KestrixResult<void> InvertedIndexRangeWeight::insert_matches(const index::SegmentReader& reader,
                                                             std::span<uint64_t> words) const {
  KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted_index,
         reader.inverted_index(field_));
  // A side without a bound is not set on the builder, so the stream runs to that end of the
  // dictionary.
  auto builder = inverted_index->terms().range();
  if (const std::vector<uint8_t>* key = lower_bound_.value()) {
    if (lower_bound_.kind() == kestrix_common::BoundKind::Included) {
      builder.ge(std::span<const uint8_t>(*key));
    } else {
      builder.gt(std::span<const uint8_t>(*key));
    }
  }
  if (const std::vector<uint8_t>* key = upper_bound_.value()) {
    if (upper_bound_.kind() == kestrix_common::BoundKind::Included) {
      builder.le(std::span<const uint8_t>(*key));
    } else {
      builder.lt(std::span<const uint8_t>(*key));
    }
  }
  KX_TRY(auto stream, builder.into_stream());
  return insert_term_stream_docs(*inverted_index, stream, words);
}

KestrixResult<kestrix_common::BitSet> InvertedIndexRangeWeight::doc_bitset(
    const index::SegmentReader& reader) const {
  // The words must start at zero, since a set bit stands for a match.
  std::vector<uint64_t> words(num_doc_words(reader), 0);
  KX_TRY(insert_matches(reader, words));
  return kestrix_common::BitSet::from_words(std::move(words), reader.max_doc());
}

KestrixResult<std::unique_ptr<Scorer>> InvertedIndexRangeWeight::scorer(
    const index::SegmentReader& reader, Score boost) const {
  KX_TRY(kestrix_common::BitSet bitset, doc_bitset(reader));
  return std::unique_ptr<Scorer>(
      std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(bitset)), boost));
}

// Builds the whole bitset to answer for one document; the value is the constant score at a boost
// of 1.
KestrixResult<Explanation> InvertedIndexRangeWeight::explain(const index::SegmentReader& reader,
                                                             DocId doc) const {
  KX_TRY(std::unique_ptr<Scorer> scorer, this->scorer(reader, 1.0f));
  // A target past the segment's documents (END_OF_DOCS, say) is no member,
  // whatever seek answers for it.
  if (doc >= reader.max_doc() || scorer->seek(doc) != doc) return kx::Err(does_not_match(doc));
  return Explanation("RangeQuery", 1.0f);
}

}  // namespace kestrix::query
