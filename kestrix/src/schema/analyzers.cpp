/*
 * Turns the tokenizer names in a schema into analyzers, once for indexing and once for fast
 * fields. Both functions walk the field entries in order and return one slot per field, so a
 * slot's position matches the field's position in the schema. The first name the manager does not
 * know ends the walk with an error, and what was gathered so far is dropped.
 */
#include "kestrix/schema/analyzers.h"

#include "kx/debug.h"

namespace kestrix::schema {

kx::Result<std::vector<tokenizer::TextAnalyzer>, KestrixError> indexing_analyzers(
    const Schema& schema, const tokenizer::TokenizerManager& tokenizers) {
  std::vector<tokenizer::TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.field_entries()) {
    const TextFieldIndexing* indexing = entry.field_type().indexing_options();
    // A field without indexing options still needs a slot and gets the "default" analyzer, so that
    // name has to be registered too.
    std::optional<tokenizer::TextAnalyzer> analyzer =
        tokenizers.get(indexing != nullptr ? std::string_view(indexing->tokenizer.name())
                                           : std::string_view("default"));
    if (!analyzer.has_value()) {
      return kx::Err(
          KestrixError::SchemaError{"Error getting tokenizer for field: " + entry.name()});
    }
    analyzers.push_back(std::move(*analyzer));
  }
  return analyzers;
}

kx::Result<std::vector<std::optional<tokenizer::TextAnalyzer>>, KestrixError> fast_field_analyzers(
    const Schema& schema, const tokenizer::TokenizerManager& fast_tokenizers) {
  std::vector<std::optional<tokenizer::TextAnalyzer>> analyzers;
  analyzers.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.field_entries()) {
    const FastFieldTextOptions* fast = entry.field_type().fast_field_text_options();
    const std::optional<std::string_view> name =
        fast != nullptr ? fast->tokenizer_name() : std::nullopt;
    if (!name.has_value()) {
      // An empty slot keeps the place of a field that names no tokenizer; leaving it out would
      // shift the slots of later fields.
      analyzers.emplace_back();
      continue;
    }
    std::optional<tokenizer::TextAnalyzer> analyzer = fast_tokenizers.get(*name);
    if (!analyzer.has_value()) {
      return kx::Err(KestrixError::InvalidArgument{"Tokenizer " + kx::quote(*name) + " not found"});
    }
    analyzers.push_back(std::move(analyzer));
  }
  return analyzers;
}

}  // namespace kestrix::schema
