// The fast field writer of a segment being indexed: it turns the values of
// every fast field of each document into records of the segment's columnar
// writer, one column per field or, inside a JSON field, one column per path
// and value kind, and writes the ".fast" file at flush. Column names: the
// field name outside JSON; inside JSON the field name, then per key from the
// top-level object down the byte 0x01 and the key (its dots turned into 0x01
// too when the field expands dots); arrays add no segment. Values below more
// than 19 nested objects or arrays of a JSON field are dropped. Belongs to the
// indexing thread of its segment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/doc_id.h"
#include "kestrix/error.h"
#include "kestrix/schema/document/value.h"
#include "kestrix/schema/field.h"
#include "kestrix/schema/schema.h"
#include "kestrix/tokenizer/tokenizer.h"
#include "kestrix/tokenizer/tokenizer_manager.h"
#include "kestrix_columnar/columnar/writer/columnar_writer.h"
#include "kestrix_common/datetime.h"
#include "kestrix_common/io.h"
#include "kestrix_common/json_path_writer.h"

namespace kestrix::fastfield {

using kestrix_columnar::columnar::writer::ColumnarWriter;

// The depth budget of a JSON field's top-level object: its values and those
// below at most 19 nested objects or arrays are recorded.
inline constexpr uint32_t JSON_DEPTH_LIMIT = 20;

namespace detail {

// A check pass finds the first refused value before the record pass writes
// anything, so that a refused value leaves no part of itself behind.
enum class Pass { Check, Record };

// A scalar inside JSON at the path's column.
KestrixResult<void> json_leaf(Pass pass, DocId doc,
                              const schema::document::ReferenceValueLeaf& leaf,
                              const kestrix_common::JsonPathWriter& path, ColumnarWriter& columnar,
                              std::optional<tokenizer::TextAnalyzer>& tokenizer);

template <schema::document::Value V>
KestrixResult<void> json_value(Pass pass, DocId doc, const V& value, uint32_t depth,
                               kestrix_common::JsonPathWriter& path, ColumnarWriter& columnar,
                               std::optional<tokenizer::TextAnalyzer>& tokenizer);

template <schema::document::Value V>
KestrixResult<void> json_obj(Pass pass, DocId doc, typename V::ObjectIter object, uint32_t depth,
                             kestrix_common::JsonPathWriter& path, ColumnarWriter& columnar,
                             std::optional<tokenizer::TextAnalyzer>& tokenizer) {
  while (std::optional<schema::document::ObjectEntry<V>> entry = object.next()) {
    path.push(entry->key);
    KestrixResult<void> recorded =
        json_value(pass, doc, *entry->value, depth, path, columnar, tokenizer);
    path.pop();
    KX_TRY(std::move(recorded));
  }
  return {};
}

template <schema::document::Value V>
KestrixResult<void> json_value(Pass pass, DocId doc, const V& value, uint32_t depth,
                               kestrix_common::JsonPathWriter& path, ColumnarWriter& columnar,
                               std::optional<tokenizer::TextAnalyzer>& tokenizer) {
  if (depth == 0) return {};
  schema::document::ReferenceValue<V> view = value.as_value();
  if (const schema::document::ReferenceValueLeaf* leaf = view.as_leaf()) {
    return json_leaf(pass, doc, *leaf, path, columnar, tokenizer);
  }
  if (typename V::ArrayIter* array = view.as_array()) {
    while (const V* element = array->next()) {
      KX_TRY(json_value(pass, doc, *element, depth - 1, path, columnar, tokenizer));
    }
    return {};
  }
  return json_obj<V>(pass, doc, std::move(*view.as_object()), depth - 1, path, columnar, tokenizer);
}

}  // namespace detail

class FastFieldsWriter {
 public:
  // Declares the column of every fast field but JSON ones (numerical fields
  // forced to their type, facets with their values sorted per row) and looks
  // up the fast-field analyzer of text and JSON fields that name one: a name
  // the manager lacks fails with InvalidArgument "Tokenizer \"name\" not
  // found".
  [[nodiscard]] static KestrixResult<FastFieldsWriter> from_schema_and_tokenizer_manager(
      const schema::Schema& schema, const tokenizer::TokenizerManager& tokenizer_manager);

  FastFieldsWriter(FastFieldsWriter&&) noexcept = default;
  FastFieldsWriter& operator=(FastFieldsWriter&&) noexcept = default;

  // Records one value of a document's field (arrays element by element, JSON
  // objects by path); a field that is not fast is ignored. A value the
  // columns refuse, namely a number of another type on a u64, i64 or f64
  // field, or a facet, bytes, IP address or pre-tokenized string inside a
  // JSON object, gives InvalidArgument with the reason and records nothing
  // of the value.
  template <schema::document::Value V>
  [[nodiscard]] KestrixResult<void> add_doc_value(DocId doc, schema::Field field, const V& value) {
    if (field.field_id() >= fields_.size()) return {};
    FieldState& state = fields_[field.field_id()];
    if (!state.name) return {};
    // A refused scalar records nothing by itself; arrays and objects are
    // checked whole first.
    if (const schema::document::ReferenceValue<V> view = value.as_value(); view.is_leaf()) {
      return field_leaf(detail::Pass::Record, doc, state, *view.as_leaf());
    }
    KX_TRY(walk_field_value(detail::Pass::Check, doc, state, value));
    return walk_field_value(detail::Pass::Record, doc, state, value);
  }

  // What add_doc_value would refuse of the value, recording nothing: the
  // segment writer asks before any of its writers takes the document.
  template <schema::document::Value V>
  [[nodiscard]] KestrixResult<void> check_doc_value(schema::Field field, const V& value) {
    if (field.field_id() >= fields_.size()) return {};
    FieldState& state = fields_[field.field_id()];
    if (!state.name) return {};
    return walk_field_value(detail::Pass::Check, num_docs_, state, value);
  }

  // Every (field, value) pair of the document, in order, under the next
  // document id; the first error is returned and the document is not
  // counted then (the segment writer abandons its segment).
  template <class Document>
  [[nodiscard]] KestrixResult<void> add_document(const Document& document) {
    for (const auto& [field, value] : document.entries()) {
      KX_TRY(add_doc_value(num_docs_, field, value));
    }
    end_document();
    return {};
  }

  // The values of the current document are all in: the next document gets
  // the next id.
  void end_document() { ++num_docs_; }
  // Documents fed so far: the id of the next document.
  uint32_t num_docs() const { return num_docs_; }

  // The columnar writer's arenas and tables (pages x 1 MiB + buckets x 8).
  size_t memory_usage() const { return columnar_.memory_usage(); }
  const ColumnarWriter& columnar_writer() const { return columnar_; }

  // The ".fast" file of num_docs() rows; the first write error is returned.
  // Consumes the writer.
  [[nodiscard]] kx::IoResult<void> serialize(kestrix_common::Write& output) && {
    return std::move(columnar_).serialize(num_docs_, output);
  }

 private:
  struct FieldState {
    std::optional<std::string> name;  // set for fast fields only
    std::optional<tokenizer::TextAnalyzer> tokenizer;
    kestrix_common::DateTimePrecision precision = kestrix_common::DateTimePrecision::Seconds;
    bool expand_dots = false;
    // The type a u64, i64 or f64 field's column is forced to.
    std::optional<kestrix_columnar::NumericalType> forced_type;
  };

  FastFieldsWriter() = default;

  // A value outside JSON: arrays, however nested, are walked with a stack
  // of their iterators; objects start a JSON walk.
  template <schema::document::Value V>
  KestrixResult<void> walk_field_value(detail::Pass pass, DocId doc, FieldState& state,
                                       const V& value) {
    std::vector<typename V::ArrayIter> arrays;
    const auto visit = [&](schema::document::ReferenceValue<V> view) -> KestrixResult<void> {
      if (const schema::document::ReferenceValueLeaf* leaf = view.as_leaf()) {
        return field_leaf(pass, doc, state, *leaf);
      }
      if (typename V::ArrayIter* array = view.as_array()) {
        arrays.push_back(std::move(*array));
        return {};
      }
      start_json_path(state);
      return detail::json_obj<V>(pass, doc, std::move(*view.as_object()), JSON_DEPTH_LIMIT,
                                 json_path_, columnar_, state.tokenizer);
    };
    KX_TRY(visit(value.as_value()));
    while (!arrays.empty()) {
      const V* element = arrays.back().next();
      if (element == nullptr) {
        arrays.pop_back();
        continue;
      }
      KX_TRY(visit(element->as_value()));
    }
    return {};
  }

  // A scalar outside JSON, under the field's name.
  KestrixResult<void> field_leaf(detail::Pass pass, DocId doc, FieldState& state,
                                 const schema::document::ReferenceValueLeaf& leaf);
  // Empties the path, pushes the field name whole, then sets the field's
  // dot expansion for the keys below.
  void start_json_path(const FieldState& state);

  ColumnarWriter columnar_;
  std::vector<FieldState> fields_;  // by field number
  kestrix_common::JsonPathWriter json_path_;
  uint32_t num_docs_ = 0;
};

// The JSON walk for callers holding their own path and columnar writer:
// every pair of the object under the path (keys pushed and popped), or one
// value at the path; remaining_depth is the budget left, 0 recording
// nothing. Refused values as for add_doc_value, except that the values met
// before the first refused one stay recorded.
template <schema::document::Value V>
[[nodiscard]] KestrixResult<void> record_json_obj_to_columnar_writer(
    DocId doc, typename V::ObjectIter object, uint32_t remaining_depth,
    kestrix_common::JsonPathWriter& path, ColumnarWriter& columnar,
    std::optional<tokenizer::TextAnalyzer>& tokenizer) {
  return detail::json_obj<V>(detail::Pass::Record, doc, std::move(object), remaining_depth, path,
                             columnar, tokenizer);
}

template <schema::document::Value V>
[[nodiscard]] KestrixResult<void> record_json_value_to_columnar_writer(
    DocId doc, const V& value, uint32_t remaining_depth, kestrix_common::JsonPathWriter& path,
    ColumnarWriter& columnar, std::optional<tokenizer::TextAnalyzer>& tokenizer) {
  return detail::json_value(detail::Pass::Record, doc, value, remaining_depth, path, columnar,
                            tokenizer);
}

}  // namespace kestrix::fastfield
