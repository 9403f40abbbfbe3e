// Indexing of JSON object fields: every leaf of a value becomes a term that
// carries the leaf's path inside the object (strings one term per token),
// with dense per-segment path ids standing in for the paths while the
// segment is built; and the splitting of user-written dotted paths. Belongs
// to the indexing thread that owns the segment writer; nothing is shared.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/schema/document/compact_doc.h"
#include "kestrix/schema/term.h"
#include "kestrix/tokenizer/tokenizer.h"
#include "kestrix_common/json_path_writer.h"

namespace kestrix::postings {
class PostingsWriter;
struct IndexingContext;
struct PositionTracker;
}  // namespace kestrix::postings

namespace kestrix::core {

// The position state of each path id for the current document and field:
// cleared by the segment writer once per (document, JSON field).
using IndexingPositionsPerPath = std::unordered_map<uint32_t, postings::PositionTracker>;

// Indexes one value of a JSON field for document `doc`. `term_buffer` holds
// the field's 5-byte prefix with type code 'j' and is left there; `path` is
// the cleared path writer with its dot expansion set. Objects push their keys
// on the path (a key holding the byte 0 is skipped with all under it),
// arrays are flattened, null leaves index nothing, strings go through the
// analyzer into index_text, numbers, dates and booleans are subscribed at
// position 0 (unsigned numbers below 2^63 as signed ones). Facets, bytes, IP
// addresses and pre-tokenized strings cannot be indexed here: SchemaError
// with their "not implemented" text. Iterative: any depth.
[[nodiscard]] KestrixResult<void> index_json_value(
    DocId doc, const schema::document::CompactDocValue& value,
    tokenizer::TextAnalyzer& text_analyzer, schema::Term& term_buffer,
    kestrix_common::JsonPathWriter& path, postings::PostingsWriter& postings_writer,
    postings::IndexingContext& ctx, IndexingPositionsPerPath& positions_per_path);

// The error index_json_value would return for the value, found without
// indexing anything: the first leaf it cannot index, in walk order.
[[nodiscard]] KestrixResult<void> check_json_value(const schema::document::CompactDocValue& value);

// The segments of a user-written path: '.' separates, '\' escapes the next
// character (and is dropped, as is one left at the end). The empty text
// gives one empty segment.
std::vector<std::string> split_json_path(std::string_view json_path);

}  // namespace kestrix::core
