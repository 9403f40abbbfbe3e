/*
 * Turns one JSON value into index terms, checks such a value beforehand, and splits dotted path
 * strings. Indexing and checking use the same iterative walk over the value with different
 * visitors, and share the rules for refused leaves and skipped keys, so they agree on what is an
 * error. While indexing, the visitor keeps the current path and rebuilds one term buffer for every
 * leaf: path id, type code, value. The caller supplies the path, buffer and position map, and
 * decides how long they live.
 */
#include "kestrix/core/json_utils.h"

#include <limits>

#include "kestrix/postings/postings_writer.h"

namespace kestrix::core {
namespace {

using schema::document::CompactDocValue;
using schema::document::LeafType;
using schema::document::ReferenceValueLeaf;

KestrixResult<void> not_implemented(std::string_view what) {
  return kx::Err(KestrixError::SchemaError{"not implemented: " + std::string(what) +
                                           " support in dynamic fields is not yet implemented"});
}

// The leaves a JSON term cannot hold: their refusal; Ok for the others.
KestrixResult<void> check_leaf(LeafType type) {
  // The default branch accepts null, text, numbers, dates and booleans.
  switch (type) {
    case LeafType::Facet: return not_implemented("Facet");
    case LeafType::Bytes: return not_implemented("Bytes");
    case LeafType::IpAddr: return not_implemented("IP address");
    case LeafType::PreTokStr: return not_implemented("Pre-tokenized string");
    default: return {};
  }
}

// A key with the byte 0 would end the path inside the stored term: it is
// skipped with everything under it.
bool is_indexed_key(std::string_view key) { return key.find('\0') == std::string_view::npos; }

// The term buffer after the path id: type code and value of one leaf; then
// the leaf is recorded.
KestrixResult<void> index_leaf(DocId doc, const ReferenceValueLeaf& leaf,
                               tokenizer::TextAnalyzer& text_analyzer, schema::Term& term_buffer,
                               const kestrix_common::JsonPathWriter& path,
                               postings::PostingsWriter& postings_writer,
                               postings::IndexingContext& ctx,
                               IndexingPositionsPerPath& positions_per_path) {
  // The id is allocated before the type is looked at, so a null or refused leaf also uses one up.
  const uint32_t path_id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path.as_str());
  // Drops the previous leaf's id and value and keeps the prefix with field and type, which all
  // leaves share.
  term_buffer.truncate_value_bytes(0);
  // Big-endian: id 258 becomes 00 00 01 02.
  const uint8_t id_bytes[4] = {static_cast<uint8_t>(path_id >> 24),
                               static_cast<uint8_t>(path_id >> 16),
                               static_cast<uint8_t>(path_id >> 8), static_cast<uint8_t>(path_id)};
  term_buffer.append_bytes(id_bytes);
  switch (leaf.type()) {
    // A null produces no term. The id bytes stay in the buffer until the next leaf or the end of
    // the walk truncates them.
    case LeafType::Null: return {};
    case LeafType::Str: {
      const uint8_t type_code[1] = {'s'};
      term_buffer.append_bytes(type_code);
      // One tracker per path, not per value: further strings under the same path continue its
      // positions.
      postings::PositionTracker& position = positions_per_path[path_id];
      auto stream = text_analyzer.token_stream(leaf.str());
      postings_writer.index_text(doc, *stream, term_buffer, ctx, position);
      // `index_text` has recorded the tokens itself; going on to the `subscribe` below would add a
      // term without a value.
      return {};
    }
    case LeafType::U64: {
      const uint64_t n = leaf.u64();
      // One type per JSON number, whatever its source type.
      if (n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        term_buffer.append_type_and_fast_value(static_cast<int64_t>(n));
      } else {
        term_buffer.append_type_and_fast_value(n);
      }
      break;
    }
    case LeafType::I64: term_buffer.append_type_and_fast_value(leaf.i64()); break;
    case LeafType::F64: term_buffer.append_type_and_fast_value(leaf.f64()); break;
    case LeafType::Date: term_buffer.append_type_and_fast_value(leaf.date()); break;
    case LeafType::Bool: term_buffer.append_type_and_fast_value(leaf.boolean()); break;
    case LeafType::Facet:
    case LeafType::Bytes:
    case LeafType::IpAddr:
    case LeafType::PreTokStr: return check_leaf(leaf.type());
  }
  // Values other than text have no word order, so their position is 0.
  postings_writer.subscribe(doc, 0, term_buffer, ctx);
  return {};
}

}  // namespace

// On success the buffer is back to its prefix and the path to what it was on entry. On an error
// the walk stops midway and both keep what the failing leaf left in them, so clear the path before
// using it again.
KestrixResult<void> index_json_value(DocId doc, const CompactDocValue& value,
                                     tokenizer::TextAnalyzer& text_analyzer,
                                     schema::Term& term_buffer,
                                     kestrix_common::JsonPathWriter& path,
                                     postings::PostingsWriter& postings_writer,
                                     postings::IndexingContext& ctx,
                                     IndexingPositionsPerPath& positions_per_path) {
  // Objects push their keys on the path for the walk of their values;
  // arrays add nothing to it.
  struct Indexer {
    using Result = KestrixResult<void>;

    Result leaf(const ReferenceValueLeaf& leaf) {
      return index_leaf(doc, leaf, text_analyzer, term_buffer, path, postings_writer, ctx,
                        positions_per_path);
    }
    Result begin_array(const CompactDocValue::ArrayIter&) { return {}; }
    Result begin_object(const CompactDocValue::ObjectIter&) { return {}; }
    KestrixResult<bool> key(std::string_view key) {
      // False makes the walk skip the value. Nothing was pushed, so this pair must not reach
      // `end_pair`, which would pop the key of an enclosing object.
      if (!is_indexed_key(key)) return false;
      path.push(key);
      return true;
    }
    Result end_pair() {
      path.pop();
      return {};
    }
    Result end() { return {}; }

    DocId doc;
    tokenizer::TextAnalyzer& text_analyzer;
    schema::Term& term_buffer;
    kestrix_common::JsonPathWriter& path;
    postings::PostingsWriter& postings_writer;
    postings::IndexingContext& ctx;
    IndexingPositionsPerPath& positions_per_path;
  };
  Indexer indexer{doc, text_analyzer, term_buffer, path, postings_writer, ctx, positions_per_path};
  KX_TRY(schema::document::walk_value(value, indexer));
  term_buffer.truncate_value_bytes(0);
  return {};
}

// Finds a refused leaf without writing terms or needing a path. One beneath a skipped key passes,
// since indexing would not reach it either.
KestrixResult<void> check_json_value(const CompactDocValue& value) {
  struct Checker {
    using Result = KestrixResult<void>;

    Result leaf(const ReferenceValueLeaf& leaf) { return check_leaf(leaf.type()); }
    Result begin_array(const CompactDocValue::ArrayIter&) { return {}; }
    Result begin_object(const CompactDocValue::ObjectIter&) { return {}; }
    KestrixResult<bool> key(std::string_view key) { return is_indexed_key(key); }
    Result end_pair() { return {}; }
    Result end() { return {}; }
  };
  Checker checker;
  return schema::document::walk_value(value, checker);
}

// Splits at dots; a backslash makes the next character literal and is itself dropped. `a\.b.c`
// gives "a.b" and "c". Going byte by byte is fine for UTF-8, where neither character occurs inside
// a multi-byte sequence.
std::vector<std::string> split_json_path(std::string_view json_path) {
  std::vector<std::string> segments;
  std::string current;
  bool escaped = false;
  for (char c : json_path) {
    if (escaped) {
      current.push_back(c);
      escaped = false;
    } else if (c == '.') {
      segments.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      current.clear();
    } else if (c == '\\') {
      escaped = true;
    } else {
      current.push_back(c);
    }
  }
  // The last segment is added even when empty: "" gives one empty segment, and "a." gives "a" and
  // "". A lone backslash at the end disappears.
  segments.push_back(std::move(current));
  return segments;
}

}  // namespace kestrix::core
