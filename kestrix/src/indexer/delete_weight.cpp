#include "kestrix/indexer/delete_weight.h"

#include <optional>
#include <utility>
#include <vector>

#include "kestrix/index/segment_reader.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/schema/index_record_option.h"
#include "kx/debug.h"

namespace kestrix::indexer {
namespace {

// Matches one term; only the iteration without scores is of use to a
// deletion, so scorers and explanations are refused.
class TermDeletionWeight final : public query::Weight {
 public:
  explicit TermDeletionWeight(schema::Term term) : term_(std::move(term)) {}

  KestrixResult<std::unique_ptr<query::Scorer>> scorer(const index::SegmentReader&,
                                                       Score) const override {
    return kx::Err(KestrixError(KestrixError::InternalError{"a deletion weight does not score"}));
  }
  KestrixResult<query::Explanation> explain(const index::SegmentReader&, DocId) const override {
    return kx::Err(KestrixError(KestrixError::InternalError{"a deletion weight does not score"}));
  }

  KestrixResult<void> for_each_no_score(const index::SegmentReader& reader,
                                        query::DocBlockCallback callback) const override {
    KX_TRY(std::shared_ptr<const index::InvertedIndexReader> inverted,
           reader.inverted_index(term_.field()));
    KX_TRY(std::optional<postings::SegmentPostings> postings,
           inverted->read_postings(term_, schema::IndexRecordOption::Basic));
    if (!postings.has_value()) {
      callback(std::span<const DocId>());
      return {};
    }
    query::for_each_docset_buffered(*postings, callback);
    return {};
  }

 private:
  schema::Term term_;
};

class ReaderDeletionSource final : public DeletionSource {
 public:
  explicit ReaderDeletionSource(index::SegmentReader reader) : reader_(std::move(reader)) {}

  KestrixResult<void> for_each_match(const DeleteOperation& operation,
                                     const DocBlockSink& sink) const override {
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
  const schema::FieldEntry& entry = schema.get_field_entry(term.field());
  if (!entry.is_indexed()) {
    return kx::Err(KestrixError(
        KestrixError::SchemaError{"Field " + kx::quote(entry.name()) + " is not indexed."}));
  }
  return std::shared_ptr<const query::Weight>(std::make_shared<TermDeletionWeight>(term));
}

KestrixResult<std::unique_ptr<DeletionSource>> open_reader_deletion_source(
    const index::Segment& segment) {
  KX_TRY(index::SegmentReader reader, index::SegmentReader::open(segment));
  return std::unique_ptr<DeletionSource>(std::make_unique<ReaderDeletionSource>(std::move(reader)));
}

}  // namespace kestrix::indexer
