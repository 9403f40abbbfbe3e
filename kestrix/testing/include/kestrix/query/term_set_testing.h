// Real indexes whose documents hold known sets of whole terms, for the tests
// of the queries that match sets of terms (regex, prefix, fuzzy): each
// document lists the values of a raw text field (one term each) and of a
// JSON field by path, so a brute-force filter over the lists says which
// documents must match. Also the match list of a weight on one segment.
// One thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/index/segment_reader.h"
#include "kestrix/index/segment_testing.h"
#include "kestrix/query/weight.h"
#include "kestrix/schema/schema.h"
#include "kestrix/schema/term.h"
#include "kestrix_common/byte_order.h"

namespace kestrix::query::testutil {

// raw: text, one term per value; body: text through the default analyzer
// (lower-cased words); json: a JSON object field, leaves kept whole; count:
// an indexed u64; hidden: stored, not indexed.
struct TermSetFields {
  schema::Field raw{0};
  schema::Field body{1};
  schema::Field json{2};
  schema::Field count{3};
  schema::Field hidden{4};
};
inline constexpr TermSetFields FIELDS{};

inline schema::Schema term_set_schema() {
  schema::SchemaBuilder builder;
  const schema::TextOptions raw{.indexing = schema::TextFieldIndexing().set_tokenizer("raw")};
  const schema::TextOptions body{.indexing = schema::TextFieldIndexing()};
  const schema::JsonObjectOptions json{.indexing =
                                           schema::TextFieldIndexing().set_tokenizer("raw")};
  const schema::TextOptions hidden{.stored = true};
  (void)builder.add_text_field("raw", raw);
  (void)builder.add_text_field("body", body);
  (void)builder.add_json_field("json", json);
  (void)builder.add_u64_field("count", {.indexed = true});
  (void)builder.add_text_field("hidden", hidden);
  return std::move(builder).build();
}

// One document: its raw values, its body text and its JSON leaves as
// (path, value) pairs at the top level of the object.
struct TermSetDoc {
  std::vector<std::string> raw = {};
  std::string body = {};
  std::vector<std::pair<std::string, schema::document::OwnedValue>> json = {};
};

[[nodiscard]] inline KestrixResult<schema::document::CompactDoc> to_compact(
    const schema::Schema& schema, const TermSetDoc& doc) {
  using schema::document::OwnedValue;
  schema::document::OwnedObject object(doc.json.begin(), doc.json.end());
  KX_TRY(schema::document::CompactDoc compact,
         index::testutil::make_doc(schema, {{"body", OwnedValue::str(doc.body)},
                                            {"json", OwnedValue::object(std::move(object))},
                                            {"count", OwnedValue::u64(doc.raw.size())},
                                            {"hidden", OwnedValue::str(doc.body)}}));
  // One value per raw term: the segment writer indexes each value of a
  // field, and no array.
  for (const std::string& value : doc.raw) {
    KX_TRY(compact.add_value(FIELDS.raw, OwnedValue::str(value)));
  }
  return compact;
}

// Appends a segment of the documents to the index.
[[nodiscard]] inline KestrixResult<size_t> add_term_set_segment(
    index::testutil::TestIndex& index, const std::vector<TermSetDoc>& docs) {
  std::vector<schema::document::CompactDoc> compact;
  for (const TermSetDoc& doc : docs) {
    KX_TRY(schema::document::CompactDoc c, to_compact(index.schema(), doc));
    compact.push_back(std::move(c));
  }
  return index.add_segment(compact);
}

// Random terms of 0 to max_len characters over a small alphabet of one- to
// four-byte characters, so that near terms are common.
inline std::string random_term(std::mt19937_64& rng, size_t max_len = 5) {
  static const char* const ALPHABET[] = {
      "a", "b", "c", "\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9f\x98\x80"};
  std::string term;
  const size_t len = std::uniform_int_distribution<size_t>(0, max_len)(rng);
  for (size_t i = 0; i < len; ++i) {
    term += ALPHABET[std::uniform_int_distribution<size_t>(0, std::size(ALPHABET) - 1)(rng)];
  }
  return term;
}

// num_docs documents of 0 to 3 random raw terms each (no body, no JSON).
inline std::vector<TermSetDoc> random_docs(std::mt19937_64& rng, size_t num_docs,
                                           size_t max_len = 5) {
  std::vector<TermSetDoc> docs(num_docs);
  for (TermSetDoc& doc : docs) {
    const size_t n = std::uniform_int_distribution<size_t>(0, 3)(rng);
    for (size_t i = 0; i < n; ++i) doc.raw.push_back(random_term(rng, max_len));
  }
  return docs;
}

// Every doc id the weight yields on the segment (deleted ones included), in
// the order given.
[[nodiscard]] inline KestrixResult<std::vector<DocId>> matching_docs(
    const Weight& weight, const index::SegmentReader& reader) {
  std::vector<DocId> docs;
  KX_TRY(weight.for_each_no_score(reader, [&](std::span<const DocId> block) {
    docs.insert(docs.end(), block.begin(), block.end());
  }));
  return docs;
}

// The ids of the documents for which the predicate holds for some raw term.
template <class P>
std::vector<DocId> expected_raw_docs(const std::vector<TermSetDoc>& docs, P predicate) {
  std::vector<DocId> out;
  for (DocId d = 0; d < docs.size(); ++d) {
    if (std::any_of(docs[d].raw.begin(), docs[d].raw.end(), predicate)) out.push_back(d);
  }
  return out;
}

// A JSON term: path, end byte, and a text leaf.
inline schema::Term json_text_term(schema::Field field, std::string_view path,
                                   std::string_view text) {
  schema::Term term = schema::Term::with_type_and_field(schema::Type::Json, field);
  term.append_bytes(kestrix_common::as_bytes(path));
  const uint8_t end[1] = {schema::JSON_END_OF_PATH};
  term.append_bytes(end);
  term.append_type_and_str(text);
  return term;
}

}  // namespace kestrix::query::testutil
