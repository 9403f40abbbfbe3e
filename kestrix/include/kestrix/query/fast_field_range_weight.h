// FastFieldRangeWeight: a range query over a fast field. The bound terms
// become an inclusive range of column values (numbers, dates and JSON
// numbers in their order-preserving u64 form, text as term ordinals of the
// column dictionary, IP addresses as 128-bit numbers), and each segment's
// column of the field is scanned by a RangeDocSet, without the term
// dictionary or postings. Memory per scorer: one window of matches. A
// constant-score weight. Immutable; any thread may call it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/fastfield/readers.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/query/const_score_weight.h"
#include "kestrix/query/explanation.h"
#include "kestrix/query/range_doc_set.h"
#include "kestrix/query/range_query.h"
#include "kestrix/query/scorer.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/field_type.h"
#include "kestrix_columnar/column_values/monotonic_mapping.h"
#include "kestrix_columnar/columnar/reader/column.h"
#include "kestrix_common/bounds.h"

namespace kestrix::query {

using U64BoundsRange = kestrix_common::BoundsRange<uint64_t>;
using IpBound = kestrix_common::Bound<kestrix_columnar::column_values::IpAddr>;

class FastFieldRangeWeight final : public ConstScoreWeight {
 public:
  explicit FastFieldRangeWeight(TermBoundsRange bounds) : bounds_(std::move(bounds)) {}

  const TermBoundsRange& bounds() const { return bounds_; }

  // A ConstScorer over the segment's column, or an EmptyScorer where the
  // segment has no column of the field's name and type or the range holds
  // no value. InvalidArgument for bound terms the field's column cannot
  // take: "Expected term with u64, i64, f64 or date, but got " and the
  // term (numbers, dates, booleans), "Expected ip address", "unsupported
  // value bytes type in json term value_bytes Json" (a JSON leaf that is
  // not a number, a date or text), "Field is of type ..., but got term of
  // type ..." (a term of another type than the field's). A damaged column
  // or dictionary is IoError.
  [[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> scorer(const index::SegmentReader& reader,
                                                              Score boost) const override;

  // The scorer's matches; its errors.
  [[nodiscard]] KestrixResult<void> insert_matches(const index::SegmentReader& reader,
                                                   std::span<uint64_t> words) const override;

  // One node "Const" with the boost 1; InvalidArgument "Document #(n) does
  // not match" otherwise.
  [[nodiscard]] KestrixResult<Explanation> explain(const index::SegmentReader& reader,
                                                   DocId doc) const override;

 protected:
  // The scorer's matches, its windows capped at
  // RANGE_DOC_SET_FIRST_MATCHES_WINDOW: a top of hits reads its first
  // matches only.
  [[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> first_matches_scorer(
      const index::SegmentReader& reader, Score boost) const override;

 private:
  // The scorer, its windows capped at max_window.
  KestrixResult<std::unique_ptr<Scorer>> windowed_scorer(const index::SegmentReader& reader,
                                                         Score boost, uint32_t max_window) const;

  TermBoundsRange bounds_;
};

// The scorer of a column of order-preserving u64 values: the bounds clamped
// to the column's smallest and largest value; an EmptyScorer when they
// admit nothing (an excluded lower bound at the largest u64, an excluded
// upper bound at 0, or a start above the end).
std::unique_ptr<Scorer> search_on_u64_ff(kestrix_columnar::columnar::Column<uint64_t> column,
                                         Score boost, const U64BoundsRange& bounds,
                                         uint32_t max_window = RANGE_DOC_SET_MAX_WINDOW);

// A range over a numeric JSON path whose leaves the query types by
// `value_type` (I64, U64 or F64), against the path's numeric column of
// whatever type it has: each bound is converted so that exactly the column
// values satisfying it pass. Each bound holds the leaf's 8 value bytes.
[[nodiscard]] KestrixResult<std::unique_ptr<Scorer>> search_on_json_numerical_field(
    const fastfield::FastFieldReaders& fast_fields, fastfield::FieldPath column,
    schema::Type value_type, const U64BoundsRange& bounds, Score boost,
    uint32_t max_window = RANGE_DOC_SET_MAX_WINDOW);

// The inclusive address range of the bounds, an absent bound taking the
// column's smallest or largest address; none when an excluded bound lies
// at the end of the address space (nothing above the largest address or
// below 0).
std::optional<kestrix_columnar::column_values::ValueRange<kestrix_columnar::column_values::IpAddr>>
bound_range_inclusive_ip(const IpBound& lower_bound, const IpBound& upper_bound,
                         const kestrix_columnar::column_values::IpAddr& min,
                         const kestrix_columnar::column_values::IpAddr& max);

}  // namespace kestrix::query
