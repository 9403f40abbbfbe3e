#include "kestrix/core/json_utils.h"

#include <limits>
#include <variant>

#include "kestrix/postings/postings_writer.h"

namespace kestrix::core {
namespace {

using schema::document::CompactDocValue;
using schema::document::LeafType;
using schema::document::ReferenceValue;
using schema::document::ReferenceValueLeaf;

KestrixResult<void> not_implemented(std::string_view what) {
  return kx::Err(KestrixError::SchemaError{"not implemented: " + std::string(what) +
                                           " support in dynamic fields is not yet implemented"});
}

// The term buffer after the path id: type code and value of one leaf; then
// the leaf is recorded.
KestrixResult<void> index_leaf(DocId doc, const ReferenceValueLeaf& leaf,
                               tokenizer::TextAnalyzer& text_analyzer, schema::Term& term_buffer,
                               const kestrix_common::JsonPathWriter& path,
                               postings::PostingsWriter& postings_writer,
                               postings::IndexingContext& ctx,
                               IndexingPositionsPerPath& positions_per_path) {
  const uint32_t path_id = ctx.path_to_unordered_id.get_or_allocate_unordered_id(path.as_str());
  term_buffer.truncate_value_bytes(0);
  const uint8_t id_bytes[4] = {static_cast<uint8_t>(path_id >> 24),
                               static_cast<uint8_t>(path_id >> 16),
                               static_cast<uint8_t>(path_id >> 8), static_cast<uint8_t>(path_id)};
  term_buffer.append_bytes(id_bytes);
  switch (leaf.type()) {
    case LeafType::Null: return {};
    case LeafType::Str: {
      const uint8_t type_code[1] = {'s'};
      term_buffer.append_bytes(type_code);
      postings::IndexingPosition& position = positions_per_path[path_id];
      auto stream = text_analyzer.token_stream(leaf.str());
      postings_writer.index_text(doc, *stream, term_buffer, ctx, position);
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
    case LeafType::Facet: return not_implemented("Facet");
    case LeafType::Bytes: return not_implemented("Bytes");
    case LeafType::IpAddr: return not_implemented("IP address");
    case LeafType::PreTokStr: return not_implemented("Pre-tokenized string");
  }
  postings_writer.subscribe(doc, 0, term_buffer, ctx);
  return {};
}

}  // namespace

uint32_t PathToUnorderedId::insert_new_path(std::string_view path) {
  const auto id = static_cast<uint32_t>(ids_.size());
  ids_.emplace(std::string(path), id);
  return id;
}

std::vector<std::string_view> PathToUnorderedId::unordered_id_to_path() const {
  std::vector<std::string_view> paths(ids_.size());
  for (const auto& [path, id] : ids_) paths[id] = path;
  return paths;
}

KestrixResult<void> index_json_value(DocId doc, const CompactDocValue& value,
                                     tokenizer::TextAnalyzer& text_analyzer,
                                     schema::Term& term_buffer,
                                     kestrix_common::JsonPathWriter& path,
                                     postings::PostingsWriter& postings_writer,
                                     postings::IndexingContext& ctx,
                                     IndexingPositionsPerPath& positions_per_path) {
  // Open arrays and objects wait on a stack; an object frame remembers
  // whether the key of its current pair is on the path.
  struct Frame {
    std::variant<CompactDocValue::ArrayIter, CompactDocValue::ObjectIter> iter;
    bool key_pushed = false;
  };
  std::vector<Frame> stack;
  auto visit = [&](ReferenceValue<CompactDocValue> view) -> KestrixResult<void> {
    if (const ReferenceValueLeaf* leaf = view.as_leaf()) {
      return index_leaf(doc, *leaf, text_analyzer, term_buffer, path, postings_writer, ctx,
                        positions_per_path);
    }
    if (auto* array = view.as_array()) {
      stack.push_back(Frame{std::move(*array)});
    } else {
      stack.push_back(Frame{std::move(*view.as_object())});
    }
    return {};
  };

  KX_TRY(visit(value.as_value()));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (auto* array = std::get_if<0>(&top.iter)) {
      if (const CompactDocValue* element = array->next()) {
        KX_TRY(visit(element->as_value()));
      } else {
        stack.pop_back();
      }
      continue;
    }
    if (top.key_pushed) {
      path.pop();
      top.key_pushed = false;
    }
    auto entry = std::get<1>(top.iter).next();
    if (!entry.has_value()) {
      stack.pop_back();
      continue;
    }
    // A key with the byte 0 would end the path inside the stored term.
    if (entry->key.find('\0') != std::string_view::npos) continue;
    path.push(entry->key);
    top.key_pushed = true;
    KX_TRY(visit(entry->value->as_value()));
  }
  term_buffer.truncate_value_bytes(0);
  return {};
}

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
      current.clear();
    } else if (c == '\\') {
      escaped = true;
    } else {
      current.push_back(c);
    }
  }
  segments.push_back(std::move(current));
  return segments;
}

}  // namespace kestrix::core
