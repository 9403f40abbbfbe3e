/*
 * Turns a term into a weight using the schema alone, with no segment at hand, and opens a segment
 * as a source that runs such weights, carried as operation targets, against its documents.
 */
#include "kestrix/indexer/delete_weight.h"

#include <optional>
#include <utility>

#include "kestrix/index/segment_reader.h"
#include "kestrix/query/scoring_context.h"
#include "kestrix/query/term_query.h"
#include "kestrix/schema/index_record_option.h"

namespace kestrix::indexer {
namespace {

class ReaderDeletionSource final : public DeletionSource {
 public:
  explicit ReaderDeletionSource(index::SegmentReader reader) : reader_(std::move(reader)) {}

  KestrixResult<void> for_each_match(const DeleteOperation& operation,
                                     const DocBlockSink& sink) const override {
    // The target is dereferenced, so it must not be null here. The lambda holds the sink by
    // reference and must not outlive this call.
    return operation.target->for_each_no_score(
        reader_, [&sink](std::span<const DocId> docs) { sink(docs); });
  }
  const std::optional<fastfield::AliveBitSet>& alive_bitset() const override {
    return reader_.alive_bitset();
  }

 private:
  index::SegmentReader reader_;
};

}  // namespace

KestrixResult<std::shared_ptr<const query::Weight>> term_deletion_weight(
    const schema::Schema& schema, const schema::Term& term) {
  // Deleting needs only the matching document ids, so the basic record option is enough and
  // scoring is disabled.
  const query::TermQuery term_query(term, schema::IndexRecordOption::Basic);
  KX_TRY(std::unique_ptr<query::Weight> weight,
         term_query.weight(query::ScoringContext::disabled(schema)));
  return std::shared_ptr<const query::Weight>(std::move(weight));
}

KestrixResult<std::unique_ptr<DeletionSource>> open_reader_deletion_source(
    const index::Segment& segment) {
  // A segment that fails to open returns its error here, before any source exists.
  KX_TRY(index::SegmentReader reader, index::SegmentReader::open(segment));
  return std::unique_ptr<DeletionSource>(std::make_unique<ReaderDeletionSource>(std::move(reader)));
}

}  // namespace kestrix::indexer
