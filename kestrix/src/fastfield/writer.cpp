/*
 * Turns document values into calls on one columnar writer, where a column is known by its name and
 * type. from_schema_and_tokenizer_manager prepares a state per field, indexed by field id, and
 * declares or forces the columns known in advance. After that field_leaf handles a value that sits
 * directly in a field, and json_leaf one reached through a JSON path. Both take a pass: Check
 * reports the refusals decided here and records nothing, while Record makes the columnar calls.
 * Running Check first therefore keeps a refused value from leaving half of itself behind.
 */
#include "kestrix/fastfield/writer.h"

#include <string>

#include "kx/debug.h"

namespace kestrix::fastfield {
namespace {

using kestrix_columnar::ColumnType;
using kestrix_columnar::NumericalType;
using kestrix_columnar::NumericalValue;
using schema::FieldType;
using schema::document::LeafType;
using schema::document::ReferenceValueLeaf;

KestrixResult<void> invalid_argument(std::string text) {
  return kx::Err(KestrixError::InvalidArgument{std::move(text)});
}

KestrixResult<void> not_implemented(std::string_view what) {
  return invalid_argument("not implemented: " + std::string(what) +
                          " support in dynamic fields is not yet implemented");
}

// The check pass returns before it touches the columnar writer, so an error raised by that writer
// itself can surface in the record pass alone. It is passed on as InvalidArgument with the I/O
// error's message.
KestrixResult<void> record_numerical(detail::Pass pass, DocId doc, std::string_view column,
                                     const NumericalValue& value, ColumnarWriter& columnar) {
  if (pass == detail::Pass::Check) return {};
  KX_TRY(, columnar.record_numerical(doc, column, value),
         [](const kx::IoError& error) { return KestrixError::InvalidArgument{error.message()}; });
  return {};
}

// Without an analyzer the whole text is one value. With one, each token becomes a value of its own
// in token order, so "b a" split at whitespace records "b" and then "a", and text without tokens
// records nothing.
void record_text(detail::Pass pass, DocId doc, std::string_view column, std::string_view text,
                 std::optional<tokenizer::TextAnalyzer>& analyzer, ColumnarWriter& columnar) {
  if (pass == detail::Pass::Check) return;
  if (!analyzer) {
    columnar.record_str(doc, column, text);
    return;
  }
  tokenizer::BoxTokenStream stream = analyzer->token_stream(text);
  while (stream->advance()) columnar.record_str(doc, column, stream->token().text);
}

// The analyzer a fast text or JSON field names; none when it names none.
KestrixResult<std::optional<tokenizer::TextAnalyzer>> fast_tokenizer(
    const FieldType& type, const tokenizer::TokenizerManager& manager) {
  const schema::FastFieldTextOptions* options = type.fast_field_text_options();
  if (options == nullptr) return std::optional<tokenizer::TextAnalyzer>();
  const std::optional<std::string_view> name = options->tokenizer_name();
  if (!name) return std::optional<tokenizer::TextAnalyzer>();
  std::optional<tokenizer::TextAnalyzer> analyzer = manager.get(*name);
  // An unknown name fails the construction of the whole writer; falling back to untokenized text
  // would silently change what the column holds.
  if (!analyzer) {
    return kx::Err(KestrixError::InvalidArgument{"Tokenizer " + kx::quote(*name) + " not found"});
  }
  return analyzer;
}

}  // namespace

namespace detail {

// The path is the column name and the value's own type picks the column, as nothing is declared
// for JSON paths: 1 and "s" under one path end in two columns. The refused kinds fail in both
// passes, so a check pass finds them before a sibling value is recorded.
KestrixResult<void> json_leaf(Pass pass, DocId doc, const ReferenceValueLeaf& leaf,
                              const kestrix_common::JsonPathWriter& path, ColumnarWriter& columnar,
                              std::optional<tokenizer::TextAnalyzer>& tokenizer) {
  const std::string_view column = path.as_str();
  const bool record = pass == Pass::Record;
  switch (leaf.type()) {
    case LeafType::Null: return {};
    case LeafType::Str: record_text(pass, doc, column, leaf.str(), tokenizer, columnar); return {};
    case LeafType::U64:
      return record_numerical(pass, doc, column, NumericalValue::U64(leaf.u64()), columnar);
    case LeafType::I64:
      return record_numerical(pass, doc, column, NumericalValue::I64(leaf.i64()), columnar);
    case LeafType::F64:
      return record_numerical(pass, doc, column, NumericalValue::F64(leaf.f64()), columnar);
    case LeafType::Date:
      // Unlike in field_leaf, the date keeps its full precision here.
      if (record) columnar.record_datetime(doc, column, leaf.date());
      return {};
    case LeafType::Bool:
      if (record) columnar.record_bool(doc, column, leaf.boolean());
      return {};
    case LeafType::Facet: return not_implemented("Facet");
    case LeafType::Bytes: return not_implemented("Bytes");
    case LeafType::IpAddr: return not_implemented("IP address");
    case LeafType::PreTokStr: return not_implemented("Pre-tokenized string");
  }
  return {};
}

}  // namespace detail

KestrixResult<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const schema::Schema& schema, const tokenizer::TokenizerManager& tokenizer_manager) {
  FastFieldsWriter writer;
  // One slot per schema field, fast or not, lets field ids index the vector directly. A field that
  // is not fast keeps its default state.
  writer.fields_.resize(schema.num_fields());
  for (const auto& [field, entry] : schema.fields()) {
    if (!entry.is_fast()) continue;
    FieldState& state = writer.fields_[field.field_id()];
    state.name = entry.name();
    const FieldType& type = entry.field_type();
    // Text fields keep their analyzer too: their values are tokenized with it.
    KX_TRY(state.tokenizer, fast_tokenizer(type, tokenizer_manager));
    ColumnarWriter& columnar = writer.columnar_;
    switch (type.kind()) {
      case FieldType::Kind::JsonObject:
        state.expand_dots = type.as_json_object()->expand_dots_enabled;
        break;  // its columns come with its paths
      case FieldType::Kind::Str:
        columnar.declare_column_type(entry.name(), ColumnType::Str, false);
        break;
      // Number fields are forced to a type, not declared with one. The type is also kept in the
      // state, because field_leaf compares incoming numbers with it.
      case FieldType::Kind::U64: state.forced_type = NumericalType::U64; break;
      case FieldType::Kind::I64: state.forced_type = NumericalType::I64; break;
      case FieldType::Kind::F64: state.forced_type = NumericalType::F64; break;
      case FieldType::Kind::Bool:
        columnar.declare_column_type(entry.name(), ColumnType::Bool, false);
        break;
      case FieldType::Kind::Date:
        state.precision = type.as_date()->precision;
        columnar.declare_column_type(entry.name(), ColumnType::DateTime, false);
        break;
      case FieldType::Kind::Facet:
        // The one column declared with true; its values read back sorted within a row.
        columnar.declare_column_type(entry.name(), ColumnType::Str, true);
        break;
      case FieldType::Kind::Bytes:
        columnar.declare_column_type(entry.name(), ColumnType::Bytes, false);
        break;
      case FieldType::Kind::IpAddr:
        columnar.declare_column_type(entry.name(), ColumnType::IpAddr, false);
        break;
    }
    if (state.forced_type) columnar.force_numerical_type(entry.name(), *state.forced_type);
  }
  return writer;
}

KestrixResult<void> FastFieldsWriter::field_leaf(detail::Pass pass, DocId doc, FieldState& state,
                                                 const ReferenceValueLeaf& leaf) {
  // from_schema_and_tokenizer_manager sets a name for fast fields only, so the caller must have
  // ruled out the others before this dereference.
  const std::string_view column = *state.name;
  const bool record = pass == detail::Pass::Record;
  // Numbers are not converted: U64(2) is refused by an F64 column although it would fit. The
  // comparison comes before record_numerical so that the check pass sees the refusal too. Without
  // a forced type, as on a bool field, a number goes to a numerical column of the same name.
  const auto numerical = [&](const NumericalValue& value) -> KestrixResult<void> {
    // A forced column takes numbers of its own type only; the text is the
    // columnar writer's own.
    if (state.forced_type && value.numerical_type() != *state.forced_type) {
      return invalid_argument(
          kestrix_columnar::columnar::writer::input_type_forbidden(*state.forced_type, value));
    }
    return record_numerical(pass, doc, column, value, columnar_);
  };
  switch (leaf.type()) {
    case LeafType::Null: return {};
    case LeafType::Str:
      record_text(pass, doc, column, leaf.str(), state.tokenizer, columnar_);
      return {};
    case LeafType::U64: return numerical(NumericalValue::U64(leaf.u64()));
    case LeafType::I64: return numerical(NumericalValue::I64(leaf.i64()));
    case LeafType::F64: return numerical(NumericalValue::F64(leaf.f64()));
    case LeafType::Date:
      // Truncation goes toward zero: at seconds precision -1.5 s is recorded as -1 s.
      if (record) columnar_.record_datetime(doc, column, leaf.date().truncate(state.precision));
      return {};
    case LeafType::Facet:
      if (record) columnar_.record_str(doc, column, leaf.facet());
      return {};
    case LeafType::Bytes:
      if (record) columnar_.record_bytes(doc, column, leaf.bytes());
      return {};
    case LeafType::IpAddr:
      if (record) columnar_.record_ip_addr(doc, column, leaf.ip_addr());
      return {};
    case LeafType::Bool:
      if (record) columnar_.record_bool(doc, column, leaf.boolean());
      return {};
    case LeafType::PreTokStr:
      if (record) {
        // The tokens are recorded as they come, without the field's analyzer, and an empty list
        // records nothing.
        for (const tokenizer::Token& token : leaf.pre_tok_str().tokens) {
          columnar_.record_str(doc, column, token.text);
        }
      }
      return {};
  }
  return {};
}

// Call this before walking a value, since it drops the path left by the previous one. The two
// settings must surround the push: with expansion on, field "on.f" stays one segment while a later
// key "a.b" becomes two.
void FastFieldsWriter::start_json_path(const FieldState& state) {
  json_path_.clear();
  // The field name itself is never split at its dots.
  json_path_.set_expand_dots(false);
  json_path_.push(*state.name);
  json_path_.set_expand_dots(state.expand_dots);
}

}  // namespace kestrix::fastfield
