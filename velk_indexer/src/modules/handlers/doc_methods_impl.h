// What the document, index and search methods do with the engine once their
// parameters are read and the database is resolved: the deletion term of
// doc.delete, the hit window of search.query, and the two searches. Plain
// functions over a schema and a searcher; no lock of the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrix/core/searcher.h"
#include "kestrix/query/query.h"
#include "kestrix/schema/schema.h"
#include "kestrix/schema/term.h"
#include "velk_indexer/error/error.h"
#include "velk_indexer/rpc/json.h"
#include "velk_indexer/rpc/rpc.h"

namespace velk_indexer {

// The most hits one search.query may ask for: limit plus offset. The
// top-hits collector keeps room for that many per segment.
inline constexpr uint64_t MAX_HITS_WINDOW = 100'000;

// The term of doc.delete, typed by the field's schema type. In order:
// -32007 "Field not found: " and the name; -32602 "Value must be string or
// number" for any other JSON kind; -32602 "Invalid numeric value" for a
// number with fraction or exponent (or beyond 64-bit integers) on a field
// other than f64, a negative number on u64 and one from 2^63 on i64; then
// text takes a string, u64 and i64 an integer, f64 any number; any other
// pairing is -32602 "Value does not match the type of field: " and the name.
[[nodiscard]] kx::Result<kestrix::schema::Term, RpcError> delete_term_for(
    const kestrix::schema::Schema& schema, std::string_view field, const Json& value);

// Refuses a window the top-hits collector cannot or should not take: a
// limit of 0, and limit plus offset above MAX_HITS_WINDOW (overflow
// included). The message follows "Invalid params: ".
[[nodiscard]] kx::Result<void, std::string> check_hit_window(uint64_t limit, uint64_t offset);

// The member "hits":[...] of search.query's result, appended as the JSON
// writer writes it, and the count of all hits, both from one search
// (CountedTopDocs): the best `limit` hits after the `offset` best, each
// {"doc":...,"score":...}: the document's text by StoredDocJsonWriter, the
// score widened to a JSON number, null when not finite. The window must have
// passed check_hit_window. Engine failures are AppError::Index; `out` may then hold
// part of the member.
[[nodiscard]] AppResult<uint64_t> search_hits_text(std::string& out,
                                                   const kestrix::core::Searcher& searcher,
                                                   const kestrix::query::Query& query,
                                                   uint64_t limit, uint64_t offset);

// The number of alive documents the query matches.
[[nodiscard]] AppResult<uint64_t> count_hits(const kestrix::core::Searcher& searcher,
                                             const kestrix::query::Query& query);

}  // namespace velk_indexer
