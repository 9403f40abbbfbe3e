// TermScorer: the BM25 scorer of one term in one segment, over the term's
// postings cursor and the field's norms. Besides the scorer operations it
// gives what block-max pruning needs: an upper bound of the scores of the
// current 128-document block (cached per block), the block's last doc id and
// a shallow seek that moves between blocks without decoding them. A final
// class, so loops over a TermScorer& make no virtual call per document. One
// thread; built per segment and operation.
#pragma once

#include <cstdint>
#include <utility>

#include "kestrix/doc_id.h"
#include "kestrix/fieldnorm/reader.h"
#include "kestrix/postings/segment_postings.h"
#include "kestrix/query/bm25.h"
#include "kestrix/query/explanation.h"
#include "kestrix/query/scorer.h"
#include "kx/io_error.h"

namespace kestrix::query {

class TermScorer final : public Scorer {
 public:
  // The weight given is already boosted by the scorer's boost.
  // segment_average_fieldnorm is the field's average length in this segment
  // (its token count over its document count), the one the postings were
  // written with: the skip entries' best pairs were chosen under it.
  TermScorer(postings::SegmentPostings&& postings, fieldnorm::FieldNormReader fieldnorm_reader,
             Bm25Weight similarity_weight, Score segment_average_fieldnorm)
      : postings_(std::move(postings)),
        fieldnorm_reader_(std::move(fieldnorm_reader)),
        similarity_weight_(std::move(similarity_weight)),
        segment_average_fieldnorm_(segment_average_fieldnorm),
        block_max_pairs_hold_(segment_average_fieldnorm == similarity_weight_.average_fieldnorm()) {
  }

  // The scorer of no document yet: its postings cursor empty, built in
  // place for the caller to open in place (postings_mut), so that the
  // cursor's large decoded block is never moved.
  struct EmptyPostings {};
  TermScorer(EmptyPostings, fieldnorm::FieldNormReader fieldnorm_reader,
             Bm25Weight similarity_weight, Score segment_average_fieldnorm)
      : postings_(postings::SegmentPostings::empty()),
        fieldnorm_reader_(std::move(fieldnorm_reader)),
        similarity_weight_(std::move(similarity_weight)),
        segment_average_fieldnorm_(segment_average_fieldnorm),
        block_max_pairs_hold_(segment_average_fieldnorm == similarity_weight_.average_fieldnorm()) {
  }

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  // The term's document frequency in the segment, deleted documents included.
  uint32_t size_hint() const override { return postings_.size_hint(); }

  Score score() override { return similarity_weight_.score(fieldnorm_id(), postings_.term_freq()); }

  uint32_t term_freq() const { return postings_.term_freq(); }
  // The current document's fieldnorm id.
  uint8_t fieldnorm_id() const { return fieldnorm_reader_.fieldnorm_id(postings_.doc()); }
  // The current document's score explained; only while on a document.
  Explanation explain() const {
    return similarity_weight_.explain(fieldnorm_id(), postings_.term_freq());
  }

  // An upper bound of the scores of the current block: from the block's
  // skip entry for a full block, the exact maximum for a decoded tail, the
  // weight's maximum score otherwise (a tail not decoded yet, postings
  // without frequencies, or scores that do not read the field's own norms).
  // The skip entry's pair is the block's best under the segment's average
  // length; under another average the bound is derived from its factor
  // under the segment's average (see block_max_score).
  // Cached until the cursor leaves the block, except for the tail not
  // decoded yet.
  Score block_max_score();
  // Fetches ahead the norms of the decoded block's documents, which scoring
  // them reads: spread over the segment, each is a memory read of its own,
  // and fetched together they overlap. A hint; changes nothing.
  void prefetch_block_fieldnorms() const;
  // END_OF_DOCS for the tail.
  DocId last_doc_in_block() const { return postings_.last_doc_in_block(); }
  // Moves to the block holding target without decoding it; seek must
  // follow before doc, advance, score or term_freq are asked again.
  void shallow_seek(DocId target) { postings_.shallow_seek(target); }

  const Bm25Weight& similarity_weight() const { return similarity_weight_; }
  const postings::SegmentPostings& postings() const { return postings_; }
  // For loops that read the postings a block at a time.
  postings::SegmentPostings& postings_mut() { return postings_; }
  // Whether the cursor ended on damaged postings, asked once it ended.
  kx::IoResult<void> status() const override { return postings_.status(); }

 private:
  // The bound of a full block from its stored pair when the weight's
  // average length is not the segment's.
  Score bound_under_other_average(uint8_t fieldnorm_id, uint32_t term_freq) const;

  postings::SegmentPostings postings_;
  fieldnorm::FieldNormReader fieldnorm_reader_;
  Bm25Weight similarity_weight_;
  Score segment_average_fieldnorm_;
  // Whether the weight ranks (fieldnorm id, term frequency) pairs as the
  // serializer did: the same average length, bit for bit.
  bool block_max_pairs_hold_;
};

}  // namespace kestrix::query
