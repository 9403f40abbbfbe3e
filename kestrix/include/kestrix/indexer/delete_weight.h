// How the index writer turns a deleted term into the weight its queued
// deletion runs, and how the delete application opens a segment to run it:
// through the segment's reader, with the weight's for_each_no_score. Both
// are plain functions the writer is given (tests may give their own);
// thread-safe.
#pragma once

#include <functional>
#include <memory>

#include "kestrix/error.h"
#include "kestrix/index/segment.h"
#include "kestrix/indexer/delete_application.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/schema.h"
#include "kestrix/schema/term.h"

namespace kestrix::indexer {

// The weight of a deletion of every document holding the term, scoring
// disabled; its error when the term's field cannot be searched.
using DeleteWeightFactory = std::function<KestrixResult<std::shared_ptr<const query::Weight>>(
    const schema::Schema& schema, const schema::Term& term)>;

// The weight of the term's TermQuery (record option Basic) with scoring
// disabled: SchemaError "Field \"<name>\" is not indexed." for a field
// that is not indexed.
[[nodiscard]] KestrixResult<std::shared_ptr<const query::Weight>> term_deletion_weight(
    const schema::Schema& schema, const schema::Term& term);

// Opens the segment's reader (without a custom alive set) as the delete
// application's source: each deletion runs its weight's for_each_no_score.
[[nodiscard]] KestrixResult<std::unique_ptr<DeletionSource>> open_reader_deletion_source(
    const index::Segment& segment);

}  // namespace kestrix::indexer
