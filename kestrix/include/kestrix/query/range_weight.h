// InvertedIndexRangeWeight: a range query over a field without fast-field
// columns. Per segment it walks the field's term dictionary between the two
// key bounds and sets the doc ids of every term's postings (doc ids only,
// block by block) in a bit set of max_doc bits, then scores every member
// with the boost (a constant-score weight). Immutable; any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/bitset_doc_set.h"
#include "kestrix/query/const_score_weight.h"
#include "kestrix/query/const_scorer.h"
#include "kestrix/query/explanation.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/field.h"
#include "kestrix_common/bitset.h"
#include "kestrix_common/bounds.h"

namespace kestrix::query {

// A bound over term dictionary keys: a term's bytes after its field number
// and type code.
using KeyBound = kestrix_common::Bound<std::vector<uint8_t>>;

class InvertedIndexRangeWeight final : public ConstScoreWeight {
 public:
  InvertedIndexRangeWeight(schema::Field field, KeyBound lower_bound, KeyBound upper_bound)
      : field_(field), lower_bound_(std::move(lower_bound)), upper_bound_(std::move(upper_bound)) {}

  schema::Field field() const { return field_; }
  const KeyBound& lower_bound() const { return lower_bound_; }
  const KeyBound& upper_bound() const { return upper_bound_; }

  // Damaged dictionary or postings bytes (a doc id at or past max_doc among
  // them) are IoError.
  [[nodiscard]] KestrixResult<void> insert_matches(const index::SegmentReader& reader,
                                                   std::span<uint64_t> words) const override;
  // The segment's documents holding a key in the range, deleted ones
  // included. Damaged dictionary or postings bytes are IoError; no partial
  // set.
  [[nodiscard]] KestrixResult<kestrix_common::BitSet> doc_bitset(
      const index::SegmentReader& reader) const;

  [[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader,
                                                              Score boost) const override;

  // One node "RangeQuery" of value 1; InvalidArgument "Document #(n) does
  // not match" otherwise.
  [[nodiscard]] KestrixResult<Explanation> explain(const index::SegmentReader& reader,
                                                   DocId doc) const override;

 private:
  schema::Field field_;
  KeyBound lower_bound_;
  KeyBound upper_bound_;
};

}  // namespace kestrix::query
